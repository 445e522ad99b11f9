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
#include "fluvio/consumer/settings.hpp"
#include "fluvio/transport/versioned_socket.hpp"
#include "platform/log_capture.hpp"
#include "testing/client_runtime.hpp"

namespace consumer_test {

namespace asio = boost::asio;
// The names the consumer tests share.
using namespace fluvio::consumer;
using namespace std::chrono_literals;
namespace codec = fluvio::codec;
namespace transport = fluvio::transport;
using platform::log::CaptureSink;
using platform::log::Level;

class TestRuntime : public ::testbed::ClientRuntime {
 public:
  explicit TestRuntime(int threads = 2) : ::testbed::ClientRuntime(threads, WindDown::Graceful) {}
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

using ::testbed::eventually;

}  // namespace consumer_test
