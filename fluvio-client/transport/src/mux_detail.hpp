// The state a multiplexer shares between its handle, its dispatcher and its
// writer, and the small wake-up primitives they use. No mutex here is ever
// held across a co_await.
//
// Threads: the dispatcher and the writer run on MuxIo::strand; the handle's
// members (requests, streams, release) run on any thread. table_m guards the
// waiter table and `ended`, io_m the Asio objects, wq_m the writer's queue;
// the annotations let clang check it. `blocked_on`, `write_failed` and
// MuxIo::stream are the strand's alone; the atomics need no lock. A Doorbell
// may be rung from any thread and waited on by one task; a StreamQueue has
// one pushing task (the dispatcher) and one popping task (its consumer).
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fluvio/transport/bytes.hpp"
#include "fluvio/transport/error.hpp"
#include "fluvio/transport/framed_socket.hpp"
#include "fluvio/transport/multiplexer.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace fluvio::transport::detail {

using Executor = asio::any_io_executor;
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A wake-up that is never lost: ringing it while nobody waits leaves one
// ring pending for the next wait (further rings keep the first code).
// Waiters re-check their condition. One waiter at a time.
//
// Built on platform::Waiter rather than an Asio channel: when the context
// shuts down, the pending wait is dropped with it, and a ring that comes
// later (a stream or socket released while the context is torn down, or
// after it is gone) finds no handler to complete and touches nothing of the
// context.
class Doorbell {
 public:
  void ring(boost::system::error_code why = {}) {
    platform::WaiterPtr w;
    {
      std::lock_guard l(m_);
      w = std::exchange(waiter_, nullptr);
      // A wait given up (cancelled) takes no ring away from the next one.
      if (!w || w->fired()) {
        if (!pending_) why_ = why;
        pending_ = true;
        return;
      }
    }
    w->fire(why);
  }
  // Completes with the code it was rung with, or operation_aborted when the
  // waiting coroutine was cancelled.
  auto async_wait() {
    auto w = std::make_shared<platform::Waiter>();
    {
      std::lock_guard l(m_);
      if (pending_) {
        pending_ = false;
        w->fire(why_);
      } else {
        waiter_ = w;
      }
    }
    return w->async_wait(nothrow);
  }

 private:
  std::mutex m_;
  platform::WaiterPtr waiter_;
  bool pending_ = false;
  boost::system::error_code why_;
};

// The bounded queue of one response stream. One task pushes (the
// dispatcher), one task pops (the stream's consumer). Closing keeps what is
// queued poppable; the end is seen after it.
class StreamQueue {
 public:
  explicit StreamQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  enum class Push { Ok, Closed, Stopped };
  // Waits for room. Stopped: `stop` became true while waiting (the
  // multiplexer is being terminated). The body's charge, if any, goes with
  // it (and back to its budget when the body is not queued).
  asio::awaitable<Push> push(Bytes body, std::optional<FetchCharge> charge,
                             const std::atomic<bool>& stop);
  // The close marker, behind what is queued, without waiting for room.
  void push_marker();
  void close();
  // The reader is gone: closed, and what is queued is dropped (its charges
  // go back to their budget).
  void close_and_drop();
  bool is_closed() const;
  void wake_pusher() { room_.ring(); }
  // nullopt: closed and drained. The item's charge goes into `*charge`.
  asio::awaitable<std::optional<std::optional<Bytes>>> pop(const platform::log::Span& span,
                                                           std::optional<FetchCharge>* charge);

  // Without waiting: Item puts a body or the close marker into `out`.
  enum class Pop { Empty, Item, End };
  Pop try_pop(std::optional<Bytes>& out, std::optional<FetchCharge>* charge = nullptr);
  // For a select(): true when an item (or the end) is there now; otherwise
  // `w` fires when one may have come.
  bool watch(const platform::WaiterPtr& w);
  void unwatch(const platform::WaiterPtr& w);

 private:
  // Under m_: the watchers to fire once m_ is released.
  std::vector<platform::WaiterPtr> take_watchers() { return watchers_.take(); }

  struct Entry {
    std::optional<Bytes> body;
    std::optional<FetchCharge> charge;
  };
  mutable std::mutex m_;
  std::deque<Entry> q_;
  std::size_t cap_;
  bool closed_ = false;
  Doorbell items_, room_;
  platform::detail::WaiterList watchers_;
};

struct SerialWaiter {
  std::mutex m;
  std::optional<Bytes> slot;
  Doorbell bell;
};

struct WriteDone {
  std::mutex m;
  bool done = false;
  std::optional<platform::IoError> error;
  Doorbell bell;
  void complete(const std::optional<platform::IoError>& e) {
    {
      std::lock_guard l(m);
      done = true;
      error = e;
    }
    bell.ring();
  }
};

struct WriteJob {
  std::vector<std::uint8_t> frame;
  std::shared_ptr<WriteDone> done;
};

using Waiter = std::variant<std::shared_ptr<SerialWaiter>, std::shared_ptr<StreamQueue>>;

// The connection's Asio objects. The dispatcher and the writer hold them
// while they run; the handles reach them only through MuxShared::io, which
// is let go when the context shuts down, so a socket or stream released
// after its context is gone destroys no Asio object of a dead context.
struct MuxIo {
  explicit MuxIo(FramedSocket fs);
  asio::strand<Executor> strand;
  std::shared_ptr<asio::ip::tcp::socket> sock;
  FrameStream stream;  // dispatcher only
};

struct MuxShared {
  MuxShared(FramedSocket fs, MultiplexerOptions opts);

  // Null once the context has shut down.
  std::shared_ptr<MuxIo> io_handle() const;
  void context_shutdown();

  int fd;
  MultiplexerOptions options;

  // The waiter table. `ended`: the dispatcher has ended; `terminated`: the
  // last handle is gone. Both change under table_m.
  mutable platform::Mutex table_m;
  std::unordered_map<std::int32_t, Waiter> table BRISK_GUARDED_BY(table_m);
  bool ended BRISK_GUARDED_BY(table_m) = false;
  std::atomic<bool> terminated{false};
  std::atomic<bool> stale{false};
  std::atomic<std::int32_t> next_id{1};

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
  static constexpr std::size_t kSpareFrameCapacity = 64 * 1024;
  std::vector<std::vector<std::uint8_t>> spare_frames BRISK_GUARDED_BY(wq_m);

  // The stream queue the dispatcher waits on for room (strand only).
  std::shared_ptr<StreamQueue> blocked_on;

  // Queues a frame for the writer and waits until it is on the wire.
  asio::awaitable<TResult<void>> write(std::vector<std::uint8_t> frame);
  void close_write_queue();
  // Under table_m: every stream queue closed, every serial slot emptied.
  void close_all_locked() BRISK_REQUIRES(table_m);
};

}  // namespace fluvio::transport::detail
