// The state a multiplexer shares between its handle, its dispatcher and its
// writer, and the small wake-up primitives they use. No std::mutex here is
// ever held across a co_await.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
#include "platform/waiter.hpp"

namespace fluvio::transport::detail {

using Executor = asio::any_io_executor;
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A wake-up that is never lost: ringing it while nobody waits leaves one
// ring pending for the next wait. Waiters re-check their condition.
class Doorbell {
 public:
  explicit Doorbell(const Executor& ex) : ch_(ex, 1) {}
  void ring(boost::system::error_code why = {}) { ch_.try_send(why); }
  // Completes with the code it was rung with, or operation_aborted when the
  // waiting coroutine was cancelled.
  auto async_wait() { return ch_.async_receive(nothrow); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// The bounded queue of one response stream. One task pushes (the
// dispatcher), one task pops (the stream's consumer). Closing keeps what is
// queued poppable; the end is seen after it.
class StreamQueue {
 public:
  StreamQueue(const Executor& ex, std::size_t capacity)
      : cap_(capacity == 0 ? 1 : capacity), items_(ex), room_(ex) {}

  enum class Push { Ok, Closed, Stopped };
  // Waits for room. Stopped: `stop` became true while waiting (the
  // multiplexer is being terminated).
  asio::awaitable<Push> push(Bytes body, const std::atomic<bool>& stop);
  // The close marker, behind what is queued, without waiting for room.
  void push_marker();
  void close();
  bool is_closed() const;
  void wake_pusher() { room_.ring(); }
  // nullopt: closed and drained.
  asio::awaitable<std::optional<std::optional<Bytes>>> pop(const platform::log::Span& span);

  // Without waiting: Item puts a body or the close marker into `out`.
  enum class Pop { Empty, Item, End };
  Pop try_pop(std::optional<Bytes>& out);
  // For a select(): true when an item (or the end) is there now; otherwise
  // `w` fires when one may have come.
  bool watch(const platform::WaiterPtr& w);
  void unwatch(const platform::WaiterPtr& w);

 private:
  // Under m_: the watchers to fire once m_ is released.
  std::vector<platform::WaiterPtr> take_watchers() { return watchers_.take(); }

  mutable std::mutex m_;
  std::deque<std::optional<Bytes>> q_;
  std::size_t cap_;
  bool closed_ = false;
  Doorbell items_, room_;
  platform::detail::WaiterList watchers_;
};

struct SerialWaiter {
  explicit SerialWaiter(const Executor& ex) : bell(ex) {}
  std::mutex m;
  std::optional<Bytes> slot;
  Doorbell bell;
};

struct WriteDone {
  explicit WriteDone(const Executor& ex) : bell(ex) {}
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

struct MuxShared {
  MuxShared(FramedSocket fs, MultiplexerOptions opts);

  asio::strand<Executor> strand;
  // The executor of the wake-ups: the plain one, which an any_io_executor
  // holds without allocating (a strand would not fit).
  Executor bell_executor;
  std::shared_ptr<asio::ip::tcp::socket> sock;
  FrameStream stream;  // dispatcher only
  int fd;
  MultiplexerOptions options;

  // The waiter table. `ended`: the dispatcher has ended; `terminated`: the
  // last handle is gone. Both change under table_m.
  mutable std::mutex table_m;
  std::unordered_map<std::int32_t, Waiter> table;
  bool ended = false;
  std::atomic<bool> terminated{false};
  std::atomic<bool> stale{false};
  std::atomic<std::int32_t> next_id{1};

  // The writer's queue.
  std::mutex wq_m;
  std::vector<WriteJob> wq;
  bool wq_closed = false;
  Doorbell wq_bell;
  std::optional<platform::IoError> write_failed;  // writer only
  // Buffers of written frames, for the next requests to encode into.
  static constexpr std::size_t kSpareFrames = 8;
  static constexpr std::size_t kSpareFrameCapacity = 64 * 1024;
  std::vector<std::vector<std::uint8_t>> spare_frames;  // under wq_m

  // The stream queue the dispatcher waits on for room (strand only).
  std::shared_ptr<StreamQueue> blocked_on;

  // Queues a frame for the writer and waits until it is on the wire.
  asio::awaitable<TResult<void>> write(std::vector<std::uint8_t> frame);
  void close_write_queue();
  // Under table_m: every stream queue closed, every serial slot emptied.
  void close_all_locked();
};

}  // namespace fluvio::transport::detail
