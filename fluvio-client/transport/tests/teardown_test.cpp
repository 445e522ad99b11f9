// The owner of a multiplexer may tear its client context down in any order:
// the context destroyed while tasks still hold streams and sockets (their
// frames release them during the teardown), or the handles released only
// after the context is gone. Neither may touch what the context took with it.
#include <gtest/gtest.h>

#include <memory>

#include "mux_fixture.hpp"

namespace transport_test {
namespace {

constexpr std::uint16_t kSilent = 6;
constexpr std::uint16_t kStream = 1003;

// Holds the socket and a stream, and waits on the stream for ever.
asio::awaitable<std::string> hold_and_read(std::shared_ptr<MultiplexerSocket>, RawStream s) {
  auto item = co_await s.next();
  co_return item.kind == StreamItem::Kind::End ? "end" : "item";
}

// Holds the socket and a stream while its exchange waits for a reply that
// never comes.
asio::awaitable<bool> hold_and_exchange(std::shared_ptr<MultiplexerSocket> m, RawStream) {
  auto r = co_await exchange(m, kSilent, "");
  co_return bool(r);
}

struct Teardown : ::testing::Test {
  testbed::SimPeer sim;
  std::unique_ptr<ClientRuntime> rt = std::make_unique<ClientRuntime>(2);
  std::size_t connects = 0;

  std::shared_ptr<MultiplexerSocket> connect() {
    auto fs = rt->run(connect_raw(sim.address()));
    EXPECT_TRUE(fs);
    conn = sim.connection(connects++, 10s);
    return new_multiplexer(std::move(*fs), {std::chrono::seconds(600)});
  }
  RawStream open(const std::shared_ptr<MultiplexerSocket>& m) {
    auto s = rt->run(open_stream(m, kStream, 1));
    EXPECT_TRUE(s);
    EXPECT_TRUE(sim.next_request(5s));
    return std::move(*s);
  }
  std::shared_ptr<testbed::SimConnection> conn;
};

TEST_F(Teardown, TasksReleaseSocketAndStreamsWhileTheContextIsDestroyed) {
  auto m = connect();
  auto full = open(m);
  auto idle = open(m);
  // The first reply fills the queue; the second holds the dispatcher up.
  for (int i = 0; i < 2; ++i) conn->reply(full.correlation_id(), bytes_of("x"));
  auto reading = rt->start(hold_and_read(m, std::move(idle)));
  auto exchanging = rt->start(hold_and_exchange(m, std::move(full)));
  ASSERT_TRUE(sim.next_request(5s));
  m.reset();  // only the tasks hold the socket now
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  rt.reset();  // stop, join, destroy the context: the tasks' frames go with it
  EXPECT_THROW(reading.get(), std::future_error);
  EXPECT_THROW(exchanging.get(), std::future_error);
}

TEST_F(Teardown, HandlesReleasedAfterTheContextIsGone) {
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order == 0 ? "streams first" : "socket first");
    rt = std::make_unique<ClientRuntime>(2);
    auto m = connect();
    auto full = open(m);
    auto idle = open(m);
    for (int i = 0; i < 2; ++i) conn->reply(full.correlation_id(), bytes_of("x"));
    auto reading = rt->start(next_text(&idle));
    rt.reset();
    EXPECT_THROW(reading.get(), std::future_error);
    if (order == 0) {
      { auto gone = std::move(full); }
      { auto gone = std::move(idle); }
      m.reset();
    } else {
      m.reset();
      { auto gone = std::move(idle); }
      { auto gone = std::move(full); }
    }
  }
}

}  // namespace
}  // namespace transport_test
