// Doorbell: a wake-up for one waiting task that is never lost. A ring while
// nobody waits stays pending for the next wait (further rings keep the first
// ring's code); a wait given up takes no ring away from the next one. The
// woken task looks at its condition again: a ring says only "look".
//
// Built on Waiter rather than an Asio channel: when a context shuts down, a
// pending wait is dropped with it, and a ring that comes later finds no
// handler to complete and touches nothing of the context.
//
// Threads: ring() from any thread; async_wait() by one task at a time.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>

#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace platform {

class Doorbell {
 public:
  void ring(boost::system::error_code why = {}) BRISK_EXCLUDES(m_) {
    WaiterPtr w;
    {
      LockGuard l(m_);
      w = std::exchange(waiter_, nullptr);
      if (!w || w->fired()) {
        if (!pending_) why_ = why;
        pending_ = true;
        return;
      }
    }
    w->fire(why);
  }
  // Awaits a tuple of the code it was rung with, or of operation_aborted
  // when the waiting coroutine is cancelled.
  auto async_wait() BRISK_EXCLUDES(m_) {
    auto w = std::make_shared<Waiter>();
    {
      LockGuard l(m_);
      if (pending_) {
        pending_ = false;
        w->fire(why_);
      } else {
        waiter_ = w;
      }
    }
    return w->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  Mutex m_;
  WaiterPtr waiter_ BRISK_GUARDED_BY(m_);
  bool pending_ BRISK_GUARDED_BY(m_) = false;
  boost::system::error_code why_ BRISK_GUARDED_BY(m_);
};

}  // namespace platform
