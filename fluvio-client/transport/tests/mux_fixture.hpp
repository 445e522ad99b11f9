// A multiplexed connection from a client runtime to a simulated peer, and
// request frames at the byte level.
#pragma once

#include <gtest/gtest.h>

#include "client_runtime.hpp"
#include "cluster_sim/sim_peer.hpp"
#include "fluvio/transport/multiplexer.hpp"

namespace transport_test {

using namespace fluvio::transport;
using namespace std::chrono_literals;

// The body is passed on as a view of the string's own bytes, so no copy is made at this point.
// Everything but the key, the id and the body is the same for each frame.
inline std::vector<std::uint8_t> request_frame(std::uint16_t api_key, std::int32_t id,
                                               const std::string& body) {
  return testbed::request_frame(
      api_key, 0, id, "test",
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string text_of(const Bytes& b) { return std::string(b.data(), b.data() + b.size()); }

// The id is drawn first because it goes both into the frame and to the multiplexer, which pairs
// the reply with its waiter by it. The socket and the body are taken by value, so the coroutine
// frame keeps them alive while it is suspended.
inline asio::awaitable<TResult<Bytes>> exchange(std::shared_ptr<MultiplexerSocket> m,
                                                std::uint16_t key, std::string body) {
  const auto id = m->next_correlation_id();
  auto op = m->exchange(key, id, request_frame(key, id, body));
  co_return co_await std::move(op);
}

inline asio::awaitable<TResult<RawStream>> open_stream(std::shared_ptr<MultiplexerSocket> m,
                                                       std::uint16_t key, std::size_t qlen) {
  const auto id = m->next_correlation_id();
  auto op = m->open_stream(key, id, qlen, request_frame(key, id, "stream"));
  co_return co_await std::move(op);
}

// Next item of a stream as text: the body, "closed" for the close marker,
// "end" for the end.
inline asio::awaitable<std::string> next_text(RawStream* s) {
  // The stream is only borrowed, so it must stay alive and in place until this coroutine has
  // finished.
  auto item = co_await s->next();
  switch (item.kind) {
    case StreamItem::Kind::End: co_return "end";
    case StreamItem::Kind::Closed: co_return "closed";
    case StreamItem::Kind::Body: break;
    case StreamItem::Kind::Empty: co_return "empty";
  }
  co_return text_of(item.body);
}

inline asio::awaitable<TResult<FramedSocket>> connect_raw(std::string addr) {
  TcpConnector c;
  auto op = connect_with_connector(std::move(addr), c);
  co_return co_await std::move(op);
}

// Members are destroyed in reverse order, so the runtime goes before the simulated peer that its
// tasks talk to.
struct MuxFixture : ::testing::Test {
  std::shared_ptr<MultiplexerSocket> connect(MultiplexerOptions o = {std::chrono::seconds(20)}) {
    auto fs = rt.run(connect_raw(sim.address()));
    EXPECT_TRUE(fs);
    // The counter is the index of the connection just made, so calls must follow one another.
    // `conn` keeps only the latest.
    conn = sim.connection(connects++, 10s);
    return new_multiplexer(std::move(*fs), std::move(o));
  }
  testbed::SimPeer sim;
  ClientRuntime rt{2};
  std::shared_ptr<testbed::SimConnection> conn;
  std::size_t connects = 0;
};

// The predicate runs repeatedly, so it must tolerate that. The last call after the deadline
// catches a condition met during the final sleep.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

}  // namespace transport_test
