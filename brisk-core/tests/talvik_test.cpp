// The energy-server loop with a real client against the simulated energy
// server: commands, polls, notifications, closed queues and cancellation.
#include "brisk_core/talvik.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "platform/log_capture.hpp"
#include "platform/runtime.hpp"
#include "testing/energy_sim.hpp"
#include "testing/run_to_end.hpp"
#include "testing/runtime_fixture.hpp"

using namespace brisk_bridge;
using namespace brisk_core;
using corvale_hems_rpc::RpcRequest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;
using platform::log::Level;
using Sim = testbed::EnergySim;

namespace {

// Runs talvik_loop on the runtime with a client connected to the simulator. The test holds the far
// ends of the loop's two queues: it puts requests in through one and takes published events out of
// the other.
struct TalvikLoop : testbed::RuntimeFixture {
  Sim sim;
  std::optional<TalvikRequestSender> requests;
  std::optional<FluvioOutboxReceiver> outbox;
  // Becomes ready when the loop ends. Tests only wait on it and never call get(), so TearDown can
  // wait on it again.
  std::future<void> loop;
  // Read once in SetUp, so a derived fixture has to change it in its constructor. It is short so
  // that tests of unanswered calls finish quickly.
  std::chrono::milliseconds request_timeout = 300ms;

  void SetUp() override {
    // Must come first, since the steps below use the base fixture's runtime and token.
    RuntimeFixture::SetUp();
    corvale_hems_rpc::ClientTimings t;
    t.request_timeout = request_timeout;
    t.handshake_wait_unit = 1ms;
    // The connection is made before the loop starts, so the Hello is already among the simulator's
    // requests. That is why tests with one command expect two.
    auto client = testbed::run(rt, corvale_hems_rpc::connect_talvik(sim.address(), token, t));
    ASSERT_TRUE(client);
    auto [rtx, rrx] = make_talvik_requests();
    auto [otx, orx] = make_fluvio_outbox();
    requests = rtx;
    outbox = orx;
    loop = asio::co_spawn(
        rt.executor(),
        talvik_loop(std::move(client).value(), std::move(rrx), std::move(otx), token),
        asio::use_future);
  }
  void TearDown() override {
    // The token is what ends the loop, and the loop must be finished before the base fixture takes
    // the runtime down. In the cancellation tests this call is a repeat.
    token.cancel();
    EXPECT_EQ(loop.wait_for(20s), std::future_status::ready);
    RuntimeFixture::TearDown();
  }

  void command(std::string text) {
    // No slot is passed, so nobody is told when the command is taken.
    ASSERT_TRUE(requests->send_blocking(
        TalvikRequest{TalvikRequest::Fluvio{std::move(text), std::nullopt}}));
  }
  FluvioEvent next_event() {
    auto f = asio::co_spawn(rt.executor(), outbox->recv(), asio::use_future);
    // There is no event to return after a time-out, so the failure is recorded and the process
    // stops.
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no event";
      std::abort();
    }
    return std::move(*f.get());
  }
  // Polls the captured log for up to 4000 x 5 ms = 20 s and returns false if nothing matched. It
  // looks at every message captured so far, so a line from an earlier step of the same test also
  // counts.
  bool wait_logged(const std::string& prefix) {
    for (int i = 0; i < 4000; ++i) {
      for (const auto& m : logs->messages()) {
        if (m.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(TalvikLoop, CommandIsSentAsWrittenAndItsReplyPublished) {
  sim.reply_with("X.Y", "success", json{{"ok", true}});
  command(R"({"id":7,"method":"X.Y","params":{"b":1,"a":2},"jsonrpc":"2.0"})");
  auto e = next_event();
  const auto& m = std::get<FluvioEvent::TalvikMessage>(e.value).response;
  EXPECT_EQ(m.id, 7u);
  EXPECT_EQ(m.params, (json{{"ok", true}}));
  // Exactly these bytes follow the handshake's on the wire.
  const std::string raw = sim.raw(1);
  // The command is rebuilt rather than copied: params are sorted, the unknown "jsonrpc" member is
  // gone and a null token is added.
  const std::string sent = R"({"id":7,"method":"X.Y","params":{"a":2,"b":1},"token":null})";
  // Fatal, because the sizes are unsigned and the subtraction below would wrap around if less had
  // been received.
  ASSERT_GE(raw.size(), sent.size());
  EXPECT_EQ(raw.substr(raw.size() - sent.size()), sent);
  // The byte before the command is the closing brace of the handshake, so nothing separates the
  // two messages.
  EXPECT_EQ(raw.substr(0, raw.size() - sent.size()).back(), '}');
  EXPECT_TRUE(wait_logged("Received request: Fluvio(\"{\\\"id\\\":7,"));
}

// The command loop commits a record's offset only once the command was
// taken on to the energy server; one that never is leaves its slot unfilled.
TEST_F(TalvikLoop, ATakenCommandFillsItsSlot) {
  sim.reply_with("X.Y", "success", json{{"ok", true}});
  auto taken = platform::oneshot<CommandTaken>();
  ASSERT_TRUE(requests->send_blocking(
      TalvikRequest{TalvikRequest::Fluvio{R"({"id":3,"method":"X.Y"})", std::move(taken.first)}}));
  // The reply can only arrive after the command was written, so by now the slot must be filled and
  // can be checked without waiting.
  next_event();
  EXPECT_TRUE(taken.second.try_recv());
}

// A command counts as taken only once the client's writer has its text:
// while the energy server cannot be reached the slot stays unfilled, and a
// new connection's writer fills it. A text that does not parse is dropped
// for good and fills its slot at once.
TEST_F(TalvikLoop, ACommandIsTakenOnceTheWriterHasItsText) {
  auto unparsable = platform::oneshot<CommandTaken>();
  ASSERT_TRUE(requests->send_blocking(
      TalvikRequest{TalvikRequest::Fluvio{R"({"id":1})", std::move(unparsable.first)}}));
  ASSERT_TRUE(wait_logged("Error parsing Fluvio request: "));
  // The outer optional tells whether the slot is settled at all, the inner one whether it got a
  // value or its sender was dropped.
  auto dropped = unparsable.second.select_branch().try_take();
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(*dropped) << "a text that does not parse must count as taken";

  sim.stop_listening();
  // Wait until the client has noticed the loss. A command sent earlier could still be taken by the
  // old connection's writer.
  ASSERT_TRUE(wait_logged("Next connection attempt (number 1) in "));
  auto taken = platform::oneshot<CommandTaken>();
  ASSERT_TRUE(requests->send_blocking(
      TalvikRequest{TalvikRequest::Fluvio{R"({"id":4,"method":"X.Y"})", std::move(taken.first)}}));
  ASSERT_TRUE(wait_logged(R"(Received request: Fluvio("{\"id\":4)"));
  // Handed to the client, which has no writer to take it.
  EXPECT_FALSE(taken.second.select_branch().try_take())
      << "taken while no connection could write it";
  sim.start_listening();
  // The longer limit of 60 s leaves room for the client's own wait before it connects again.
  auto f = asio::co_spawn(rt.executor(), taken.second.recv(), asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The slot is filled when the writer has the text, which may be before the simulator has read
  // it, so the count needs its own wait.
  for (int i = 0; i < 4000 && sim.requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sim.requests().size(), 2u);  // the Hello and the command
}

TEST_F(TalvikLoop, RejectedCommandsSendNothing) {
  // In turn: empty, only blanks, no method, an array instead of an object, an escape inside the
  // method name, and two objects in one text. Each must give exactly one parse error, hence the
  // six below.
  for (const char* text : {"", "   ", R"({"id":1})", R"([1,"X.Y"])", R"({"method":"X\u002eY"})",
                           R"({"method":"X.Y"}{"method":"X.Y"})"}) {
    command(text);
  }
  // A good command after them shows that they have all been handled.
  command(R"({"method":"Energy.GetPowerBalance"})");
  auto e = next_event();
  EXPECT_EQ(std::get<FluvioEvent::TalvikMessage>(e.value).response.params,
            Sim::power_balance_params());
  std::size_t parse_errors = 0;
  for (const auto& r : logs->records()) {
    if (r.target == "brisk_core::talvik" && r.level == Level::Error &&
        r.message.rfind("Error parsing Fluvio request: ", 0) == 0) {
      ++parse_errors;
      EXPECT_NE(r.message.find(" at line "), std::string::npos) << r.message;
    }
  }
  EXPECT_EQ(parse_errors, 6u);
  EXPECT_EQ(sim.requests().size(), 2u);  // the Hello and the good command
}

TEST_F(TalvikLoop, FailedCommandPublishesNothing) {
  sim.no_reply("X.Silent");
  command(R"({"method":"X.Silent"})");
  // The simulator stays silent, so this line appears once the 300 ms time-out has passed; only
  // then does an empty outbox prove anything.
  EXPECT_TRUE(
      wait_logged("Error sending fluvio request to talvik: Writing/Reading with Tavlik Timeout"));
  EXPECT_EQ(outbox->len(), 0u);
}

TEST_F(TalvikLoop, PeriodicReplyGoesToItsSlot) {
  auto slot = make_periodic_reply_slot();
  ASSERT_TRUE(requests->send_blocking(TalvikRequest{TalvikRequest::PeriodicData{
      RpcRequest{std::nullopt, "Energy.GetPowerBalance", std::nullopt}, std::move(slot.first)}}));
  auto f = asio::co_spawn(rt.executor(), slot.second.recv(), asio::use_future);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto reply = f.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->talvik.params, Sim::power_balance_params());
  // A poll's reply goes to its slot alone and is not published as well.
  EXPECT_EQ(outbox->len(), 0u);
}

TEST_F(TalvikLoop, FailedPollDropsItsSlotAndGonePollIsLogged) {
  {
    sim.no_reply("Energy.GetPowerBalance");
    auto slot = make_periodic_reply_slot();
    ASSERT_TRUE(requests->send_blocking(TalvikRequest{TalvikRequest::PeriodicData{
        RpcRequest{std::nullopt, "Energy.GetPowerBalance", std::nullopt}, std::move(slot.first)}}));
    auto f = asio::co_spawn(rt.executor(), slot.second.recv(), asio::use_future);
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    // A failed poll drops the sender without a value, so the waiting side wakes with an empty
    // result instead of waiting on.
    EXPECT_FALSE(f.get());
    EXPECT_TRUE(logs->contains(
        Level::Error,
        "Error sending periodic data request to talvik: Writing/Reading with Tavlik Timeout"));
  }
  {
    // Replaces the silence set up above, because this half needs a reply that arrives and finds
    // nobody waiting.
    sim.reply_with("Energy.GetPowerBalance", "success", json{{"w", 5}});
    auto slot = make_periodic_reply_slot();
    { auto gone = std::move(slot.second); }  // the poll task no longer waits
    ASSERT_TRUE(requests->send_blocking(TalvikRequest{TalvikRequest::PeriodicData{
        RpcRequest{std::nullopt, "Energy.GetPowerBalance", std::nullopt}, std::move(slot.first)}}));
    EXPECT_TRUE(
        wait_logged("Error sending periodic data response from talvik to periodic data: "
                    "Talvik(TalvikResponse { "
                    "id: "));
  }
}

TEST_F(TalvikLoop, NotificationWaitsForTheCommandInFlight) {
  // The delay of 150 ms is long enough to send a notification meanwhile, yet within the 300 ms
  // time-out.
  sim.slow_reply("X.Slow", 150ms);
  command(R"({"method":"X.Slow"})");
  // The Hello and X.Slow make two, so the notification below is sent while the command is still
  // unanswered.
  ASSERT_TRUE(sim.wait_for_requests(2, 20s));
  sim.notify(json{{"id", 900000001}, {"notification", "Energy.Changed"}});
  auto first = next_event();
  auto second = next_event();
  // The simulator's reply carries the method name in its params, which identifies the first event
  // as the reply although the notification was sent before it.
  EXPECT_EQ(std::get<FluvioEvent::TalvikMessage>(first.value).response.params,
            (json{{"method", "X.Slow"}}));
  EXPECT_EQ(std::get<FluvioEvent::TalvikMessage>(second.value).response.notification,
            "Energy.Changed");
}

TEST_F(TalvikLoop, ClosedOutboxLogsEachReplyAndNotification) {
  { auto gone = std::move(outbox); }
  sim.notify(json{{"id", 900000002}, {"notification", "Energy.Changed"}});
  command(R"({"method":"Energy.GetPowerBalance"})");
  // wait_logged would stop at the first matching line, and two are needed: one for the
  // notification and one for the reply. So the lines are counted until both are there or 20 s have
  // passed.
  for (int i = 0; i < 4000; ++i) {
    std::size_t n = 0;
    for (const auto& m : logs->messages()) {
      // The comparison adds 1 for a matching message and 0 for another.
      n += m == "Error sending fluvio response from talvik to fluvio: channel closed";
    }
    if (n == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  std::size_t n = 0;
  for (const auto& m : logs->messages()) {
    n += m == "Error sending fluvio response from talvik to fluvio: channel closed";
  }
  // Counted afresh after the loop, so a time-out with fewer lines fails here.
  EXPECT_EQ(n, 2u);
}

TEST_F(TalvikLoop, CancellationWhileIdleEndsTheLoop) {
  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(
      logs->contains(Level::Info, "Cancellation token received in Talvik. Exiting fetch loop."));
}

// The client's reader ends on the token, so a call outstanding at
// cancellation can never be answered: the loop abandons it instead of
// waiting out its time-out.
struct TalvikLoopLongWait : TalvikLoop {
  // The constructor runs before SetUp reads the value. With 600 s against the 20 s wait in the
  // test, a loop that sat out the time-out would fail it.
  TalvikLoopLongWait() { request_timeout = 600s; }
};

TEST_F(TalvikLoopLongWait, CancellationDuringACallEndsTheLoopWithoutWaitingForTheReply) {
  sim.no_reply("Never.Answered");
  command(R"({"id":9,"method":"Never.Answered"})");
  // Cancelling before the command has reached the simulator would test an idle loop instead of an
  // outstanding call.
  ASSERT_TRUE(sim.wait_for_requests(2, 20s));  // the handshake, then the command
  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(
      logs->contains(Level::Info, "Cancellation token received in Talvik. Exiting fetch loop."));
  // The abandoned call leaves nothing in the outbox.
  EXPECT_FALSE(outbox->try_recv());
}

}  // namespace
