// The client side of a transport test: its own io_context on its own
// threads, as the cluster client runs in the daemon, and a way to run one
// coroutine there and wait for its result.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace transport_test {

namespace asio = boost::asio;

class ClientRuntime {
 public:
  explicit ClientRuntime(int threads = 1) : guard_(asio::make_work_guard(ioc)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~ClientRuntime() {
    guard_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts op on a strand of the client's threads (a select inside it
  // needs one); the future holds its result.
  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(ioc), wrap(std::move(op)), asio::use_future);
  }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // use_future needs a default-constructible result; Result is not one.
    auto f = start(std::move(op));
    if (f.wait_for(timeout) != std::future_status::ready)
      throw std::runtime_error("client operation did not finish in time");
    return std::move(*f.get());
  }

  asio::io_context ioc;

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace transport_test
