// The Asio side of a multiplexer: the connection's objects, the writer's
// queue, and the wake-ups its tasks wait on, around the protocol core
// (mux_core.hpp). No mutex here is ever held across a co_await.
//
// Threads: the dispatcher and the writer run on MuxIo::strand; the handle's
// members (requests, streams, release) run on any thread. The core guards
// its own state (see mux_core.hpp); io_m guards the Asio objects, wq_m the
// writer's queue; the annotations let clang check it. `blocked_on`,
// `write_failed` and MuxIo::stream are the strand's alone. A Doorbell may be
// rung from any thread and waited on by one task; a StreamQueue has one
// pushing task (the dispatcher) and one popping task (its consumer).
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

struct WriteDone {
  platform::Mutex m;
  bool done BRISK_GUARDED_BY(m) = false;
  std::optional<platform::IoError> error BRISK_GUARDED_BY(m);
  Doorbell bell;
  void complete(const std::optional<platform::IoError>& e) BRISK_EXCLUDES(m) {
    {
      platform::LockGuard l(m);
      done = true;
      error = e;
    }
    bell.ring();
  }
};

class SerialCall;

// A frame for the writer, with where it reports: `done` for a stream's
// request, `call` for an exchange.
struct WriteJob {
  std::vector<std::uint8_t> frame;
  std::shared_ptr<WriteDone> done;
  std::shared_ptr<SerialCall> call;
};

// The time-outs of a connection's waiting exchanges, soonest first, under
// the connection's one timer. While the connection is not read (pause() to
// resume(): the dispatcher waits for budget room or for room in a stream's
// queue) no time-out counts; see the folder's README.
//
// Threads: start(), pause(), resume() and expire() run on the strand (the
// writer, the dispatcher and the timer); stop() on the exchange's own task,
// before it lets its call go. One lock guards the list and every call's
// place in it; under it, expire() ends the calls (their own lock, then their
// doorbell's).
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  struct Node {
    SerialWaiter* call = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
    Clock::time_point at;
    bool linked = false;
    bool stopped = false;  // the exchange is over: never linked again
  };

  // The call's frame is on the wire at `now`: its time-out runs for `wait`
  // of reading, unless the call is already over. The time to arm the timer
  // for; none while paused (resume() gives it) or when nothing was linked.
  std::optional<Clock::time_point> start(SerialCall& c, Clock::time_point now, Clock::duration wait)
      BRISK_EXCLUDES(m_);
  // The exchange is over (taken or given up): off the list for good.
  void stop(SerialCall& c) BRISK_EXCLUDES(m_);
  // Every call whose time ran out by `now` times out; the soonest time-out
  // left, if any. Nothing times out while paused.
  std::optional<Clock::time_point> expire(Clock::time_point now, MuxCore& core) BRISK_EXCLUDES(m_);
  // The connection stops being read at `now`, for want of budget room.
  void pause(Clock::time_point now) BRISK_EXCLUDES(m_);
  // It is read again: every time-out moves on by the pause. The soonest, to
  // arm the timer for.
  std::optional<Clock::time_point> resume(Clock::time_point now) BRISK_EXCLUDES(m_);

 private:
  void unlink_locked(Node& n) BRISK_REQUIRES(m_);
  platform::Mutex m_;
  Node* head_ BRISK_GUARDED_BY(m_) = nullptr;
  Node* tail_ BRISK_GUARDED_BY(m_) = nullptr;
  std::optional<Clock::time_point> paused_since_ BRISK_GUARDED_BY(m_);
};

// The waiter of one exchange, woken through its doorbell: by its ending
// (reply, connection's end, time-out), by a failed write of its frame, and
// by the write's success when the ending came first. One allocation serves
// the whole exchange.
class SerialCall final : public SerialWaiter {
 public:
  SerialCall() { deadline.call = this; }
  Doorbell bell;

  // The writer's report on the frame.
  enum class Write { Pending, Done, Failed };
  void write_ended(const std::optional<platform::IoError>& e) BRISK_EXCLUDES(write_m_) {
    {
      platform::LockGuard l(write_m_);
      write_ = e ? Write::Failed : Write::Done;
      write_error_ = e;
    }
    // A written frame wakes the task only when it is already waiting for
    // nothing but the write's outcome.
    if (e || is_ended(state())) bell.ring();
  }
  Write write_state() const BRISK_EXCLUDES(write_m_) {
    platform::LockGuard l(write_m_);
    return write_;
  }
  std::optional<platform::IoError> write_error() const BRISK_EXCLUDES(write_m_) {
    platform::LockGuard l(write_m_);
    return write_error_;
  }

  Deadlines::Node deadline;  // guarded by Deadlines' lock

 private:
  void ended() override { bell.ring(); }
  mutable platform::Mutex write_m_;
  Write write_ BRISK_GUARDED_BY(write_m_) = Write::Pending;
  std::optional<platform::IoError> write_error_ BRISK_GUARDED_BY(write_m_);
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
  std::optional<Deadlines::Clock::time_point> armed;
};

struct MuxShared {
  MuxShared(FramedSocket fs, MultiplexerOptions opts);

  // Null once the context has shut down.
  std::shared_ptr<MuxIo> io_handle() const;
  void context_shutdown();

  int fd;
  MultiplexerOptions options;
  MuxCore core;

  mutable platform::Mutex io_m;
  std::shared_ptr<MuxIo> io BRISK_GUARDED_BY(io_m);

  // The writer's queue.
  platform::Mutex wq_m;
  std::vector<WriteJob> wq BRISK_GUARDED_BY(wq_m);
  bool wq_closed BRISK_GUARDED_BY(wq_m) = false;
  Doorbell wq_bell;
  std::optional<platform::IoError> write_failed;  // writer only
  // Buffers of written frames, for the next requests to encode into.
  static constexpr std::size_t kSpareFrames = 8;
  static constexpr std::size_t kSpareFrameCapacity = std::size_t{64} * 1024;
  std::vector<std::vector<std::uint8_t>> spare_frames BRISK_GUARDED_BY(wq_m);

  // The stream queue the dispatcher waits on for room (strand only).
  std::shared_ptr<StreamQueue> blocked_on;

  Deadlines deadlines;

  // Queues a job for the writer. False once the queue has closed.
  bool queue_write(WriteJob job) BRISK_EXCLUDES(wq_m);
  // Queues a frame for the writer and waits until it is on the wire.
  // `done`: where the writer reports, kept alive until it has (made here
  // when null).
  asio::awaitable<TResult<void>> write(std::vector<std::uint8_t> frame,
                                       std::shared_ptr<WriteDone> done = nullptr);
  void close_write_queue();
};

}  // namespace fluvio::transport::detail
