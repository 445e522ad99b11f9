// TEMPORARY stand-in for platform/async.hpp until the real primitives land.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/result.hpp"

namespace platform {

// Copies share one State, so cancelling through one copy is seen by the others. Nothing clears the
// flag, so a cancelled token stays cancelled.
class CancellationToken {
public:
  CancellationToken() : s_(std::make_shared<State>()) {}
  void cancel() {
    // exchange returns the old value, so only the first of several calls closes the channel. The
    // flag is set before the close, so a waiter woken by it finds is_cancelled() true.
    if (!s_->flag.exchange(true)) s_->ch.close();
  }
  bool is_cancelled() const { return s_->flag.load(); }
  boost::asio::awaitable<void> wait() const {
    // The coroutine's own reference keeps the channel alive while it is suspended, even if the
    // token object goes first.
    auto s = s_;
    if (s->flag) co_return;
    // A cancel() landing after the flag test is not lost: receiving from a closed channel
    // completes with an error. as_tuple delivers that error as a value, so cancellation does not
    // throw here.
    co_await s->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

private:
  struct State {
    std::atomic<bool> flag{false};
    boost::asio::experimental::concurrent_channel<boost::asio::system_executor,
                                                  void(boost::system::error_code)>
        ch{boost::asio::system_executor{}, 0};
  };
  std::shared_ptr<State> s_;
};

template <class T>
struct SendError {
  T value;
  std::string display() const { return "channel closed"; }
};

namespace detail {
template <class T>
struct Queue {
  // Guards the items and both counts. One condition variable serves every change to them, hence
  // notify_all.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t cap;
  int senders = 0, receivers = 0;
};
}  // namespace detail

template <class T>
class Sender {
public:
  explicit Sender(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) { add(1); }
  // A declared copy constructor suppresses the implicit move, so std::move on a handle copies and
  // counts it.
  Sender(const Sender& o) : q_(o.q_) { add(1); }
  Sender& operator=(const Sender&) = delete;
  ~Sender() { add(-1); }
  Result<void, SendError<T>> send_blocking(T v) {
    std::unique_lock l(q_->mu);
    // With cap 2 and two items queued, the caller sleeps until try_recv() leaves one or the last
    // receiver goes. The receiver count is tested again below because a queue with room but no
    // receiver must refuse the value too.
    q_->cv.wait(l, [&] { return q_->receivers == 0 || q_->items.size() < q_->cap; });
    if (q_->receivers == 0) return unexpected(SendError<T>{std::move(v)});
    q_->items.push_back(std::move(v));
    q_->cv.notify_all();
    return {};
  }

private:
  void add(int d) {
    std::lock_guard l(q_->mu);
    q_->senders += d;
    q_->cv.notify_all();
  }
  std::shared_ptr<detail::Queue<T>> q_;
};

template <class T>
class Receiver {
public:
  explicit Receiver(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) { add(1); }
  Receiver(const Receiver& o) : q_(o.q_) { add(1); }
  ~Receiver() { add(-1); }
  // Does not wait, and gives nullopt for an empty queue whether or not a sender is left.
  std::optional<T> try_recv() {
    std::lock_guard l(q_->mu);
    if (q_->items.empty()) return std::nullopt;
    T v = std::move(q_->items.front());
    q_->items.pop_front();
    q_->cv.notify_all();
    return v;
  }

private:
  void add(int d) {
    std::lock_guard l(q_->mu);
    q_->receivers += d;
    q_->cv.notify_all();
  }
  std::shared_ptr<detail::Queue<T>> q_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t cap) {
  auto q = std::make_shared<detail::Queue<T>>();
  q->cap = cap;
  return {Sender<T>(q), Receiver<T>(q)};
}

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
public:
  using Ch = boost::asio::experimental::concurrent_channel<boost::asio::system_executor,
                                                           void(boost::system::error_code, T)>;
  explicit OneShotSender(std::shared_ptr<Ch> ch) : ch_(std::move(ch)) {}
  OneShotSender(OneShotSender&&) = default;
  OneShotSender& operator=(OneShotSender&&) = default;
  std::string debug() const { return "OneShotSender { .. }"; }
  ~OneShotSender() {
    // A channel is still held here only when no send() succeeded; closing it ends a pending recv()
    // with nullopt.
    if (ch_) ch_->close();
  }
  Result<void, T> send(T v) {
    // oneshot() gives the channel room for one value, so no receiver has to be waiting yet.
    if (!ch_->try_send(boost::system::error_code{}, std::move(v))) return unexpected(T{});
    ch_.reset();
    return {};
  }

private:
  std::shared_ptr<Ch> ch_;
};

template <class T>
class OneShotReceiver {
public:
  using Ch = typename OneShotSender<T>::Ch;
  explicit OneShotReceiver(std::shared_ptr<Ch> ch) : ch_(std::move(ch)) {}
  boost::asio::awaitable<std::optional<T>> recv() {
    auto ch = ch_;
    auto [ec, v] =
        co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }

private:
  std::shared_ptr<Ch> ch_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto ch = std::make_shared<typename OneShotSender<T>::Ch>(boost::asio::system_executor{}, 1);
  return {OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

}  // namespace platform
