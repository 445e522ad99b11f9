// Waiter: a one-shot wake-up for one suspended wait, shared by every async
// primitive of this folder (queue, one-shot, token, event, tracker, select).
//
// A waiting coroutine creates a Waiter, registers it with each source it
// waits on and suspends on it. A source that changes state fires every
// registered Waiter; the woken coroutine then looks at the sources again and
// takes what is there itself. Nothing is ever handed to a waiter that might
// be gone or cancelled, so a wait that is abandoned cannot lose an item.
//
// The suspended handler is kept type-erased under a mutex and completed by a
// post to its own executor after the mutex is released, so a source may fire
// from any thread, including threads that run no Asio executor. A blocking
// wait (for such threads) is offered as well.
//
// Threads: fire() may be called from any thread, any number of times;
// async_wait() and wait_blocking() once, by the one wait that owns the
// waiter. The state is under the waiter's lock, released before the handler
// is posted.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/thread_annotations.hpp"

namespace platform {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Wakes the wait (once; later calls do nothing). `ec` is what the wait
  // completes with; operation_aborted is used for cancellation.
  void fire(boost::system::error_code ec = {}) { fire_as(ec, false); }
  // The same, resuming the wait right here when this thread may run its
  // executor (dispatch rather than post). Only for a caller that holds no
  // lock and is itself running a completion, as an I/O operation's
  // completion resumes its waiter.
  void fire_inline(boost::system::error_code ec = {}) { fire_as(ec, true); }
  bool fired() const;

  // Completes with the error code given to fire(). Cancellable through the
  // handler's cancellation slot (completes with operation_aborted).
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        Initiate{shared_from_this()}, token);
  }

  // Blocks the calling thread until fired; never call it on an executor thread.
  boost::system::error_code wait_blocking();

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Initiate {
    std::shared_ptr<Waiter> self;
    template <class H>
    void operator()(H&& h) const {
      // The pending wait keeps its executor's work count up, as Asio's own
      // operations do, so a context does not run out of work while a
      // coroutine waits on a source fed from another context or thread.
      boost::asio::any_io_executor work = boost::asio::prefer(
          boost::asio::get_associated_executor(h, boost::asio::system_executor()),
          boost::asio::execution::outstanding_work.tracked);
      self->start(Handler(std::forward<H>(h)), std::move(work));
    }
  };
  friend class WaiterRegistry;
  void start(Handler h, boost::asio::any_io_executor work);
  void abandon();  // the context shuts down: drop the handler unrun
  void fire_as(boost::system::error_code ec, bool inline_ok);
  static void complete(Handler h, const boost::asio::any_io_executor& work,
                       boost::system::error_code ec, bool inline_ok = false);

  mutable Mutex mu_;
  std::condition_variable cv_;
  bool fired_ BRISK_GUARDED_BY(mu_) = false;
  // A thread blocks in wait_blocking(): only then does fire() notify cv_.
  bool blocked_ BRISK_GUARDED_BY(mu_) = false;
  boost::system::error_code ec_ BRISK_GUARDED_BY(mu_);
  // optional: Boost 1.81's any_completion_handler move assignment recurses
  // for ever, so handlers are only ever move-constructed.
  std::optional<Handler> handler_ BRISK_GUARDED_BY(mu_);
  boost::asio::any_io_executor work_ BRISK_GUARDED_BY(mu_);
  class WaiterRegistry* registry_ BRISK_GUARDED_BY(mu_) = nullptr;
};

using WaiterPtr = std::shared_ptr<Waiter>;

namespace detail {

// The list of waiters registered with one source. Not locked itself: the
// source guards it with its own mutex, and fires the taken list after
// unlocking.
class WaiterList {
 public:
  void add(WaiterPtr w) { list_.push_back(std::move(w)); }
  void remove(const WaiterPtr& w);
  std::vector<WaiterPtr> take() { return std::exchange(list_, {}); }
  static void fire_all(const std::vector<WaiterPtr>& ws) {
    for (auto& w : ws) w->fire();
  }

 private:
  std::vector<WaiterPtr> list_;
};

}  // namespace detail
}  // namespace platform
