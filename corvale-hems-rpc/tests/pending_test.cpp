// The pending-request table under the request path's edge cases: a
// duplicate id, and replies that arrive right at the deadline.
#include "client_fixture.hpp"

using namespace rpc_test;

namespace {

TEST(PendingRequestsTest, RemoveOwnLeavesOtherEntries) {
  PendingRequests table;
  auto [a, ra] = platform::oneshot<TalvikResponse>();
  auto [b, rb] = platform::oneshot<TalvikResponse>();
  auto first = table.insert(7, std::move(a));
  ASSERT_TRUE(first.tag);
  auto second = table.insert(7, std::move(b));
  EXPECT_FALSE(second.tag);
  EXPECT_TRUE(second.rejected);
  EXPECT_EQ(table.debug(), "{7: Sender { closed: false }}");
  EXPECT_FALSE(table.remove_own(7, *first.tag + 1));
  EXPECT_TRUE(table.contains(7));
  EXPECT_TRUE(table.remove_own(7, *first.tag));
  EXPECT_FALSE(table.remove(7));
}

// A second call with an id that is already pending fails at once and leaves
// the first call's entry alone: the first call still gets its reply.
TEST_F(ClientFixture, DuplicatePendingIdKeepsTheEarlierCall) {
  Sim sim;
  sim.slow_reply("Energy.Slow", 300ms);
  auto client = connect(sim.address());
  auto first = spawn_future(rt, talvik_request(client, RpcRequest{77, "Energy.Slow", {}}));
  ASSERT_TRUE(sim.wait_for_requests(2, 20s));  // the Hello and the first call
  auto second = run(rt, talvik_request(client, RpcRequest{77, "Energy.Slow", {}}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), "Timeout");
  EXPECT_TRUE(logged(Level::Error,
                     "Failed to insert request into pending list: (77, Sender { closed: false })"));
  EXPECT_TRUE(logged(Level::Error,
                     "Failed to receive response for request: FullRpcRequest { id: 77, method: "
                     "\"Energy.Slow\", params: None, token: None }. Sender got dropped."));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  auto r = std::move(*first.get());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->id, 77u);
  // The server answered both; the second answer finds no entry.
  auto n = run(rt, client.notifications.recv());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, 77u);
}

asio::awaitable<std::size_t> answered(const TalvikClient& client, int calls) {
  std::size_t ok = 0;
  for (int i = 0; i < calls; ++i) {
    // A named request: g++ 12 miscompiles a braced temporary inside co_await.
    RpcRequest request{std::nullopt, "Energy.Edge", {}};
    auto r = co_await talvik_request(client, std::move(request));
    ok += r.has_value();
  }
  co_return ok;
}

// Replies timed to land around the deadline: each one reaches either its
// call or the notifications, never neither.
TEST_F(ClientFixture, RepliesAtTheDeadlineAreNeverLost) {
  Sim sim;
  sim.slow_reply("Energy.Edge", 10ms);
  auto client = connect(sim.address());
  client.timings.request_timeout = 10ms;
  constexpr int kCalls = 150;
  std::size_t ok = run(rt, answered(client, kCalls));
  ASSERT_TRUE(sim.wait_for_requests(kCalls + 1, 20s));
  std::size_t late = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ok + late < kCalls && std::chrono::steady_clock::now() < deadline) {
    if (client.notifications.try_recv()) {
      ++late;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(ok + late, std::size_t(kCalls)) << ok << " answered, " << late << " late";
  EXPECT_EQ(client.pending->size(), 0u);
}

}  // namespace
