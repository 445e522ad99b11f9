// The Asio side of a multiplexer: the connection's objects, the writer's
// queue, and the wake-ups its tasks wait on, around the protocol core
// (mux_core.hpp). No mutex here is ever held across a co_await.
//
// Threads: the dispatcher, the write passes and the timer run on
// MuxIo::strand, and only they touch the core's table; the handle's members
// (requests, streams, release) run on any thread and reach the table only
// through the writer's queue (whose pass they dispatch to the strand) or a
// post to the strand. io_m guards the Asio objects, wq_m the writer's queue
// and the spare frames; the annotations let clang check it. `blocked_on`,
// the writer's batch, `write_failed`, the reply wake-up and MuxIo::stream
// are the strand's alone. A StreamQueue's doorbells may be rung from any
// thread, each waited on by one task: the queue has one pushing task (the
// dispatcher) and one popping task (its consumer).
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "fluvio/transport/bytes.hpp"
#include "fluvio/transport/error.hpp"
#include "fluvio/transport/framed_socket.hpp"
#include "fluvio/transport/multiplexer_options.hpp"
#include "mux_core.hpp"
#include "platform/doorbell.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace fluvio::transport::detail {

using Executor = asio::any_io_executor;
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

using platform::Doorbell;

// A stream's queue (see StreamBuffer) with the waits of its two tasks.
class StreamQueue final : public StreamBuffer {
 public:
  using StreamBuffer::StreamBuffer;

  enum class Push { Ok, Closed, Stopped };
  // Waits for room. Stopped: `stop` became true while waiting (the
  // multiplexer is being terminated). The body's charge, if any, goes with
  // it (and back to its budget when the body is not queued).
  asio::awaitable<Push> push(Bytes body, std::optional<FetchCharge> charge,
                             const std::atomic<bool>& stop);
  void wake_pusher() { room_.ring(); }
  // Waits for an item: Body, Closed (the marker) or End. The item's
  // charge goes into `*charge`.
  asio::awaitable<StreamItem> pop(const platform::log::Span& span,
                                  std::optional<FetchCharge>* charge);

  // For a select(): true when an item (or the end) is there now; otherwise
  // `w` fires when one may have come.
  bool watch(const platform::WaiterPtr& w) BRISK_EXCLUDES(watch_m_);
  void unwatch(const platform::WaiterPtr& w) BRISK_EXCLUDES(watch_m_);

 private:
  void items_changed() override BRISK_EXCLUDES(watch_m_);
  void room_changed() override { room_.ring(); }

  Doorbell items_, room_;
  platform::Mutex watch_m_;
  platform::detail::WaiterList watchers_ BRISK_GUARDED_BY(watch_m_);
};

struct MuxShared;

// An exchange's or a stream opening's one-shot. Its waiter is fired once,
// when the outcome is there, or by the caller's cancellation.
class CallShot final : public OneShot {
 public:
  explicit CallShot(MuxShared& owner) : owner_(owner) {}
  const platform::WaiterPtr waiter = std::make_shared<platform::Waiter>();

 private:
  void delivered() override;
  MuxShared& owner_;
};

// A frame for the writer, with the one-shot of its request and, for a
// stream's request, the stream's queue.
struct WriteJob {
  std::vector<std::uint8_t> frame;
  std::int32_t id = 0;
  std::shared_ptr<CallShot> shot;
  std::shared_ptr<StreamQueue> stream;
};

// The connection's Asio objects. The dispatcher and the writer hold them
// while they run; the handles reach them only through MuxShared::io, which
// is let go when the context shuts down, so a socket or stream released
// after its context is gone destroys no Asio object of a dead context.
struct MuxIo {
  explicit MuxIo(FramedSocket fs);
  // A strand of the socket's executor (platform::strand_of).
  Executor strand;
  std::shared_ptr<asio::ip::tcp::socket> sock;
  FrameStream stream;  // dispatcher only
  // The connection's time-out timer and the time it is armed for (strand
  // only).
  asio::steady_timer timer;
  std::optional<MuxCore::Clock::time_point> armed;
};

struct MuxShared : std::enable_shared_from_this<MuxShared> {
  MuxShared(FramedSocket fs, MultiplexerOptions opts);

  // Null once the context has shut down.
  std::shared_ptr<MuxIo> io_handle() const;
  void context_shutdown();

  int fd;
  MultiplexerOptions options;
  MuxCore core;

  mutable platform::Mutex io_m;
  std::shared_ptr<MuxIo> io BRISK_GUARDED_BY(io_m);

  // The writer's queue. `writing`: a write pass is scheduled or running on
  // the strand; it takes every job queued meanwhile.
  platform::Mutex wq_m;
  std::vector<WriteJob> wq BRISK_GUARDED_BY(wq_m);
  bool wq_closed BRISK_GUARDED_BY(wq_m) = false;
  bool writing BRISK_GUARDED_BY(wq_m) = false;
  // The writer's own (strand only): the batch going out, its buffers, and
  // the error every later frame fails with.
  std::vector<WriteJob> batch;
  std::vector<asio::const_buffer> bufs;
  std::optional<platform::IoError> write_failed;
  // Buffers of written frames, for the next requests to encode into.
  static constexpr std::size_t kSpareFrames = 8;
  static constexpr std::size_t kSpareFrameCapacity = std::size_t{64} * 1024;
  std::vector<std::vector<std::uint8_t>> spare_frames BRISK_GUARDED_BY(wq_m);

  // The stream queue the dispatcher waits on for room (strand only).
  std::shared_ptr<StreamQueue> blocked_on;
  // While the dispatcher routes a frame (strand only): the caller its reply
  // reached, woken once the core is done with the frame.
  bool routing = false;
  platform::WaiterPtr reply_wake;

  // Queues a job for the writer. False once the queue has closed.
  bool queue_write(WriteJob job) BRISK_EXCLUDES(wq_m);
  void close_write_queue();
  // Awaits the outcome of the job queued with `shot`. A caller that gives
  // up the wait has its entry abandoned on the strand.
  asio::awaitable<Outcome> outcome(std::int32_t id, std::shared_ptr<CallShot> shot);
};

}  // namespace fluvio::transport::detail
