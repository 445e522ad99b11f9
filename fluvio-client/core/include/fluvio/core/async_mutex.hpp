// AsyncMutex: a mutex that a coroutine may hold across suspensions (the SPU
// pool holds its map's lock across a connect). AsyncOnceCell: a value made
// once by the first caller that succeeds; callers that arrive meanwhile wait
// for it, and a failed attempt leaves the cell empty for the next one.
//
// Threads: every member of both may be called from any thread; a Guard
// unlocks on whatever thread it is destroyed. Each keeps its state under a
// plain mutex of its own, never held across a suspension.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace fluvio::core {

// Waiters get the mutex in the order they asked for it: an unlock hands
// it straight to the longest waiter, and try_lock never takes it ahead of
// a queue, so a steady flow of newcomers cannot keep a waiter out.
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

  // Waits for its turn and takes the mutex. An abandoned wait takes
  // nothing: its place in the queue goes, and a hand-over it did not take
  // up passes on to the next waiter.
  boost::asio::awaitable<Guard> lock() {
    auto t = std::make_shared<Ticket>();
    {
      platform::LockGuard l(mu_);
      if (!locked_ && queue_.empty()) {
        locked_ = true;
        co_return Guard(this);
      }
      queue_.push_back(t);
    }
    struct Leave {
      AsyncMutex* m;
      std::shared_ptr<Ticket> t;
      ~Leave() {
        if (t) m->leave(t);
      }
    } leave{this, t};
    auto waiting = t->w->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    {
      platform::LockGuard l(mu_);
      if (t->granted) {
        leave.t.reset();
        co_return Guard(this);
      }
    }
    // Only a cancelled wait ends without the mutex.
    throw boost::system::system_error(ec ? ec : boost::asio::error::operation_aborted);
  }

  // Takes the mutex if it is free and nobody waits for it, without
  // suspending.
  std::optional<Guard> try_lock() {
    platform::LockGuard l(mu_);
    if (locked_ || !queue_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const BRISK_EXCLUDES(mu_) {
    platform::LockGuard l(mu_);
    return locked_;
  }

 private:
  struct Ticket {
    platform::WaiterPtr w = std::make_shared<platform::Waiter>();
    bool granted = false;  // under the AsyncMutex's mu_
  };

  // The mutex goes to the first waiter, if any (its wake-up is returned, to
  // be fired once mu_ is released).
  platform::WaiterPtr hand_over_locked() BRISK_REQUIRES(mu_) {
    if (queue_.empty()) {
      locked_ = false;
      return nullptr;
    }
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
    return next->w;
  }

  void unlock() BRISK_EXCLUDES(mu_) {
    platform::WaiterPtr next;
    {
      platform::LockGuard l(mu_);
      next = hand_over_locked();
    }
    if (next) next->fire();
  }

  // A waiter gives up: out of the queue, or, when the mutex was already
  // handed to it, on to the next one.
  void leave(const std::shared_ptr<Ticket>& t) BRISK_EXCLUDES(mu_) {
    platform::WaiterPtr next;
    {
      platform::LockGuard l(mu_);
      if (t->granted)
        next = hand_over_locked();
      else
        std::erase(queue_, t);
    }
    if (next) next->fire();
  }

  mutable platform::Mutex mu_;
  bool locked_ BRISK_GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Ticket>> queue_ BRISK_GUARDED_BY(mu_);
};

template <class T>
class AsyncOnceCell {
 public:
  std::shared_ptr<T> get() const BRISK_EXCLUDES(mu_) {
    platform::LockGuard l(mu_);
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
      platform::LockGuard l(mu_);
      value_ = *made;
    }
    co_return made;
  }

 private:
  mutable platform::Mutex mu_;
  std::shared_ptr<T> value_ BRISK_GUARDED_BY(mu_);
  AsyncMutex init_lock_;
};

}  // namespace fluvio::core
