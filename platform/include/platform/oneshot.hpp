// oneshot<T>(): a slot for exactly one value.
//
//   auto [otx, orx] = oneshot<Reply>();
//   otx.send(reply);                       // fails, giving the value back, if orx is gone
//   std::optional<Reply> r = co_await orx.recv();   // nullopt: otx dropped unsent
//
// Both ends are move-only. Sending and dropping work from any thread.
//
// Threads: the sender and the receiver may be on different threads or
// executors; the slot's state is under its lock, held only for one step and
// never while the receiver's waiter is woken.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/result.hpp"
#include "platform/select.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace platform {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
class OneShotState {
 public:
  // The value back when the receiver is gone.
  Result<void, T> send(T v) {
    UniqueLock lk(mu_);
    if (!receiver_) return unexpected(std::move(v));
    value_.emplace(std::move(v));
    sender_ = false;
    auto ws = waiters_.take();
    lk.unlock();
    WaiterList::fire_all(ws);
    return {};
  }
  void drop_sender() {
    UniqueLock lk(mu_);
    if (!sender_) return;
    sender_ = false;
    auto ws = waiters_.take();
    lk.unlock();
    WaiterList::fire_all(ws);
  }
  void drop_receiver() {
    std::optional<T> dropped;  // destroyed outside the lock
    LockGuard lk(mu_);
    receiver_ = false;
    dropped = std::move(value_);
    value_.reset();
  }
  bool receiver_gone() const {
    LockGuard lk(mu_);
    return !receiver_;
  }

  // nullopt: nothing yet; an empty inner optional: the sender is gone unsent
  // (or the value was taken already).
  std::optional<std::optional<T>> try_take() {
    LockGuard lk(mu_);
    if (value_) {
      std::optional<T> v = std::move(value_);
      value_.reset();
      return v;
    }
    if (!sender_) return std::optional<T>();
    return std::nullopt;
  }
  bool watch(const WaiterPtr& w) {
    LockGuard lk(mu_);
    if (value_ || !sender_) return true;
    waiters_.add(w);
    return false;
  }
  void unwatch(const WaiterPtr& w) {
    LockGuard lk(mu_);
    waiters_.remove(w);
  }

 private:
  mutable Mutex mu_;
  std::optional<T> value_ BRISK_GUARDED_BY(mu_);
  bool sender_ BRISK_GUARDED_BY(mu_) = true;  // can still send
  bool receiver_ BRISK_GUARDED_BY(mu_) = true;
  WaiterList waiters_ BRISK_GUARDED_BY(mu_);
};

template <class T>
class OneShotBranch {
 public:
  using value_type = std::optional<T>;
  explicit OneShotBranch(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  std::optional<value_type> try_take() { return s_->try_take(); }
  bool watch(const WaiterPtr& w, const boost::asio::any_io_executor&) { return s_->watch(w); }
  void unwatch(const WaiterPtr& w) { s_->unwatch(w); }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneShotState<T>> s) {
  auto r = co_await select_impl(std::tuple<OneShotBranch<T>>(OneShotBranch<T>(std::move(s))));
  co_return std::move(std::get<0>(r));
}

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    OneShotSender old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneShotSender() {
    if (s_) s_->drop_sender();
  }

  // Puts the value (once: the sender is spent afterwards). Fails, handing the
  // value back, when the receiver is gone or the sender was spent.
  Result<void, T> send(T v) {
    if (!s_) return unexpected(std::move(v));
    auto s = std::move(s_);
    return s->send(std::move(v));
  }
  // True when the receiver is gone (a send would fail).
  bool is_closed() const { return !s_ || s_->receiver_gone(); }
  std::string debug() const {
    return std::string("Sender { closed: ") + (is_closed() ? "true" : "false") + " }";
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    OneShotReceiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneShotReceiver() {
    if (s_) s_->drop_receiver();
  }

  // The value; nullopt when the sender was dropped unsent. Cancelling the wait
  // takes nothing (system_error(operation_aborted)).
  boost::asio::awaitable<std::optional<T>> recv() const { return detail::oneshot_recv(s_); }
  // nullopt when nothing is there (yet or any more).
  std::optional<T> try_recv() const {
    auto r = s_->try_take();
    if (r) return std::move(*r);
    return std::nullopt;
  }

  detail::OneShotBranch<T> select_branch() const { return detail::OneShotBranch<T>(s_); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace platform
