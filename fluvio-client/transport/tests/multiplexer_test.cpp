#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "mux_detail.hpp"
#include "mux_fixture.hpp"
#include "platform/log_capture.hpp"
#include "platform/spawn.hpp"

namespace transport_test {
namespace {

using platform::IoKind;
using platform::log::CaptureSink;
using platform::log::Level;

constexpr std::uint16_t kEcho = 5;
constexpr std::uint16_t kSilent = 6;
constexpr std::uint16_t kStream = 1003;

class Multiplexer : public MuxFixture {
 protected:
  void SetUp() override {
    log = CaptureSink::install();
    sim.on(kEcho, [](const auto& c, const testbed::SimRequest& r) {
      c->reply(r.correlation_id, std::vector<std::uint8_t>(r.body.begin(), r.body.end()));
    });
  }
  std::shared_ptr<CaptureSink> log;
};

TEST_F(Multiplexer, IdsCountUpAcrossSerialAndStreamRequestsAndWrap) {
  auto m = connect();
  EXPECT_EQ(text_of(*rt.run(exchange(m, kEcho, "a"))), "a");
  auto s = rt.run(open_stream(m, kStream, 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(rt.run(exchange(m, kEcho, "b"))->size(), 1u);
  std::vector<std::int32_t> ids;
  ids.reserve(3);
  for (int i = 0; i < 3; ++i) ids.push_back(sim.next_request(5s)->correlation_id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3}));

  m->set_next_correlation_id(2147483647);
  EXPECT_EQ(m->next_correlation_id(), 2147483647);
  EXPECT_EQ(m->next_correlation_id(), -2147483648);
  EXPECT_EQ(m->display(), "MultiplexerSocket " + std::to_string(m->fd()));
  EXPECT_EQ(m->dispatcher_display(), "MultiplexDisp(" + std::to_string(m->fd()) + ")");
}

TEST_F(Multiplexer, OutOfOrderRepliesReachTheirOwnExchanges) {
  std::mutex mu;
  std::vector<testbed::SimRequest> held;
  sim.on(kSilent, [&](const auto& c, const testbed::SimRequest& r) {
    std::lock_guard l(mu);
    held.push_back(r);
    if (held.size() == 3) {
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        c->reply(it->correlation_id, std::vector<std::uint8_t>(it->body.begin(), it->body.end()));
    }
  });
  auto m = connect();
  auto a = rt.start(exchange(m, kSilent, "first"));
  auto b = rt.start(exchange(m, kSilent, "second"));
  auto c = rt.start(exchange(m, kSilent, "third"));
  EXPECT_EQ(text_of(**a.get()), "first");
  EXPECT_EQ(text_of(**b.get()), "second");
  EXPECT_EQ(text_of(**c.get()), "third");
  EXPECT_EQ(m->waiter_count(), 0u);
  EXPECT_FALSE(m->is_stale());
}

// Runs `ioc` on this thread until it stops or `limit` has passed (a hang
// guard); an exception out of a handler leaves through here.
void run_for_at_most(asio::io_context& ioc, std::chrono::seconds limit) {
  asio::steady_timer guard(ioc, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) ioc.stop();
  });
  ioc.restart();
  ioc.run();
}

// A reply resumes its caller on the dispatcher's thread, here the one thread
// of the context. What escapes the caller's completion leaves through the
// context's run(), as it does from any handler, and the connection serves
// on: nothing of it reaches the dispatcher.
TEST_F(Multiplexer, WhatEscapesAWokenCallerLeavesThroughRunAndTheConnectionServesOn) {
  asio::io_context ioc{1};
  auto fs = std::make_shared<std::optional<TResult<FramedSocket>>>();
  asio::co_spawn(ioc, platform::as_optional(connect_raw(sim.address())),
                 [fs, &ioc](const std::exception_ptr&, std::optional<TResult<FramedSocket>> r) {
                   *fs = std::move(r);
                   ioc.stop();
                 });
  run_for_at_most(ioc, 10s);
  ASSERT_TRUE(*fs && **fs);
  auto m = new_multiplexer(std::move(***fs), {std::chrono::seconds(20)});

  asio::co_spawn(ioc, platform::as_optional(exchange(m, kEcho, "first")),
                 [](const std::exception_ptr&, const std::optional<TResult<Bytes>>&) {
                   throw std::runtime_error("the caller's own");
                 });
  EXPECT_THROW(run_for_at_most(ioc, 10s), std::runtime_error);

  std::string second = "none";
  asio::co_spawn(ioc, platform::as_optional(exchange(m, kEcho, "second")),
                 [&](const std::exception_ptr&, const std::optional<TResult<Bytes>>& r) {
                   second = r && *r ? text_of(**r) : "failed";
                   ioc.stop();
                 });
  run_for_at_most(ioc, 10s);
  EXPECT_EQ(second, "second");
  EXPECT_TRUE(log->messages(Level::Error).empty());
  m.reset();
}

TEST_F(Multiplexer, UnknownIdsAndShortFramesAreDroppedAndTheNextReplyArrives) {
  sim.on(kSilent, [](const auto& c, const testbed::SimRequest& r) {
    c->reply(9999, bytes_of("stray"));
    c->send_frame({0, 0, 1});
    c->reply(r.correlation_id, bytes_of("mine"));
  });
  auto m = connect();
  EXPECT_EQ(text_of(*rt.run(exchange(m, kSilent, ""))), "mine");
  EXPECT_TRUE(log->contains(Level::Error, "error decoding response, can't read i32"));
  EXPECT_TRUE(log->contains(Level::Debug, "no socket receiver found, abandoning sending"));
}

TEST_F(Multiplexer, TimeOutHasItsTextAndMakesTheSocketStale) {
  auto m = connect({std::chrono::milliseconds(1000)});
  auto r = rt.run(exchange(m, 1005, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().display(),
            "Socket io Timed out: 1 secs waiting for response. API_KEY=1005, CorrelationId=1");
  EXPECT_TRUE(m->is_stale());
  EXPECT_EQ(m->waiter_count(), 0u);
  // The late reply finds no entry.
  conn->reply(1, bytes_of("late"));
  EXPECT_TRUE(eventually(
      [&] { return log->contains(Level::Debug, "no socket receiver found, abandoning sending"); }));
}

// The connection's one timer serves every exchange: each times out a whole
// wait after its own frame went out, also when an earlier exchange's reply
// left the timer armed for an earlier time, and the next time-out is armed
// after each one.
TEST_F(Multiplexer, EachExchangeTimesOutAWholeWaitAfterItsOwnWrite) {
  using Clock = std::chrono::steady_clock;
  auto m = connect({std::chrono::milliseconds(1000)});
  EXPECT_EQ(text_of(*rt.run(exchange(m, kEcho, "answered"))), "answered");
  std::this_thread::sleep_for(400ms);
  const auto b_start = Clock::now();
  auto b = rt.start(exchange(m, kSilent, ""));
  std::this_thread::sleep_for(300ms);
  const auto c_start = Clock::now();
  auto c = rt.start(exchange(m, kSilent, ""));
  auto rb = b.get();
  const auto b_end = Clock::now();
  auto rc = c.get();
  const auto c_end = Clock::now();
  ASSERT_TRUE(rb && rc);
  ASSERT_FALSE(*rb);
  ASSERT_FALSE(*rc);
  EXPECT_EQ(rb->error().display(),
            "Socket io Timed out: 1 secs waiting for response. API_KEY=6, CorrelationId=2");
  EXPECT_EQ(rc->error().display(),
            "Socket io Timed out: 1 secs waiting for response. API_KEY=6, CorrelationId=3");
  EXPECT_GE(b_end - b_start, 1000ms);
  EXPECT_GE(c_end - c_start, 1000ms);
  EXPECT_EQ(m->waiter_count(), 0u);
}

// A frame larger than the socket takes at once goes out whole, and so do
// the frames queued beside it: the peer reads each under its own id.
TEST_F(Multiplexer, AFrameTooLargeForTheSocketGoesOutWholeAndSoDoesTheNext) {
  auto m = connect();
  const std::string big(8 << 20, 'b');
  auto large = rt.start(exchange(m, kEcho, big));
  auto small = rt.start(exchange(m, kEcho, "small"));
  auto rl = large.get();
  auto rs = small.get();
  ASSERT_TRUE(rl && rs);
  ASSERT_TRUE(*rl);
  EXPECT_TRUE(text_of(**rl) == big);
  EXPECT_EQ(text_of(**rs), "small");
  auto first = sim.next_request(5s);
  auto second = sim.next_request(5s);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->correlation_id, second->correlation_id);
  EXPECT_EQ(std::min(first->body.size(), second->body.size()), 5u);
  EXPECT_EQ(std::max(first->body.size(), second->body.size()), big.size());
}

asio::awaitable<int> abandon(std::shared_ptr<MultiplexerSocket> m) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
  auto op = exchange(m, kSilent, "");
  auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
  co_return int(r.index());
}

TEST_F(Multiplexer, AbandonedExchangeLeavesNoEntryAndNoStaleness) {
  auto m = connect();
  EXPECT_EQ(rt.run(abandon(m)), 1);
  EXPECT_EQ(m->waiter_count(), 0u);
  EXPECT_FALSE(m->is_stale());
}

TEST_F(Multiplexer, PeerCloseFailsWaitersAtOnceAndEndsStreamsOnlyOnRelease) {
  auto m = connect();
  auto waiting = rt.start(exchange(m, kSilent, ""));
  std::vector<RawStream> streams;
  streams.reserve(3);
  for (int i = 0; i < 3; ++i) streams.push_back(std::move(*rt.run(open_stream(m, kStream, 10))));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sim.next_request(5s));
  conn->reply(streams[0].correlation_id(), bytes_of("s0"));
  conn->reply(streams[2].correlation_id(), bytes_of("s2a"));
  conn->reply(streams[2].correlation_id(), bytes_of("s2b"));
  conn->close();

  auto r = waiting.get();
  ASSERT_FALSE(**&r);
  EXPECT_EQ((*r).error().display(), "Socket io connection is closed");
  EXPECT_EQ((*r).error().source()->kind, IoKind::UnexpectedEof);
  EXPECT_TRUE(m->is_stale());
  EXPECT_TRUE(log->contains(Level::Info, "inner stream has terminated "));
  // Logged once every waiter has been told.
  EXPECT_TRUE(eventually([&] { return log->contains(Level::Info, "multiplexer closed"); }));

  auto read = [](RawStream* s, int n) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(co_await next_text(s));
    co_return out;
  };
  EXPECT_EQ(rt.run(read(&streams[0], 2)), (std::vector<std::string>{"s0", "closed"}));
  EXPECT_EQ(rt.run(read(&streams[1], 1)), (std::vector<std::string>{"closed"}));
  EXPECT_EQ(rt.run(read(&streams[2], 3)), (std::vector<std::string>{"s2a", "s2b", "closed"}));

  // After the marker a stream yields nothing until the socket is released.
  auto pending = rt.start(next_text(&streams[1]));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // A stream opened now would never hear of anything: it fails at once.
  auto late = rt.run(open_stream(m, kStream, 10));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), TransportError::Kind::SocketClosed);
  m.reset();
  EXPECT_EQ(*pending.get(), "end");
}

TEST_F(Multiplexer, CloseMarkerDoesNotWaitForRoomInAFullStream) {
  auto m = connect();
  auto s = std::move(*rt.run(open_stream(m, kStream, 1)));
  ASSERT_TRUE(sim.next_request(5s));
  conn->reply(s.correlation_id(), bytes_of("s1"));  // fills the queue; nobody reads it
  auto waiting = rt.start(exchange(m, kSilent, ""));
  ASSERT_TRUE(sim.next_request(5s));
  conn->close();
  // The serial waiter hears of the close although the full stream is unread.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ((*waiting.get()).error().display(), "Socket io connection is closed");
  EXPECT_EQ(rt.run(next_text(&s)), "s1");
  EXPECT_EQ(rt.run(next_text(&s)), "closed");
}

TEST_F(Multiplexer, UnderAReadBudgetAFrameIsReadOnceItFitsAndItsChargeGoesWithIt) {
  auto budget = std::make_shared<FetchBudget>(100);
  MultiplexerOptions o;
  o.socket_wait = 20s;
  o.read_budget = budget;
  auto m = connect(o);
  auto s = std::move(*rt.run(open_stream(m, kStream, 4)));
  ASSERT_TRUE(sim.next_request(5s));
  // Each body of 60 bytes comes in a frame of 64 (the correlation id).
  conn->reply(s.correlation_id(), std::vector<std::uint8_t>(60, 'a'));
  conn->reply(s.correlation_id(), std::vector<std::uint8_t>(60, 'b'));
  ASSERT_TRUE(eventually([&] { return budget->charged() == 64 && budget->waiting() == 1; }));
  // The second does not fit beside the first and stays in the socket, and
  // with it an echo behind it: the connection waits.
  auto echo = rt.start(exchange(m, kEcho, "e"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(echo.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(budget->charged(), 64u);

  // The reader takes the first response with its charge; once it gives the
  // charge back, the second is read, then the echo, whose charge goes back
  // as it is handed over.
  EXPECT_EQ(rt.run(next_text(&s)), std::string(60, 'a'));
  auto charge = s.take_charge();
  ASSERT_TRUE(charge);
  EXPECT_EQ(charge->bytes(), 64u);
  EXPECT_EQ(s.last_body_size(), 60u);
  charge.reset();
  ASSERT_EQ(echo.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text_of(**echo.get()), "e");
  EXPECT_TRUE(eventually([&] { return budget->charged() == 64; }));

  // A released stream gives back what waits in its queue.
  { auto released = std::move(s); }
  EXPECT_EQ(budget->charged(), 0u);

  // A frame larger than the whole budget is read when nothing else is
  // charged; a frame behind it waits until the socket goes, and then the
  // dispatcher ends without it.
  auto big = std::move(*rt.run(open_stream(m, kStream, 4)));
  ASSERT_TRUE(sim.next_request(5s));
  conn->reply(big.correlation_id(), std::vector<std::uint8_t>(196, 'c'));
  conn->reply(big.correlation_id(), std::vector<std::uint8_t>(10, 'd'));
  ASSERT_TRUE(eventually([&] { return budget->charged() == 200 && budget->waiting() == 1; }));
  EXPECT_EQ(rt.run(next_text(&big)), std::string(196, 'c'));
  m.reset();
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 0; }));
  EXPECT_EQ(rt.run(next_text(&big)), "end");
  { auto released = std::move(big); }
  EXPECT_EQ(budget->charged(), 0u);
}

TEST_F(Multiplexer, AfterAWriteErrorEveryWriteFailsWithIt) {
  auto m = connect({std::chrono::milliseconds(100)});
  conn->close();
  ASSERT_TRUE(eventually([&] { return m->is_stale(); }));
  // Writes into a connection the peer has closed fail once its reset is
  // back; from then on the same error, without touching the wire.
  std::optional<TransportError> first;
  for (int i = 0; i < 50 && !first; ++i) {
    auto r = rt.run(exchange(m, kSilent, "x"));
    if (!r && r.error().source()->kind != IoKind::TimedOut) first = r.error();
  }
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) {
    auto r = rt.run(exchange(m, kSilent, "y"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *first);
  }
}

TEST_F(Multiplexer, AFailedWriteMakesTheSocketStaleAtOnce) {
  auto m = connect();
  // The write side fails while the read side stays open (the peer keeps
  // its side up), so only the failed write can tell that the connection
  // cannot carry another request.
  ASSERT_EQ(::shutdown(m->fd(), SHUT_WR), 0);
  auto r = rt.run(exchange(m, kSilent, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->kind, IoKind::BrokenPipe);
  EXPECT_TRUE(m->is_stale());
  EXPECT_FALSE(log->contains(Level::Info, "multiplexer closed"));
}

TEST_F(Multiplexer, ReleaseWhileIdleTerminatesWithoutStaleness) {
  auto m = connect();
  auto s = std::move(*rt.run(open_stream(m, kStream, 10)));
  ASSERT_TRUE(sim.next_request(5s));
  conn->reply(s.correlation_id(), bytes_of("queued"));
  EXPECT_EQ(rt.run(next_text(&s)), "queued");
  conn->reply(s.correlation_id(), bytes_of("queued2"));
  ASSERT_TRUE(eventually([&] { return log->count(Level::Debug, "received frame") == 2; }));
  m.reset();
  EXPECT_TRUE(eventually([&] { return log->contains(Level::Info, "multiplexer terminated"); }));
  // With the last handle gone the stale flag cannot be read any more; the
  // close path, the one that sets it, did not run.
  EXPECT_FALSE(log->contains(Level::Info, "multiplexer closed"));
  // What was queued, then the end; no close marker on this path.
  std::vector<std::string> rest;
  for (int i = 0; i < 3; ++i) {
    rest.push_back(rt.run(next_text(&s)));
    if (rest.back() == "end") break;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"queued2", "end"}));
  // The dispatcher let go of the connection.
  EXPECT_TRUE(eventually([&] { return sim.open_connections().empty(); }));
}

// The peer announces a 1 GiB frame and keeps sending it. The last release
// must end the dispatcher although every read brings more of the frame.
// Writes chunks of one endless frame body for as long as the client reads.
struct Feeder : std::enable_shared_from_this<Feeder> {
  std::shared_ptr<testbed::SimConnection> conn;
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(std::size_t{64} * 1024, 0xAB);
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stop{false};
  void feed() {
    if (stop || conn->is_closed()) return;
    sent += chunk.size();
    conn->write_raw(chunk);
    conn->when_drained([self = shared_from_this()] { self->feed(); });
  }
};

TEST_F(Multiplexer, ReleaseWhileAHugeFrameArrivesEndsTheDispatcherAtOnce) {
  auto m = connect();
  auto feeder = std::make_shared<Feeder>();
  feeder->conn = conn;
  conn->write_raw({0x40, 0x00, 0x00, 0x00, 0, 0, 0, 1});  // 1 GiB announced
  sim.post([feeder] { feeder->feed(); });
  ASSERT_TRUE(eventually([&] { return feeder->sent.load() > std::size_t{8} * 1024 * 1024; }));
  m.reset();
  EXPECT_TRUE(eventually([&] { return log->contains(Level::Info, "multiplexer terminated"); }));
  EXPECT_TRUE(eventually([&] { return sim.open_connections().empty(); }));
  feeder->stop = true;
  EXPECT_LT(feeder->sent.load(), std::size_t(1) << 30);  // the frame never completed
}

TEST_F(Multiplexer, FullStreamHoldsUpTheConnectionUntilReadOrReleased) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "read");
    auto m = connect();
    auto s = std::make_unique<RawStream>(std::move(*rt.run(open_stream(m, kStream, 10))));
    auto req = sim.next_request(5s);
    ASSERT_TRUE(req);
    for (int i = 0; i < 11; ++i)
      conn->reply(s->correlation_id(), bytes_of("f" + std::to_string(i)));
    auto serial = rt.start(exchange(m, kSilent, ""));
    auto sreq = sim.next_request(5s);
    ASSERT_TRUE(sreq);
    conn->reply(sreq->correlation_id, bytes_of("serial"));
    // The dispatcher is stuck behind the 11th fetch frame.
    EXPECT_EQ(serial.wait_for(300ms), std::future_status::timeout);
    if (release)
      s.reset();
    else
      EXPECT_EQ(rt.run(next_text(s.get())), "f0");
    ASSERT_EQ(serial.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(**serial.get()), "serial");
  }
}

asio::awaitable<std::string> two_in_a_row(std::shared_ptr<MultiplexerSocket> m) {
  auto first = co_await exchange(m, kSilent, "first");
  if (!first) co_return "failed";
  auto second = co_await exchange(m, kSilent, "second");
  co_return second ? text_of(*second) : "failed";
}

// A reply wakes its caller before the dispatcher reads on, and what that
// caller sends next goes out before the dispatcher waits for anything: here
// for room in a full stream nobody reads yet, the reply and the stream's
// frames having come in one read.
TEST_F(Multiplexer, ARequestMadeOnAReplyGoesOutWhileTheDispatcherWaitsForRoom) {
  auto m = connect();
  auto s = std::make_unique<RawStream>(std::move(*rt.run(open_stream(m, kStream, 1))));
  ASSERT_TRUE(sim.next_request(5s));
  auto caller = rt.start(two_in_a_row(m));
  auto first = sim.next_request(5s);
  ASSERT_TRUE(first);
  std::vector<std::uint8_t> burst;
  for (const auto& [id, text] :
       {std::pair{first->correlation_id, "one"}, std::pair{s->correlation_id(), "f0"},
        std::pair{s->correlation_id(), "f1"}}) {
    auto f = testbed::response_frame(id, bytes_of(text));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  conn->write_raw(std::move(burst));
  // The dispatcher waits behind f1 meanwhile.
  auto second = sim.next_request(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second->body.begin(), second->body.end()), "second");
  conn->reply(second->correlation_id, bytes_of("two"));
  EXPECT_EQ(rt.run(next_text(s.get())), "f0");
  ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*caller.get(), "two");
}

TEST_F(Multiplexer, ReleaseWhileTheDispatcherWaitsForRoomStillEndsIt) {
  auto m = connect();
  auto s = std::move(*rt.run(open_stream(m, kStream, 1)));
  ASSERT_TRUE(sim.next_request(5s));
  conn->reply(s.correlation_id(), bytes_of("one"));
  conn->reply(s.correlation_id(), bytes_of("two"));  // the dispatcher waits for room
  ASSERT_TRUE(eventually([&] { return log->count(Level::Debug, "received frame") == 2; }));
  m.reset();
  EXPECT_TRUE(eventually([&] { return log->contains(Level::Info, "multiplexer terminated"); }));
  EXPECT_EQ(rt.run(next_text(&s)), "one");
  EXPECT_EQ(rt.run(next_text(&s)), "end");
}

TEST_F(Multiplexer, ReleasedStreamDropsLaterResponsesAndIsPurged) {
  auto m = connect();
  auto first = std::make_unique<RawStream>(std::move(*rt.run(open_stream(m, kStream, 10))));
  const auto id = first->correlation_id();
  first.reset();
  EXPECT_TRUE(log->contains(Level::Debug, fmt::format("multiplexer stream: {} closed", id)));
  conn->reply(id, bytes_of("late"));
  EXPECT_TRUE(eventually(
      [&] { return log->contains(Level::Debug, "attempt to send data to closed socket"); }));
  EXPECT_EQ(m->waiter_count(), 1u);
  auto second = rt.run(open_stream(m, kStream, 10));
  ASSERT_TRUE(second);
  EXPECT_EQ(m->waiter_count(), 1u);  // the first one's entry is gone
}

}  // namespace
}  // namespace transport_test
