// The client side of a cluster test or benchmark: its own io_context on its
// own threads, as the cluster client runs in the daemon, and a way to run one
// coroutine there and wait for its result (a hang aborts the run with a
// message instead of stalling it).
//
// Threads: the test's thread calls start() and run(); the coroutines run on
// the runtime's own threads, on a strand each. Destroy it on the test's
// thread, never from a coroutine it runs.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/run_to_end.hpp"

namespace testbed {

class ClientRuntime {
 public:
  // Immediate: the context stops at destruction, whatever still runs.
  // Graceful: the tasks still running may end by themselves first (they end
  // once their connections have gone); a hang guard stops the wait.
  enum class WindDown { Immediate, Graceful };

  // `concurrency_hint` 1 keeps the work a handler queues on that handler's
  // thread, as the daemon's cluster runtime does; the default spreads it
  // over the threads.
  explicit ClientRuntime(int threads = 1, WindDown wind_down = WindDown::Immediate,
                         int concurrency_hint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)
      : ioc(concurrency_hint), wind_down_(wind_down), guard_(boost::asio::make_work_guard(ioc)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~ClientRuntime() {
    guard_.reset();
    if (wind_down_ == WindDown::Graceful) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!ioc.stopped() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ioc.stop();
    for (auto& t : threads_) t.join();
  }
  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;

  boost::asio::any_io_executor executor() { return ioc.get_executor(); }

  // Starts op on a strand of the client's threads (a select inside it needs
  // one); see run_to_end.hpp for the future and the hang guard.
  template <class T>
  SpawnedFuture<T> start(boost::asio::awaitable<T> op) {
    return spawn_future(boost::asio::make_strand(ioc), std::move(op));
  }

  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return run_to_end(boost::asio::make_strand(ioc), std::move(op), timeout);
  }

  boost::asio::io_context ioc;

 private:
  WindDown wind_down_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Polls `pred` until it holds or `limit` has passed: a hang guard, not a
// measure of time.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace testbed
