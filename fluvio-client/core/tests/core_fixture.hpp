// Shared pieces of the client core's tests: objects of each kind, a client
// runtime of its own, and log look-ups.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fluvio/core/store.hpp"
#include "platform/log_capture.hpp"

namespace core_test {

namespace asio = boost::asio;
namespace codec = fluvio::codec;
using namespace std::chrono_literals;

inline fluvio::core::TopicStoreObject topic(std::string name, std::int32_t partitions = 1,
                                            std::string reason = "") {
  fluvio::core::TopicStoreObject o;
  o.key = std::move(name);
  o.spec.replicas =
      codec::ReplicaComputed{codec::ReplicaParams{std::uint32_t(partitions), 1, false}};
  o.status.reason = std::move(reason);
  return o;
}

inline codec::TopicObject topic_object(std::string name, std::int32_t partitions = 1) {
  codec::TopicObject o;
  o.name = std::move(name);
  o.spec.replicas =
      codec::ReplicaComputed{codec::ReplicaParams{std::uint32_t(partitions), 1, false}};
  return o;
}

inline codec::PartitionObject partition_object(std::string name, std::int32_t leader) {
  codec::PartitionObject o;
  o.name = std::move(name);
  o.spec.leader = leader;
  return o;
}

inline codec::SpuObject spu_object(std::string name, std::int32_t id, std::string host,
                                   std::uint16_t port) {
  codec::SpuObject o;
  o.name = std::move(name);
  o.spec.id = id;
  o.spec.public_endpoint.port = port;
  o.spec.public_endpoint.addresses.push_back(codec::ExternalAddress{std::move(host), {}});
  return o;
}

// The client's own io_context on its own threads, as in the daemon.
class ClientRuntime {
 public:
  explicit ClientRuntime(int threads = 2) : guard_(asio::make_work_guard(ioc)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  // Lets the tasks still running end by themselves (watchers end once their
  // connection has gone) before the context goes; a hang guard stops it.
  ~ClientRuntime() {
    guard_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ioc.stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ioc.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(ioc), wrap(std::move(op)), asio::use_future);
  }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds timeout = std::chrono::seconds(60)) {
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

// A void operation as one with a result, for ClientRuntime.
inline asio::awaitable<bool> completed(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// The messages logged at `level`, in order.
inline std::vector<std::string> messages_at(const platform::log::CaptureSink& sink,
                                            platform::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

inline bool has_message(const platform::log::CaptureSink& sink, const std::string& text) {
  for (const auto& r : sink.records())
    if (r.message == text) return true;
  return false;
}

// Polls `cond` until it holds or a generous hang guard runs out.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace core_test
