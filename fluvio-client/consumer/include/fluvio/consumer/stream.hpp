// The consumer stream: the records of every opened partition of a topic,
// merged, each with its absolute offset, and the problems of a partition as
// `ErrorCode` items in between.
//
// Each partition is pumped into the stream's own buffer, and everything it
// holds of fetched data stays within one budget of kMaxBufferedFetchBytes
// (see the folder's README for why and for the whole bound).
//
// Taking an item never waits; `next()` waits for one, and the stream is a
// branch for platform::select, so a loop can wait for it beside other
// sources without losing an item:
//
//   enum Won : std::size_t { kItem, kOutbox, kCancelled };  // in select order
//   auto r = co_await platform::select(stream, outbox, token);
//   if (r.index() == kItem) {
//     auto& item = std::get<kItem>(r);     // std::optional<ConsumerItem>
//     if (!item) { /* every partition has ended */ }
//   }
//
// A partition ends when its fetch stream ends, after the records that
// existed at open (stop_at_end), or when its leader connection is lost: it
// then yields one error item ("Socket closed") and nothing more ever comes
// on that stream. Once every partition has ended the stream reports its end
// (nullopt) at every take, so it stays ready: a loop leaves it out from
// then on. A stream that has ended is not reopened.
//
// Threads: one task at a time takes items (next(), try_take() or a select);
// the pumps and the offset tasks run on the executor given at start. The
// stream must be released before that executor's context goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fluvio/codec/error_code.hpp"
#include "fluvio/codec/record.hpp"
#include "fluvio/codec/stream_fetch.hpp"
#include "fluvio/consumer/offsets.hpp"
#include "fluvio/consumer/settings.hpp"
#include "fluvio/transport/fetch_budget.hpp"
#include "fluvio/transport/multiplexer.hpp"
#include "fluvio/transport/versioned_socket.hpp"
#include "platform/task_tracker.hpp"
#include "platform/waiter.hpp"

namespace fluvio::consumer {

// What the consumer holds of fetched responses, those on their way through
// the connections included (see above). 16 MiB is 16 responses of the
// default fetch size.
inline constexpr std::size_t kMaxBufferedFetchBytes = std::size_t{16} << 20;

// What a fetch-stream connection charges a frame of `frame_bytes` before it
// reads the frame's body: the most that frame can cost once decoded.
std::size_t fetch_frame_cost(std::size_t frame_bytes);
// The budget of one consumer stream, for its connections
// (transport::MultiplexerOptions::read_budget) and for start().
std::shared_ptr<transport::FetchBudget> make_fetch_budget(
    std::size_t limit = kMaxBufferedFetchBytes);

struct ConsumedRecord {
  ConsumedRecord() = default;
  ConsumedRecord(std::uint32_t partition, std::int64_t offset, codec::Record&& record)
      : partition(partition), offset(offset), record(std::move(record)) {}

  std::uint32_t partition = 0;
  std::int64_t offset = 0;  // absolute
  codec::Record record;
};

using ConsumerItem = std::variant<ConsumedRecord, codec::ErrorCode>;

using FetchStream = transport::ResponseStream<codec::StreamFetchRequest>;

// The offset to fetch after a response: its next_filter_offset when above
// 0; else, when it holds batches, the last one's base_offset +
// last_offset_delta + 1 (base_offset alone for a negative delta; saturating);
// else none.
std::optional<std::int64_t> next_fetch_offset(const codec::StreamFetchResponse& response);

// One opened partition, as the stream takes it over.
struct OpenedPartition {
  std::uint32_t partition = 0;
  std::int64_t start_absolute_offset = 0;
  // The records that existed at open, when the partition ends after them.
  std::optional<std::int64_t> stop_at_end;
  FetchStream stream;
  // A handle on the connection that carries `stream`; the offset task takes
  // it over, since the leader knows the stream's session there only.
  transport::RequestSocket socket;
  // The offset channel: the partition stream's sender and the task's end.
  OffsetSender sender;
  OffsetReceiver receiver;
  std::shared_ptr<OffsetManager> offsets;
  // The fetch stream's connection, kept open while the partition is pumped
  // (the offset task keeps it open after that, for its last commit); empty
  // when the stream's connection is held elsewhere.
  std::shared_ptr<transport::MultiplexerSocket> connection;
};

namespace detail {
class StreamState;
}

class ConsumerStream {
 public:
  // Starts one pump per partition on `ex` (each on a strand of its own).
  // The pumps and the partitions' offset tasks are counted in `tasks`, so
  // that an owner shutting down can wait for them after the release.
  // `budget` is the one the partitions' connections were given; a frame
  // read on a connection without it is charged by its pump, which then
  // holds the response while it waits for room.
  static ConsumerStream start(const boost::asio::any_io_executor& ex,
                              std::vector<OpenedPartition> partitions,
                              std::shared_ptr<transport::FetchBudget> budget,
                              const platform::TaskTracker& tasks = {});
  // The same with a budget of its own of `buffer_limit`.
  static ConsumerStream start(const boost::asio::any_io_executor& ex,
                              std::vector<OpenedPartition> partitions,
                              std::size_t buffer_limit = kMaxBufferedFetchBytes,
                              const platform::TaskTracker& tasks = {});

  ConsumerStream(ConsumerStream&&) noexcept;
  ConsumerStream& operator=(ConsumerStream&&) noexcept;
  // Stops the pumps (their fetch streams close; no end is reported to the
  // offset tasks) and releases the offset managers, which queue their
  // final flush without waiting. The offset tasks send what is queued and
  // then end by themselves. Only a failed allocation can escape it, which
  // ends the process as it would anywhere else.
  ~ConsumerStream();  // NOLINT(bugprone-exception-escape)

  // The next item, waiting for one; nullopt once every partition has ended.
  boost::asio::awaitable<std::optional<ConsumerItem>> next();
  // Never waits: nullopt when nothing is there now; otherwise an item, or
  // the end (an empty inner optional).
  std::optional<std::optional<ConsumerItem>> try_take();

  // The partitions' offset managers, in partition order.
  const std::vector<std::shared_ptr<OffsetManager>>& offset_managers() const;
  // Bytes of fetch responses buffered and not yet handed out.
  std::size_t buffered_bytes() const;
  // All that the stream's budget counts: the buffer, the responses being
  // walked and what its connections hold of fetched frames.
  std::size_t charged_bytes() const;

  class Branch {
   public:
    using value_type = std::optional<ConsumerItem>;
    explicit Branch(ConsumerStream& s) : s_(&s) {}
    std::optional<value_type> try_take() { return s_->try_take(); }
    bool watch(const platform::WaiterPtr& w, const boost::asio::any_io_executor& ex);
    void unwatch(const platform::WaiterPtr& w);

   private:
    ConsumerStream* s_;
  };
  Branch select_branch() { return Branch(*this); }

 private:
  struct Walker;
  ConsumerStream();
  struct Step;
  struct TakeOrder;
  // What the partition has next; try_take() makes the item from it right
  // in its return value, so that a record is moved once.
  Step next_of(Walker& w);
  bool ready_locally() const;

  std::shared_ptr<detail::StreamState> state_;
  std::vector<std::unique_ptr<Walker>> walkers_;
  std::vector<std::shared_ptr<OffsetManager>> managers_;
  std::unique_ptr<TakeOrder> order_;
};

}  // namespace fluvio::consumer
