// Runtime: an io_context run by a set of worker threads, plus a blocking pool
// (an io_context of its own, run by its own threads) for work that blocks.
//
// What a runtime needs from the system is made when it is built and started,
// not at first use: the constructor makes the I/O reactor (its epoll, wake-up
// and timer descriptors), start() the threads, the resolver's lookup thread
// included. Either throws std::system_error when the system refuses, so a
// runtime that cannot be had fails there and not inside a task later.
//
// No thread exists before start(), so a runtime may be built before the
// daemon forks. Work may be spawned on executor() before start(); it runs
// once the workers are up.
//
// An exception that escapes a handler on a worker is caught there, logged
// at ERROR and kept as the runtime's failure; the worker goes on running the
// other tasks, the failure hook is called once, and block_on() callers stop
// waiting.
//
//   Runtime rt;  // one worker per processor
//   rt.start();
//   co_spawn(rt.executor(), task(), ...);
//   // Resumes on the caller's executor:
//   auto r = co_await co_spawn(rt.blocking_executor(), blocking_fn, use_awaitable);
//   rt.stop();
//   rt.join();  // or let the destructor do both
//
// Threads: the owner's thread builds, starts, stops, joins and winds the
// runtime down, and sets the failure hook before start(); none of these is
// called from a worker. block_on() is for threads that are not workers.
// failure() may be called from anywhere. The workers share the failure and
// the count of running threads with the owner under mu_, which is never held
// while the failure hook runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/thread_annotations.hpp"

namespace platform {

// How the workers share the work handed to them.
enum class Scheduling {
  // Every piece of work queued wakes an idle worker to run it.
  Spread,
  // Work that a worker's handler queues (a task resuming the next one along
  // a chain) stays with that worker, which runs it next, instead of waking
  // another worker: each hand-off from one task to the next costs a queue
  // entry, not a thread wake-up and a cache miss on another processor. Work
  // that comes from outside (another runtime, another thread) still wakes an
  // idle worker. The context keeps its locks, so several workers still run
  // it safely; a handler that blocks holds back what it queued until it
  // returns.
  Chained,
};

// What block_on() throws when a worker failed before its task finished.
class RuntimeFailed : public std::runtime_error {
 public:
  explicit RuntimeFailed(IoError e) : std::runtime_error(e.display()), error_(std::move(e)) {}
  const IoError& error() const { return error_; }

 private:
  IoError error_;
};

class Runtime {
 public:
  // `workers` 0: one per processor. `blocking_threads` 0: one per processor, at least 2.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0,
                   Scheduling scheduling = Scheduling::Spread);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  std::size_t workers() const { return workers_; }

  // Starts the threads (once; later calls do nothing).
  void start();
  // Called once, on the failing worker, at the first failure (set it before
  // start()).
  void on_failure(std::function<void()> hook) { failure_hook_ = std::move(hook); }
  // The first failure that escaped a worker, or nothing.
  std::optional<IoError> failure() const;
  // Stops both contexts: work not yet run is abandoned. Threads then end.
  void stop();
  // Waits for the threads to end (after stop()).
  void join();
  // Lets the work in flight finish: no new work is expected, and the threads
  // end by themselves once nothing is pending or suspended. True when they
  // did within `timeout`; false: stop() has abandoned the rest. Either way
  // the threads have ended on return.
  bool wind_down(std::chrono::milliseconds timeout);

  // Runs `task` on the runtime and blocks the calling thread (not a worker)
  // until it finishes; rethrows its exception. Throws RuntimeFailed when a
  // worker fails while it waits (the task may then never finish).
  //
  // It waits on a condition variable, not on a std::future: libstdc++'s
  // future waits in a bare futex call, and ThreadSanitizer holds a signal
  // that arrives in a thread inside such a call back until the call returns,
  // so a SIGTERM the kernel hands to the daemon's main thread (waiting here
  // for the main loop) would never reach its handler under TSan.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    // Shared with the completion, which may come after this call has given
    // up on a failed runtime.
    struct Outcome {
      bool done = false;
      std::exception_ptr error;
      std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto outcome = std::make_shared<Outcome>();
    auto finish = [this, outcome](const std::exception_ptr& e, auto&&... v) {
      LockGuard l(mu_);
      outcome->error = e;
      if constexpr (sizeof...(v) > 0)
        if (!e) outcome->value.emplace(std::move(v)...);
      outcome->done = true;
      state_cv_.notify_all();
    };
    UniqueLock l(mu_);
    const std::size_t failures_before = failures_;
    l.unlock();
    boost::asio::co_spawn(io_, std::move(task), std::move(finish));
    l.lock();
    state_cv_.wait(l.native(), [&] {
      mu_.assert_held();
      return outcome->done || failures_ != failures_before;
    });
    if (!outcome->done) throw RuntimeFailed(*failure_);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

 private:
  std::size_t workers_;
  std::size_t blocking_threads_;
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_guard_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      blocking_guard_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  void run_worker(boost::asio::io_context& ctx);
  void record_failure(const std::exception_ptr& e);

  std::function<void()> failure_hook_;
  mutable Mutex mu_;
  std::condition_variable ended_cv_;
  std::condition_variable state_cv_;               // a block_on task finished, or a worker failed
  std::size_t running_ BRISK_GUARDED_BY(mu_) = 0;  // threads still inside run()
  std::optional<IoError> failure_ BRISK_GUARDED_BY(mu_);
  std::size_t failures_ BRISK_GUARDED_BY(mu_) = 0;  // failures so far, the first kept in failure_
};

}  // namespace platform
