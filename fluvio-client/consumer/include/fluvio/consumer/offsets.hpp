// Consumer offsets of one partition.
//
// The bookkeeping (`OffsetManager`) runs in the task that takes the
// stream's records and never waits on the offset channel; the requests go
// out from the partition's offset task (`offset_update_task`). At most one
// position report per stream is pending (`PositionReports`), and flushes
// queued beside it go first (see the folder's README).
//
// Threads: an OffsetManager's bookkeeping is called by the one task that
// takes the stream's records; its store is atomics, so its readers may be
// anywhere, and its last release (the final flush) may come from any
// thread. PositionReports is shared by the task that takes the stream's
// records (which reports a response's position as it takes the response)
// and the partition's offset task (on the client's executor) under its own
// mutex. The offset task is the only reader of its channel.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fluvio/transport/versioned_socket.hpp"
#include "platform/queue.hpp"
#include "platform/result.hpp"
#include "platform/thread_annotations.hpp"

namespace fluvio::consumer {

// Log targets: the offset task and the stream's own lines; the bookkeeping
// and the release.
inline constexpr std::string_view kConsumerTarget = "fluvio::consumer";
inline constexpr std::string_view kStreamTarget = "fluvio::consumer::stream";

// The capacity of a partition's offset channel.
inline constexpr std::size_t kOffsetChannelCapacity = 100;

// How consumed offsets are committed.
//   None:   no bookkeeping, no commits.
//   Manual: `seen` follows the records handed out; nothing is committed here.
//   Auto:   `comitted` follows one record behind `seen`; a periodic flush
//           while records flow and a final one at release.
enum class OffsetCommitMode { None, Manual, Auto };
std::string_view offset_commit_mode_debug(OffsetCommitMode mode);

// The local offsets of one partition; each starts at -1 and only moves up.
// (`comitted` is the name the cluster's tools show, spelled so.)
class OffsetLocalStore {
 public:
  std::int64_t seen() const { return seen_.load(); }
  std::int64_t comitted() const { return comitted_.load(); }
  // The last offset the leader accepted as committed.
  std::int64_t flushed() const { return flushed_.load(); }

  // seen := max(seen, offset).
  void raise_seen(std::int64_t offset);
  void set_comitted(std::int64_t offset) { comitted_.store(offset); }
  // flushed := max(flushed, offset): answers of one task come in order, but
  // nothing committed is ever shown as taken back.
  void raise_flushed(std::int64_t offset);

  // "OffsetLocalStore { seen: 7, comitted: 7, flushed: 7 }"
  std::string debug() const;

 private:
  std::atomic<std::int64_t> seen_{-1};
  std::atomic<std::int64_t> comitted_{-1};
  std::atomic<std::int64_t> flushed_{-1};
};

// The release's line "offsets flushed on drop, with: ..." for a final
// commit that was queued: logged when the commit's message is done with
// (answered, failed, or dropped unsent with the channel), so that its
// `flushed` shows what the leader accepted.
class FlushOnDrop {
 public:
  explicit FlushOnDrop(std::shared_ptr<const OffsetLocalStore> store) : store_(std::move(store)) {}
  ~FlushOnDrop();
  FlushOnDrop(const FlushOnDrop&) = delete;
  FlushOnDrop& operator=(const FlushOnDrop&) = delete;

 private:
  std::shared_ptr<const OffsetLocalStore> store_;
};

// What the offset channel carries. A flush never carries a reply slot: no
// caller here waits for the outcome of a commit. Its `store`, when given,
// learns the offset once the leader has accepted it; `on_drop` marks the
// release's final commit.
struct LastOffset {
  std::int64_t offset;
};
struct Flush {
  std::int64_t offset;
  std::shared_ptr<OffsetLocalStore> store = nullptr;
  std::shared_ptr<FlushOnDrop> on_drop = nullptr;
};
struct FetchEnded {};
using OffsetTaskMessage = std::variant<LastOffset, Flush, FetchEnded>;

using OffsetSender = platform::Sender<OffsetTaskMessage>;

// The newest position of one fetch stream that has not been reported yet.
// The stream offers each position; only an offer that finds none pending
// needs a LastOffset message queued, which stands for whatever is newest
// when the offset task takes it. Thread-safe.
class PositionReports {
 public:
  // Keeps `offset` as the newest; true when no report was pending, so the
  // caller queues a LastOffset for it.
  bool offer(std::int64_t offset) BRISK_EXCLUDES(m_);
  // The queued LastOffset could not be put: nothing is pending.
  void withdraw() BRISK_EXCLUDES(m_);
  // The newest position, which is then no longer pending.
  std::optional<std::int64_t> take() BRISK_EXCLUDES(m_);

 private:
  platform::Mutex m_;
  std::optional<std::int64_t> pending_ BRISK_GUARDED_BY(m_);
};
using OffsetReceiver = platform::Receiver<OffsetTaskMessage>;

// A flush that could not be queued: "sending into a full channel" or
// "sending into a closed channel".
struct OffsetFlushError {
  std::string text;
  const std::string& display() const { return text; }
};

// Whole seconds since the Unix epoch by the system's wall clock; 0 before it.
std::uint64_t now_since_epoch();

// The bookkeeping of one partition. Shared between the consumer stream's
// entry and its list of managers; the last release flushes (Auto).
// Not copyable; every member may be called from any thread, the store being
// atomics, but the consumer stream calls them from its one polling task.
class OffsetManager {
 public:
  using Clock = std::function<std::uint64_t()>;

  // `sender` is kept for Manual and Auto and released at once for None.
  // `clock` reads the wall clock in whole seconds (tests inject their own).
  OffsetManager(OffsetCommitMode mode, std::chrono::nanoseconds flush_period, OffsetSender sender,
                Clock clock = now_since_epoch);
  ~OffsetManager();  // flush_offsets_on_drop
  OffsetManager(const OffsetManager&) = delete;
  OffsetManager& operator=(const OffsetManager&) = delete;

  // Before the record at `offset` is handed out. Inline for the mode that
  // keeps nothing: it runs for every record taken.
  void on_record(std::int64_t offset) {
    if (mode_ != OffsetCommitMode::None) note_record(offset);
  }
  // Queues Flush(comitted) unless it was already queued; never waits.
  platform::Result<void, OffsetFlushError> request_offset_flush() { return queue_flush(nullptr); }
  // Auto: no commit, periodic or final, goes past `last`, the highest offset
  // the user has finished with (a record handed out is not always done with
  // at once); nullopt, the default, lifts the limit. The user never sets it
  // below an offset it has already let through, so nothing committed is
  // taken back.
  void limit_commits(std::optional<std::int64_t> last);

  OffsetCommitMode mode() const { return mode_; }
  const OffsetLocalStore& store() const { return *store_; }
  std::uint64_t last_flush() const { return last_flush_.load(); }

 private:
  void note_record(std::int64_t offset);
  // With `on_drop`, the message carries the release's line (see FlushOnDrop);
  // it is handed back when nothing was queued.
  platform::Result<void, OffsetFlushError> queue_flush(std::shared_ptr<FlushOnDrop>* on_drop);
  bool flush_due(std::uint64_t now) const;
  // What the next commit may carry: `seen`, within the limit.
  std::int64_t committable() const;

  const OffsetCommitMode mode_;
  const std::uint64_t period_secs_;  // the flush period rounded up to whole seconds
  std::optional<OffsetSender> sender_;
  Clock clock_;
  // Shared with the commits in flight, which note what the leader accepted.
  std::shared_ptr<OffsetLocalStore> store_ = std::make_shared<OffsetLocalStore>();
  // The last offset queued for a commit: a flush sends only beyond it.
  std::atomic<std::int64_t> queued_{-1};
  std::atomic<std::uint64_t> last_flush_{0};
  std::atomic<std::int64_t> commit_limit_{std::numeric_limits<std::int64_t>::max()};
};

// The partition's offset task: reports fetch positions and commits flushed
// offsets, one request at a time, with `stream_id` as the requests' session
// id. Flushes go in queue order; a LastOffset taken from the queue reports
// the newest position of `positions` (its own offset without them), after
// the flushes already queued behind it, so a commit waits for at most the
// one report in flight. `socket` is a handle on the connection that carries
// the stream: a leader may know the stream's session on that connection
// only, so they go there even once a late answer has made it stale, for as
// long as it is read. A failed report or commit is logged and the task goes
// on: a leader that paces the stream waits for the next report. Ends at
// FetchEnded (a report taken before it still goes out first), or when every
// sender is gone and the queue is drained (so a flush queued by a release
// still goes out); then releases the receiver, which closes the channel for
// the senders.
boost::asio::awaitable<void> offset_update_task(transport::RequestSocket socket, OffsetReceiver rx,
                                                std::uint32_t stream_id,
                                                std::shared_ptr<PositionReports> positions = {});

}  // namespace fluvio::consumer
