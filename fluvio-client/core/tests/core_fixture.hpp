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
#include "testing/client_runtime.hpp"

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

// The client's own io_context on its own threads, as in the daemon; the
// tasks still running end by themselves (watchers end once their connection
// has gone) before the context goes.
class ClientRuntime : public ::testbed::ClientRuntime {
 public:
  explicit ClientRuntime(int threads = 2) : ::testbed::ClientRuntime(threads, WindDown::Graceful) {}
};

// Runs a store operation to its end from the test's own thread, on a context
// of its own that this thread drives (it suspends only while another thread
// holds the cache's lock).
template <class T>
T now(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = ::testbed::spawn_future(io, std::move(op));
  io.run();
  return ::testbed::take<T>(f);
}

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

using ::testbed::eventually;

}  // namespace core_test
