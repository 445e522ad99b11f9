// AsyncRwLock: a read/write lock for coroutines. A wait suspends the task,
// never its thread, so a look-up that meets a long sync leaves its worker
// free for the other tasks.
//
// Any number of readers together, or one writer alone. A waiting writer
// holds back the readers that arrive after it, so a stream of look-ups does
// not starve a sync; writers are not ordered among themselves.
//
// Wake-ups go to everyone who may now proceed (all waiting readers, or all
// waiting writers), and each re-checks under the lock: a woken wait that has
// meanwhile been abandoned therefore cannot keep the others asleep. A
// waiting writer that leaves without taking the lock wakes the readers it
// was holding back.
//
// Threads: every member may be called from any thread. Guards release on
// destruction, on whatever thread that is.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace fluvio::core {

class AsyncRwLock {
 public:
  template <bool Write>
  class Guard {
   public:
    explicit Guard(AsyncRwLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!l_) return;
      if constexpr (Write) {
        l_->unlock();
      } else {
        l_->unlock_shared();
      }
    }

   private:
    AsyncRwLock* l_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Takes the lock for reading, suspending while a writer holds or waits
  // for it. A cancelled wait throws system_error(operation_aborted) and
  // takes nothing.
  boost::asio::awaitable<ReadGuard> lock_shared() {
    for (;;) {
      auto w = std::make_shared<platform::Waiter>();
      {
        platform::LockGuard l(mu_);
        if (readable()) {
          ++readers_;
          co_return ReadGuard(this);
        }
        read_waiters_.push_back(w);
      }
      Unlist unlist{this, w, &read_waiters_};
      auto waiting = w->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // Takes the lock for writing, suspending while readers or another writer
  // hold it. A cancelled wait throws as lock_shared() does.
  boost::asio::awaitable<WriteGuard> lock() {
    PendingWriter pending{this};
    for (;;) {
      auto w = std::make_shared<platform::Waiter>();
      {
        platform::LockGuard l(mu_);
        if (writable()) {
          writer_ = true;
          if (pending.counted) --writers_waiting_;
          pending.counted = false;
          co_return WriteGuard(this);
        }
        write_waiters_.push_back(w);
        if (!pending.counted) ++writers_waiting_;
        pending.counted = true;
      }
      Unlist unlist{this, w, &write_waiters_};
      auto waiting = w->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // Without suspending: the lock for reading if no writer holds or waits
  // for it.
  std::optional<ReadGuard> try_lock_shared() {
    platform::LockGuard l(mu_);
    if (!readable()) return std::nullopt;
    ++readers_;
    return ReadGuard(this);
  }

  // Blocking the calling thread, for threads that run no executor (never
  // call it on a worker).
  ReadGuard lock_shared_blocking() {
    for (;;) {
      auto w = std::make_shared<platform::Waiter>();
      {
        platform::LockGuard l(mu_);
        if (readable()) {
          ++readers_;
          return ReadGuard(this);
        }
        read_waiters_.push_back(w);
      }
      Unlist unlist{this, w, &read_waiters_};
      w->wait_blocking();
    }
  }

 private:
  bool readable() const BRISK_REQUIRES(mu_) { return !writer_ && writers_waiting_ == 0; }
  bool writable() const BRISK_REQUIRES(mu_) { return !writer_ && readers_ == 0; }

  // Takes `w` off its list when its wait ends, however it ends.
  struct Unlist {
    AsyncRwLock* l;
    platform::WaiterPtr w;
    std::vector<platform::WaiterPtr>* list;
    ~Unlist() {
      platform::LockGuard g(l->mu_);
      std::erase(*list, w);
    }
  };

  // A writer counted as waiting until it takes the lock; one that leaves
  // before (its wait cancelled or its task destroyed) lets through whoever
  // it held back.
  struct PendingWriter {
    AsyncRwLock* l;
    bool counted = false;
    ~PendingWriter() {
      if (!counted) return;
      std::vector<platform::WaiterPtr> woken;
      {
        platform::LockGuard g(l->mu_);
        --l->writers_waiting_;
        woken = l->take_ready();
      }
      fire(woken);
    }
  };

  // The waiters who may now proceed.
  std::vector<platform::WaiterPtr> take_ready() BRISK_REQUIRES(mu_) {
    if (writer_) return {};
    if (writers_waiting_ > 0) {
      if (readers_ == 0) return std::exchange(write_waiters_, {});
      return {};
    }
    return std::exchange(read_waiters_, {});
  }

  static void fire(const std::vector<platform::WaiterPtr>& ws) {
    for (const auto& w : ws) w->fire();
  }

  void unlock_shared() BRISK_EXCLUDES(mu_) {
    std::vector<platform::WaiterPtr> woken;
    {
      platform::LockGuard l(mu_);
      --readers_;
      woken = take_ready();
    }
    fire(woken);
  }

  void unlock() BRISK_EXCLUDES(mu_) {
    std::vector<platform::WaiterPtr> woken;
    {
      platform::LockGuard l(mu_);
      writer_ = false;
      woken = take_ready();
    }
    fire(woken);
  }

  platform::Mutex mu_;
  std::size_t readers_ BRISK_GUARDED_BY(mu_) = 0;
  bool writer_ BRISK_GUARDED_BY(mu_) = false;
  std::size_t writers_waiting_ BRISK_GUARDED_BY(mu_) = 0;
  // Unlist reaches them through a pointer, under mu_ as well.
  std::vector<platform::WaiterPtr> read_waiters_ BRISK_GUARDED_BY(mu_);
  std::vector<platform::WaiterPtr> write_waiters_ BRISK_GUARDED_BY(mu_);
};

}  // namespace fluvio::core
