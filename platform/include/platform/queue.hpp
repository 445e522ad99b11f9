// bounded_queue<T>(capacity): a bounded multi-producer multi-consumer queue.
//
//   auto [tx, rx] = bounded_queue<Msg>(64);
//
// Sender<T> and Receiver<T> are copyable handles; the queue counts both.
// - send() waits for room. Waiting sends are served in the order they began;
//   items leave in the order their sends completed. It fails with SendError
//   ("channel closed", holding the value) once the queue is closed or every
//   receiver is gone, including sends already waiting.
// - recv() yields the next item; after close() or once every sender is gone it
//   still yields what is buffered, then nullopt.
// - When the last receiver goes, buffered items are dropped at once (with
//   whatever they own, e.g. a one-shot sender whose receiver then sees the end).
// - Works from any executor or thread; send_blocking() is for threads that run
//   no executor (never call it on an executor thread).
// - recv() and select() take an item only while the taking coroutine runs, so
//   cancelling a wait never loses an item. Still, to wait on a queue together
//   with something else use select() (select.hpp), not `||`.
// T only has to be move-constructible.
//
// bounded_queue<T>(capacity, ByteBudget<T>{bytes, cost}) bounds the queue in
// bytes as well: an item goes in only while the items queued and its own
// cost(item) stay within `bytes`, or when the queue is empty, so a single
// larger item passes alone. Order and waiting are as above: a send that
// waits for bytes holds up the sends behind it, and each take lets in as
// many waiting sends as then fit.
//
// Threads: every handle's calls work from any thread or executor at once;
// the queue's state is under its lock, which no call holds while it wakes a
// waiter or drops an item.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/select.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace platform {

// A failed send: the queue is closed or has no receiver. Holds the value.
template <class T>
struct SendError {
  T value;
  std::string display() const { return "channel closed"; }
  std::string debug() const { return "SendError { .. }"; }
};

enum class TrySendErrorKind { Full, Closed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  std::string display() const {
    return kind == TrySendErrorKind::Full ? "no available capacity" : "channel closed";
  }
  std::string debug() const { return kind == TrySendErrorKind::Full ? "Full(..)" : "Closed(..)"; }
};

enum class TryRecvError { Empty, Disconnected };

template <class T>
class Sender;
template <class T>
class Receiver;

// What an item of a queue bounded in bytes costs, and how much may wait.
template <class T>
struct ByteBudget {
  std::size_t bytes = static_cast<std::size_t>(-1);
  std::size_t (*cost)(const T&) = nullptr;
};

namespace detail {

template <class T>
class QueueState {
 public:
  explicit QueueState(std::size_t cap, ByteBudget<T> budget = {}) : cap_(cap), budget_(budget) {}

  struct PendingSend {
    enum class State { Waiting, Done, Closed };
    PendingSend(T v, std::size_t c) : value(std::move(v)), cost(c) {}
    std::optional<T> value;
    std::size_t cost;
    State state = State::Waiting;
    WaiterPtr waiter = std::make_shared<Waiter>();
  };
  using PendingPtr = std::shared_ptr<PendingSend>;

  // Either done (result set) or queued as `pending`.
  struct SendStart {
    std::optional<Result<void, SendError<T>>> result;
    PendingPtr pending;
  };

  SendStart start_send(T v) {
    const std::size_t cost = cost_of(v);
    UniqueLock lk(mu_);
    if (closed_) return {Result<void, SendError<T>>(unexpected(SendError<T>{std::move(v)})), {}};
    if (pending_.empty() && fits_locked(cost)) {
      push_locked(std::move(v), cost);
      auto ws = waiters_.take();
      lk.unlock();
      WaiterList::fire_all(ws);
      return {Result<void, SendError<T>>(), {}};
    }
    auto p = std::make_shared<PendingSend>(std::move(v), cost);
    pending_.push_back(p);
    return {std::nullopt, std::move(p)};
  }

  // After the pending send's waiter fired. Throws on cancellation when the
  // value has not gone in (the value is then dropped with the send).
  Result<void, SendError<T>> finish_send(const PendingPtr& p, boost::system::error_code ec) {
    UniqueLock lk(mu_);
    switch (p->state) {
      case PendingSend::State::Done: return {};
      case PendingSend::State::Closed: return unexpected(SendError<T>{std::move(*p->value)});
      case PendingSend::State::Waiting: break;
    }
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (*it == p) {
        pending_.erase(it);
        break;
      }
    }
    lk.unlock();
    throw boost::system::system_error(ec ? ec : boost::asio::error::operation_aborted);
  }

  Result<void, TrySendError<T>> try_send(T v) {
    const std::size_t cost = cost_of(v);
    UniqueLock lk(mu_);
    if (closed_) return unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(v)});
    if (!pending_.empty() || !fits_locked(cost))
      return unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(v)});
    push_locked(std::move(v), cost);
    auto ws = waiters_.take();
    lk.unlock();
    WaiterList::fire_all(ws);
    return {};
  }

  Result<void, SendError<T>> send_blocking(T v) {
    auto s = start_send(std::move(v));
    if (s.result) return std::move(*s.result);
    auto ec = s.pending->waiter->wait_blocking();
    return finish_send(s.pending, ec);
  }

  // nullopt: nothing now; an empty inner optional: the queue has ended.
  std::optional<std::optional<T>> try_take() {
    UniqueLock lk(mu_);
    if (buf_.empty()) {
      if (ended_locked()) return std::optional<T>();
      return std::nullopt;
    }
    std::optional<T> item(std::move(buf_.front()));
    buf_.pop_front();
    bytes_ -= costs_.front();
    costs_.pop_front();
    std::vector<PendingPtr> moved;
    while (!pending_.empty() && fits_locked(pending_.front()->cost)) {
      PendingPtr p = std::move(pending_.front());
      pending_.pop_front();
      push_locked(std::move(*p->value), p->cost);
      p->value.reset();
      p->state = PendingSend::State::Done;
      moved.push_back(std::move(p));
    }
    lk.unlock();
    for (auto& p : moved) p->waiter->fire();
    return item;
  }

  bool has_item() const {
    LockGuard lk(mu_);
    return !buf_.empty();
  }

  // Whether a queue that has ended makes a branch ready (a receive sees the
  // end) or leaves it out for good (skip_closed).
  enum class OnEnd { Ready, NeverReady };
  // Ready: an item is there, or the queue has ended and `on_end` says so.
  bool watch(const WaiterPtr& w, OnEnd on_end) {
    LockGuard lk(mu_);
    if (!buf_.empty()) return true;
    if (ended_locked()) return on_end == OnEnd::Ready;  // an ended queue never changes again
    waiters_.add(w);
    return false;
  }
  void unwatch(const WaiterPtr& w) {
    LockGuard lk(mu_);
    waiters_.remove(w);
  }

  void close() {
    UniqueLock lk(mu_);
    closed_ = true;
    auto failed = std::exchange(pending_, {});
    for (auto& p : failed) p->state = PendingSend::State::Closed;
    auto ws = waiters_.take();
    lk.unlock();
    for (auto& p : failed) p->waiter->fire();
    WaiterList::fire_all(ws);
  }

  bool is_closed() const {
    LockGuard lk(mu_);
    return closed_;
  }
  std::size_t len() const {
    LockGuard lk(mu_);
    return buf_.size();
  }
  std::size_t capacity() const { return cap_; }

  void add_sender() {
    LockGuard lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    UniqueLock lk(mu_);
    if (--senders_ != 0) return;
    auto ws = waiters_.take();
    lk.unlock();
    WaiterList::fire_all(ws);
  }
  void add_receiver() {
    LockGuard lk(mu_);
    ++receivers_;
  }
  void drop_receiver() {
    UniqueLock lk(mu_);
    if (--receivers_ != 0) return;
    closed_ = true;
    auto failed = std::exchange(pending_, {});
    for (auto& p : failed) p->state = PendingSend::State::Closed;
    auto dropped = std::exchange(buf_, {});
    costs_.clear();
    bytes_ = 0;
    auto ws = waiters_.take();
    lk.unlock();
    for (auto& p : failed) p->waiter->fire();
    WaiterList::fire_all(ws);
    // `dropped` is destroyed here, outside the lock: its items may own the
    // last handles of other queues.
  }

 private:
  std::size_t cost_of(const T& v) const { return budget_.cost ? budget_.cost(v) : 0; }
  bool fits_locked(std::size_t cost) const BRISK_REQUIRES(mu_) {
    if (buf_.size() >= cap_) return false;
    return buf_.empty() || (bytes_ <= budget_.bytes && cost <= budget_.bytes - bytes_);
  }
  void push_locked(T v, std::size_t cost) BRISK_REQUIRES(mu_) {
    buf_.push_back(std::move(v));
    costs_.push_back(cost);
    bytes_ += cost;
  }

  bool ended_locked() const BRISK_REQUIRES(mu_) {
    return pending_.empty() && (closed_ || senders_ == 0);
  }

  mutable Mutex mu_;
  const std::size_t cap_;
  const ByteBudget<T> budget_;
  std::deque<T> buf_ BRISK_GUARDED_BY(mu_);
  std::deque<std::size_t> costs_ BRISK_GUARDED_BY(mu_);  // each item's, as it went in
  std::size_t bytes_ BRISK_GUARDED_BY(mu_) = 0;
  std::deque<PendingPtr> pending_ BRISK_GUARDED_BY(mu_);
  WaiterList waiters_ BRISK_GUARDED_BY(mu_);
  std::size_t senders_ BRISK_GUARDED_BY(mu_) = 0;
  std::size_t receivers_ BRISK_GUARDED_BY(mu_) = 0;
  bool closed_ BRISK_GUARDED_BY(mu_) = false;
};

template <class T>
class RecvBranch {
 public:
  using value_type = std::optional<T>;
  explicit RecvBranch(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  std::optional<value_type> try_take() { return s_->try_take(); }
  bool watch(const WaiterPtr& w, const boost::asio::any_io_executor&) {
    return s_->watch(w, QueueState<T>::OnEnd::Ready);
  }
  void unwatch(const WaiterPtr& w) { s_->unwatch(w); }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

// Yields items only; an ended queue is never ready.
template <class T>
class SkipClosedBranch {
 public:
  using value_type = T;
  explicit SkipClosedBranch(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  std::optional<value_type> try_take() {
    auto r = s_->try_take();
    if (r && *r) return std::move(**r);
    return std::nullopt;
  }
  bool watch(const WaiterPtr& w, const boost::asio::any_io_executor&) {
    return s_->watch(w, QueueState<T>::OnEnd::NeverReady);
  }
  void unwatch(const WaiterPtr& w) { s_->unwatch(w); }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
boost::asio::awaitable<Result<void, SendError<T>>> queue_send(std::shared_ptr<QueueState<T>> s,
                                                              T v) {
  auto start = s->start_send(std::move(v));
  if (start.result) co_return std::move(*start.result);
  auto [ec] =
      co_await start.pending->waiter->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return s->finish_send(start.pending, ec);
}

template <class T>
boost::asio::awaitable<std::optional<T>> queue_recv(std::shared_ptr<QueueState<T>> s) {
  auto r = co_await select_impl(std::tuple<RecvBranch<T>>(RecvBranch<T>(std::move(s))));
  co_return std::move(std::get<0>(r));
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (s_) s_->drop_sender();
  }

  // Waits for room. Fails with "channel closed" (value inside) when the queue
  // is closed or has no receiver. Cancelling a waiting send throws
  // system_error(operation_aborted); a value already in the queue stays.
  boost::asio::awaitable<Result<void, SendError<T>>> send(T v) const {
    return detail::queue_send(s_, std::move(v));
  }
  Result<void, TrySendError<T>> try_send(T v) const { return s_->try_send(std::move(v)); }
  // For threads that run no executor: blocks the thread while the queue is full.
  Result<void, SendError<T>> send_blocking(T v) const { return s_->send_blocking(std::move(v)); }

  bool is_closed() const { return s_->is_closed(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_queue(std::size_t, ByteBudget<U>);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { s_->add_sender(); }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : s_(o.s_) {
    if (s_) s_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() {
    if (s_) s_->drop_receiver();
  }

  // The next item; nullopt once closed or every sender is gone and the queue
  // is empty. Cancelling it takes nothing (system_error(operation_aborted)).
  boost::asio::awaitable<std::optional<T>> recv() const { return detail::queue_recv(s_); }
  Result<T, TryRecvError> try_recv() const {
    auto r = s_->try_take();
    if (!r) return unexpected(TryRecvError::Empty);
    if (!*r) return unexpected(TryRecvError::Disconnected);
    return std::move(**r);
  }
  // Closes the queue: every send (waiting or later) fails; what is buffered
  // can still be received, then the receivers see the end.
  void close() const { s_->close(); }
  bool is_closed() const { return s_->is_closed(); }
  std::size_t len() const { return s_->len(); }
  std::size_t capacity() const { return s_->capacity(); }

  detail::RecvBranch<T> select_branch() const { return detail::RecvBranch<T>(s_); }
  detail::SkipClosedBranch<T> skip_closed_branch() const { return detail::SkipClosedBranch<T>(s_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_queue(std::size_t, ByteBudget<U>);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {
    s_->add_receiver();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

// A select branch over `rx` that yields T and is left out (never ready) once
// the queue has ended, so a loop over select() does not spin on a closed queue.
template <class T>
detail::SkipClosedBranch<T> skip_closed(const Receiver<T>& rx) {
  return rx.skip_closed_branch();
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity, ByteBudget<T> budget) {
  if (capacity == 0) throw std::invalid_argument("bounded_queue: capacity must be at least 1");
  auto s = std::make_shared<detail::QueueState<T>>(capacity, budget);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  return bounded_queue<T>(capacity, ByteBudget<T>{});
}

}  // namespace platform
