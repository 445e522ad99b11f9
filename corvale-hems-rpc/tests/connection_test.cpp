// The connection task against hand-made peers on real loopback TCP: a peer
// that stops reading while a large request is being written, and the
// reconnect back-off around a successful connect.
#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client_fixture.hpp"

using namespace rpc_test;
using asio::ip::tcp;

namespace {

// A listening socket whose accepted connections have a small receive buffer,
// so that a peer that does not read stops the client's writes quickly.
struct StubbornPeer {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  StubbornPeer() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    acceptor.bind(ep);
    acceptor.listen();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  // Accepts one connection, giving up after `limit`.
  std::optional<tcp::socket> accept(std::chrono::seconds limit = 30s) {
    acceptor.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      tcp::socket s = acceptor.accept(ec);
      if (!ec) {
        s.non_blocking(false);
        return s;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
};

}  // namespace

// The peer takes a few bytes of a request far larger than the socket buffers,
// stops reading and half-closes. The reader sees the end of the stream while
// the writer is inside a write that can never finish: the connection must
// still end, back off and connect again, and the next request must start the
// new connection's stream cleanly.
TEST_F(ClientFixture, PeerThatStopsReadingAndHalfClosesIsReconnected) {
  StubbornPeer peer;
  auto out = platform::bounded_queue<OutgoingText>(kClientQueueCapacity);
  auto forward = platform::bounded_queue<ParseResults>(kClientQueueCapacity);
  const std::string big = "{\"huge\":\"" + std::string(32u << 20, 'x') + "\"}";
  const std::string next = R"({"id":2,"method":"After","params":null,"token":null})";
  ASSERT_TRUE(out.first.try_send(big));
  ASSERT_TRUE(out.first.try_send(next));
  asio::co_spawn(rt.executor(),
                 connection_task(peer.address(), platform::ReconnectBackoff{{0, 1'000'000}, 2},
                                 token, out.second, forward.first, 0),
                 asio::detached);

  auto first = peer.accept();
  ASSERT_TRUE(first);
  char some[1024];
  boost::system::error_code ec;
  asio::read(*first, asio::buffer(some), ec);  // the writer is inside the big write now
  ASSERT_FALSE(ec) << ec.message();
  first->shutdown(tcp::socket::shutdown_send);  // and the socket stays open, unread

  auto second = peer.accept();
  ASSERT_TRUE(second) << "no reconnect while the first peer keeps its socket";
  std::string got(next.size(), '\0');
  asio::read(*second, asio::buffer(got), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, next);
  EXPECT_TRUE(wait_logged("Error reading from the stream: "));
  EXPECT_TRUE(logged(Level::Error, "Error in connection tasks: tcp client failed"));
  EXPECT_TRUE(logged(Level::Error, "Error in connection tasks: Connection tasks failed"));
  EXPECT_EQ(count_logged("Next connection attempt (number 1) in "), 1u);
  // The interrupted write is the connection's end, not a write error of its own.
  EXPECT_EQ(count_logged("Error writing to the stream: "), 0u);
}

namespace {
// The seconds of the n-th reconnect warning, once it is logged.
std::optional<double> reconnect_wait(const ClientFixture& f, int n) {
  const std::string prefix = "Next connection attempt (number " + std::to_string(n) + ") in ";
  if (!f.wait_logged(prefix)) return std::nullopt;
  for (const auto& m : f.logs->messages()) {
    if (m.rfind(prefix, 0) == 0) return std::stod(m.substr(prefix.size()));
  }
  return std::nullopt;
}
}  // namespace

// The delay starts again from its first value after every successful connect,
// so a connection that worked is retried after the shortest wait, however
// many failures came before it.
TEST_F(ClientFixture, BackoffStartsAgainAfterASuccessfulConnect) {
  testbed::EnergySim sim;
  sim.stop_listening();
  auto t = fast_timings();
  t.reconnect_start = platform::Duration{0, 400'000'000};  // waits 0.8 to 1.3 s, then 1.6 s or more
  auto client = spawn_future(rt, connect_talvik(sim.address(), token, t));
  auto first = reconnect_wait(*this, 1);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 0.8);
  EXPECT_LE(*first, 1.3);
  sim.start_listening();
  ASSERT_EQ(client.wait_for(30s), std::future_status::ready);
  auto c = std::move(*client.get());
  ASSERT_TRUE(c) << c.error().debug();
  sim.drop_connections();
  auto after = reconnect_wait(*this, 2);
  ASSERT_TRUE(after);
  EXPECT_GE(*after, 0.8);
  EXPECT_LE(*after, 1.3) << "the delay went on growing from before the connect";
}
