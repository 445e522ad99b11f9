// The periodic poll: its schedule, independent polls and failure lines.
#include "brisk_core/periodic_data.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "brisk_core/talvik.hpp"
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
using platform::log::Level;

namespace {

struct Periodic : testbed::RuntimeFixture {
  // Takes `n` items from the request queue without answering them.
  std::vector<TalvikRequest> take(const TalvikRequestReceiver& rx, std::size_t n) {
    std::vector<TalvikRequest> got;
    for (int i = 0; i < 4000 && got.size() < n; ++i) {
      if (auto r = rx.try_recv())
        got.push_back(std::move(*r));
      else
        std::this_thread::sleep_for(5ms);
    }
    return got;
  }
  bool wait_logged(const std::string& m) {
    for (int i = 0; i < 4000; ++i) {
      if (logs->contains(Level::Error, m)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(Periodic, FirstPollGoesOutAtOnce) {
  auto [rtx, rrx] = make_talvik_requests();
  auto [otx, orx] = make_fluvio_outbox();
  // An interval of an hour: only the first tick can come during the test.
  asio::co_spawn(rt.executor(), periodic_timer_task(3600, token, otx, rtx), asio::detached);
  auto got = take(rrx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].debug(),
      "PeriodicData(RpcRequest { id: None, method: \"Energy.GetPowerBalance\", params: None }, "
      "Sender { closed: false })");
}

// Nobody answers: the next tick still starts a poll of its own, with its own
// slot, up to the bound of waiting polls; every later tick is skipped with a
// warning, and a place is free again once a poll has ended.
TEST_F(Periodic, PollsDoNotWaitForEachOtherUpToTheBound) {
  auto [rtx, rrx] = make_talvik_requests();
  auto [otx, orx] = make_fluvio_outbox();
  auto timer = asio::co_spawn(rt.executor(), periodic_timer_task(1, token, otx, rtx, 10ms),
                              asio::use_future);
  auto got = take(rrx, kMaxPollsWaiting);
  ASSERT_EQ(got.size(), kMaxPollsWaiting);
  auto skipped = [&] {
    std::size_t n = 0;
    for (const auto& r : logs->records()) {
      n += r.level == Level::Warn && r.target == "brisk_core::periodic_data" &&
           r.message == "Skipping this poll: " + std::to_string(kMaxPollsWaiting) +
                            " earlier polls still wait for the energy server";
    }
    return n;
  };
  // Some forty ticks go by, and no further poll is started.
  for (int i = 0; i < 4000 && skipped() < 40; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(skipped(), 40u);
  EXPECT_FALSE(rrx.try_recv());
  // One poll fails (its slot dropped unfilled): the next tick takes its place.
  got.erase(got.begin());
  auto next = take(rrx, 1);
  EXPECT_EQ(next.size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rrx.try_recv());
  token.cancel();
  ASSERT_EQ(timer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(
      logs->contains(Level::Info, "Cancellation token received. Exiting periodic data loop."));
}

// The skip line says what the waiting polls wait for: room in the full
// queue to the energy server, or room in the full outbox once the energy
// server has answered them.
TEST_F(Periodic, ASkippedPollSaysWhatTheWaitingPollsWaitFor) {
  auto filler = [] { return FluvioEvent{FluvioEvent::CodeChallenge{"c"}}; };
  for (const bool server_answers : {false, true}) {
    SCOPED_TRACE(server_answers ? "outbox full" : "request queue full");
    logs->clear();
    platform::CancellationToken stop;
    auto [rtx, rrx] = make_talvik_requests();
    auto [otx, orx] = make_fluvio_outbox();
    std::vector<TalvikRequest> held;
    if (server_answers) {
      while (otx.try_send(filler())) {
      }
    } else {
      auto slot = make_periodic_reply_slot();
      RpcRequest r{std::nullopt, "X", std::nullopt};
      while (rtx.try_send(TalvikRequest{TalvikRequest::PeriodicData{r, std::move(slot.first)}})) {
        slot = make_periodic_reply_slot();
      }
    }
    auto timer = asio::co_spawn(rt.executor(), periodic_timer_task(1, stop, otx, rtx, 10ms),
                                asio::use_future);
    if (server_answers) {
      held = take(rrx, kMaxPollsWaiting);
      ASSERT_EQ(held.size(), kMaxPollsWaiting);
      for (auto& h : held) {
        auto& p = std::get<TalvikRequest::PeriodicData>(h.value);
        corvale_hems_rpc::TalvikResponse reply;
        ASSERT_TRUE(p.slot.send(PeriodicReply{reply}));
      }
    }
    const std::string expected = "Skipping this poll: " + std::to_string(kMaxPollsWaiting) +
                                 " earlier polls still wait " +
                                 (server_answers ? "for room in the queue to the cluster"
                                                 : "for room in the queue to the energy server");
    bool seen = false;
    for (int i = 0; i < 4000 && !seen; ++i) {
      seen = logs->contains(Level::Warn, expected);
      if (!seen) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(seen) << expected;
    stop.cancel();
    ASSERT_EQ(timer.wait_for(20s), std::future_status::ready);
  }
}

// A timer task that gets to run only after several periods delivers every
// missed tick at once, back to back, instead of one per period from then on:
// as a poll, or as a skip once the bound of waiting polls is reached.
TEST(PeriodicCatchUp, MissedTicksComeAtOnce) {
  auto logs = platform::log::CaptureSink::install();
  platform::Runtime one{1, 1};  // one worker, so that blocking it stops the timer task
  one.start();
  platform::CancellationToken token;
  auto [rtx, rrx] = make_talvik_requests();
  auto [otx, orx] = make_fluvio_outbox();
  constexpr auto period = 300ms;
  asio::co_spawn(one.executor(), periodic_timer_task(1, token, otx, rtx, period), asio::detached);
  auto first = std::chrono::steady_clock::now() + 20s;
  while (!rrx.try_recv()) {
    ASSERT_LT(std::chrono::steady_clock::now(), first) << "no first tick";
    std::this_thread::sleep_for(1ms);
  }
  // Ten periods go by while the worker is busy.
  std::promise<void> blocked;
  asio::post(one.executor(), [&] {
    std::this_thread::sleep_for(10 * period);
    blocked.set_value();
  });
  blocked.get_future().wait();
  const auto resumed = std::chrono::steady_clock::now();
  std::size_t polls = 0, skipped = 0;
  while (polls + skipped < 10 && std::chrono::steady_clock::now() - resumed < 20s) {
    if (rrx.try_recv())
      ++polls;
    else
      std::this_thread::sleep_for(1ms);
    skipped = 0;
    for (const auto& r : logs->records()) skipped += r.level == Level::Warn;
  }
  ASSERT_EQ(polls + skipped, 10u);
  EXPECT_GE(polls, 1u);
  // One poll per period from here on would take nine periods more; the burst
  // takes no time of its own (the bound only has to tell the two apart).
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, 8 * period);
  token.cancel();
  one.stop();
  one.join();
}

TEST_F(Periodic, ZeroIntervalMakesNoPoll) {
  auto [rtx, rrx] = make_talvik_requests();
  auto [otx, orx] = make_fluvio_outbox();
  auto timer =
      asio::co_spawn(rt.executor(), periodic_timer_task(0, token, otx, rtx, 1ms), asio::use_future);
  ASSERT_EQ(timer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(logs->contains(Level::Error, "`period` must be non-zero."));
  EXPECT_FALSE(rrx.try_recv());
}

// Through the real energy-server loop and client: each poll's reply lands on
// the outbox as a PeriodicResult.
TEST_F(Periodic, RepliesArePublishedAsPeriodicResults) {
  testbed::EnergySim sim;
  corvale_hems_rpc::ClientTimings t;
  t.handshake_wait_unit = 1ms;
  auto client = testbed::run(rt, corvale_hems_rpc::connect_talvik(sim.address(), token, t));
  ASSERT_TRUE(client);
  auto [rtx, rrx] = make_talvik_requests();
  auto [otx, orx] = make_fluvio_outbox();
  asio::co_spawn(rt.executor(), talvik_loop(std::move(client).value(), rrx, otx, token),
                 asio::detached);
  asio::co_spawn(rt.executor(), periodic_timer_task(1, token, otx, rtx, 30ms), asio::detached);
  std::vector<FluvioEvent> events;
  for (int i = 0; i < 4000 && events.size() < 2; ++i) {
    if (auto e = orx.try_recv())
      events.push_back(std::move(*e));
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(std::get<FluvioEvent::PeriodicResult>(e.value).response.params,
              testbed::EnergySim::power_balance_params());
  }
  auto got = sim.requests();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1].value["method"], "Energy.GetPowerBalance");
  EXPECT_NE(got[1].text.find(R"("method":"Energy.GetPowerBalance","params":null,"token":null})"),
            std::string::npos);
  EXPECT_TRUE(logs->contains(Level::Debug, "Successfully sent periodic data to Fluvio Event"));
}

TEST_F(Periodic, FailureLines) {
  {
    auto [rtx, rrx] = make_talvik_requests();
    auto [otx, orx] = make_fluvio_outbox();
    { auto gone = std::move(rrx); }
    asio::co_spawn(rt.executor(), periodic_data_task(otx, rtx), asio::detached);
    EXPECT_TRUE(wait_logged("Error sending Talvik request: channel closed"));
  }
  {
    auto [rtx, rrx] = make_talvik_requests();
    auto [otx, orx] = make_fluvio_outbox();
    asio::co_spawn(rt.executor(), periodic_data_task(otx, rtx), asio::detached);
    auto got = take(rrx, 1);
    ASSERT_EQ(got.size(), 1u);
    got.clear();  // the energy-server loop dropped the slot unfilled
    EXPECT_TRUE(wait_logged("Error receiving Talvik response for periodic request"));
  }
  {
    auto [rtx, rrx] = make_talvik_requests();
    auto [otx, orx] = make_fluvio_outbox();
    { auto gone = std::move(orx); }
    asio::co_spawn(rt.executor(), periodic_data_task(otx, rtx), asio::detached);
    auto got = take(rrx, 1);
    ASSERT_EQ(got.size(), 1u);
    auto& p = std::get<TalvikRequest::PeriodicData>(got[0].value);
    ASSERT_TRUE(
        p.slot.send(PeriodicReply{corvale_hems_rpc::TalvikResponse{1, {}, {}, {}, {}, {}}}));
    EXPECT_TRUE(wait_logged("Error sending Talvik response to Fluvio: channel closed"));
  }
}

}  // namespace
