// AsyncMutex: a mutex that a coroutine may hold across suspensions (the SPU
// pool holds its map's lock across a connect). AsyncOnceCell: a value made
// once by the first caller that succeeds; callers that arrive meanwhile wait
// for it, and a failed attempt leaves the cell empty for the next one.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/waiter.hpp"

namespace fluvio::core {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  // Waits until the mutex is free and takes it. An abandoned wait takes
  // nothing and leaves nothing behind.
  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      auto w = std::make_shared<platform::Waiter>();
      {
        std::lock_guard l(mu_);
        if (!locked_) {
          locked_ = true;
          co_return Guard(this);
        }
        waiters_.push_back(w);
      }
      struct Unlist {
        AsyncMutex* m;
        platform::WaiterPtr w;
        ~Unlist() {
          std::lock_guard l(m->mu_);
          std::erase(m->waiters_, w);
        }
      } unlist{this, w};
      auto waiting = w->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await std::move(waiting);
    }
  }

  // Takes the mutex if it is free, without suspending.
  std::optional<Guard> try_lock() {
    std::lock_guard l(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard l(mu_);
    return locked_;
  }

 private:
  // Wakes every waiter and lets them race for it: a woken waiter that has
  // meanwhile been abandoned then cannot keep the others asleep.
  void unlock() {
    std::vector<platform::WaiterPtr> woken;
    {
      std::lock_guard l(mu_);
      locked_ = false;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->fire();
  }

  mutable std::mutex mu_;
  bool locked_ = false;
  std::vector<platform::WaiterPtr> waiters_;
};

template <class T>
class AsyncOnceCell {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard l(mu_);
    return value_;
  }

  // The value; when the cell is empty, `make()` (an awaitable of R, a
  // Result of shared_ptr<T>) runs under the initialisation lock, and only a
  // success fills the cell.
  template <class R, class Make>
  boost::asio::awaitable<R> get_or_try_init_with(Make make) {
    if (auto v = get()) co_return R(std::move(v));
    auto locking = init_lock_.lock();
    auto guard = co_await std::move(locking);
    if (auto v = get()) co_return R(std::move(v));
    auto making = make();
    R made = co_await std::move(making);
    if (made) {
      std::lock_guard l(mu_);
      value_ = *made;
    }
    co_return made;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
  AsyncMutex init_lock_;
};

}  // namespace fluvio::core
