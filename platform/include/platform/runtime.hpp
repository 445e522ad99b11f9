// Runtime: an io_context run by a set of worker threads, plus a blocking pool
// (an io_context of its own, run by its own threads) for work that blocks.
//
// No thread exists before start(), so a runtime may be built before the
// daemon forks. Work may be spawned on executor() before start(); it runs
// once the workers are up.
//
//   Runtime rt;                       // one worker per processor
//   rt.start();
//   co_spawn(rt.executor(), task(), ...);
//   auto r = co_await co_spawn(rt.blocking_executor(), blocking_fn, use_awaitable);  // resumes on
//   the caller's executor rt.stop(); rt.join();             // or let the destructor do both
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
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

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
  // until it finishes; rethrows its exception.
  //
  // It waits on a condition variable, not on a std::future: libstdc++'s
  // future waits in a bare futex call, and ThreadSanitizer holds a signal
  // that arrives in a thread inside such a call back until the call returns,
  // so a SIGTERM the kernel hands to the daemon's main thread (waiting here
  // for the main loop) would never reach its handler under TSan.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
        std::lock_guard l(m);
        error = e;
        done = true;
        cv.notify_one();
      });
      std::unique_lock l(m);
      cv.wait(l, [&] { return done; });
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<T> value;
      boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
        std::lock_guard l(m);
        error = e;
        if (!e) value.emplace(std::move(v));
        done = true;
        cv.notify_one();
      });
      std::unique_lock l(m);
      cv.wait(l, [&] { return done; });
      if (error) std::rethrow_exception(error);
      return std::move(*value);
    }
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
  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::size_t running_ = 0;  // threads still inside run()
};

}  // namespace platform
