/*
 * Runs a produce request against a simulated peer and checks what first_produce_result yields,
 * once for a reply and once for a closed connection. The coroutine connects, sends and awaits the
 * first result; the test swaps the peer's handler between its two runs.
 */
#include <gtest/gtest.h>

#include "cluster_sim/sim_peer.hpp"
#include "fluvio/producer/batch.hpp"
#include "fluvio/transport/versioned_socket.hpp"
#include "platform/log_capture.hpp"
#include "testing/client_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace codec = fluvio::codec;
namespace transport = fluvio::transport;
using platform::log::CaptureSink;
using platform::log::Level;
using Outcome = std::shared_ptr<const transport::TResult<codec::ProduceResponse>>;

// Failures to connect or send are wrapped in the same Outcome as a produce result, so the caller
// has one shape to check. Each call opens its own connection.
asio::awaitable<Outcome> produce_first(std::string address) {
  transport::ConnectorConfig c;
  c.address = std::move(address);
  c.client_id = "fluvio";
  c.connector = std::make_unique<transport::TcpConnector>();
  c.socket_wait = std::chrono::seconds(20);
  auto connecting = transport::connect(std::move(c));
  auto n = co_await std::move(connecting);
  if (!n)
    co_return std::make_shared<const transport::TResult<codec::ProduceResponse>>(
        platform::unexpected(n.error()));
  auto config = n->config;
  auto mux = transport::new_multiplexer(std::move(n->socket), config->multiplexer_options());
  transport::RequestSocket s(std::move(n->versions), std::move(mux), std::move(config));
  codec::ProduceRequest req;
  req.timeout = platform::Duration{1, 500'000'000};
  auto sending = s.send_async(std::move(req));
  auto stream = co_await std::move(sending);
  if (!stream)
    co_return std::make_shared<const transport::TResult<codec::ProduceResponse>>(
        platform::unexpected(stream.error()));
  // The stream is moved in, while the request socket s stays in this coroutine's frame until the
  // await is done.
  auto first = fluvio::producer::first_produce_result(std::move(*stream));
  co_return co_await std::move(first);
}

TEST(FirstProduceResult, IsTheStreamsFirstResultOrSocketClosed) {
  auto log = CaptureSink::install();
  testbed::SimPeer sim;
  sim.on(0, [](const auto& c, const testbed::SimRequest& r) {
    codec::ProduceResponse resp;
    resp.throttle_time_ms = 7;
    c->reply_message(r, resp);
  });
  testbed::ClientRuntime rt;
  auto ok = rt.run(produce_first(sim.address()));
  // The first dereference reaches the result inside the shared pointer, so this asserts success
  // and not merely a non-null pointer.
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->throttle_time_ms, 7);
  // Released before the result is handed over.
  EXPECT_TRUE(log->contains(Level::Debug, "multiplexer stream: 1 closed"));

  // Registering under the same key replaces the replying handler, so the second run's request is
  // met by a close with no response.
  sim.on(0, [](const auto& c, const testbed::SimRequest&) { c->close(); });
  auto closed = rt.run(produce_first(sim.address()));
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().kind(), transport::TransportError::Kind::SocketClosed);
}

}  // namespace
