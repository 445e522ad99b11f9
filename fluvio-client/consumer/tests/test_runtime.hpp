// The client side of a consumer test: an io_context on its own threads, as
// the cluster client runs in the daemon, and a way to run one coroutine on
// it and wait for its result (a hang fails the test instead of stalling
// the whole run); a connection to a simulated leader and a fetch stream on
// it.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fluvio/codec/stream_fetch.hpp"
#include "fluvio/transport/versioned_socket.hpp"

namespace consumer_test {

namespace asio = boost::asio;

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2) : guard_(asio::make_work_guard(ioc)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  // Lets the tasks still running end by themselves (they end once their
  // connections have gone) before the context goes; a hang guard stops it.
  ~TestRuntime() {
    guard_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ioc.stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ioc.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return ioc.get_executor(); }

  // use_future needs a default-constructible result; Result is not one.
  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(ioc), wrap(std::move(op)), asio::use_future);
  }
  std::future<void> start(asio::awaitable<void> op) {
    return asio::co_spawn(asio::make_strand(ioc), std::move(op), asio::use_future);
  }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto f = start(std::move(op));
    if (f.wait_for(timeout) != std::future_status::ready)
      throw std::runtime_error("client operation did not finish in time");
    return std::move(*f.get());
  }

  void run(asio::awaitable<void> op, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto f = start(std::move(op));
    if (f.wait_for(timeout) != std::future_status::ready)
      throw std::runtime_error("client operation did not finish in time");
    f.get();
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

// A connection to a simulated leader, version query done.
inline asio::awaitable<fluvio::transport::TResult<fluvio::transport::NegotiatedSocket>> connect_to(
    std::string address, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  fluvio::transport::ConnectorConfig c;
  c.address = std::move(address);
  c.client_id = "fluvio";
  c.connector = std::make_unique<fluvio::transport::TcpConnector>();
  c.socket_wait = wait;
  auto op = fluvio::transport::connect(std::move(c));
  co_return co_await std::move(op);
}

// A fetch stream of topic "t" at version 23 on that connection.
inline asio::awaitable<fluvio::transport::TResult<
    fluvio::transport::ResponseStream<fluvio::codec::StreamFetchRequest>>>
open_fetch(fluvio::transport::RequestSocket socket, std::uint32_t partition = 0,
           std::int64_t offset = 0) {
  fluvio::codec::StreamFetchRequest req;
  req.topic = "t";
  req.partition = partition;
  req.fetch_offset = offset;
  req.max_bytes = 1048890;
  req.consumer_id = "c";
  auto op =
      fluvio::transport::open_fetch_stream(socket.socket(), *socket.config(), std::move(req), 23);
  co_return co_await std::move(op);
}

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

}  // namespace consumer_test
