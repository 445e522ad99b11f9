// Many coroutines on two threads share one connection while the peer
// answers in random order, repeats some replies and sends stray ids; some
// exchanges are abandoned half-way. Every reply must reach its own exchange
// and the waiter table must end empty. Run under TSan in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <random>

#include "mux_fixture.hpp"

namespace transport_test {
namespace {

constexpr std::uint16_t kKey = 7;
constexpr int kWorkers = 16;
constexpr int kPerWorker = 300;

asio::awaitable<int> worker(std::shared_ptr<MultiplexerSocket> m, int w) {
  using namespace asio::experimental::awaitable_operators;
  int mismatches = 0;
  for (int i = 0; i < kPerWorker; ++i) {
    const std::string body = std::to_string(w) + ":" + std::to_string(i);
    if (i % 50 == 49) {
      // Abandoned: the reply may come after the exchange has given up.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(300));
      auto op = exchange(m, kKey, body);
      auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
      if (r.index() == 0 && (!std::get<0>(r) || text_of(*std::get<0>(r)) != body)) ++mismatches;
      continue;
    }
    auto op = exchange(m, kKey, body);
    auto r = co_await std::move(op);
    if (!r || text_of(*r) != body) ++mismatches;
  }
  co_return mismatches;
}

TEST_F(MuxFixture, ManyCoroutinesOnTwoThreadsWithRepliesInRandomOrder) {
  // Owned by the handler: the last abandoned requests may reach the peer
  // after the test body has returned.
  struct Peer {
    std::mutex mu;
    std::mt19937 rng{12345};
    std::vector<testbed::SimRequest> pending;
  };
  sim.on(kKey, [peer = std::make_shared<Peer>()](const auto& c, const testbed::SimRequest& r) {
    auto& [mu, rng, pending] = *peer;
    std::lock_guard l(mu);
    pending.push_back(r);
    // Answer a random subset of what is pending, in a random order.
    std::shuffle(pending.begin(), pending.end(), rng);
    const std::size_t n = rng() % (pending.size() + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = pending.back();
      std::vector<std::uint8_t> body(p.body.begin(), p.body.end());
      if (rng() % 20 == 0) c->reply(p.correlation_id, body);  // a duplicate
      if (rng() % 20 == 0) c->reply(-7, body);                // a stray id
      c->reply(p.correlation_id, std::move(body));
      pending.pop_back();
    }
    // Never keep everyone waiting: flush the rest soon.
    if (!pending.empty()) {
      for (const auto& p : pending)
        c->reply_after(std::chrono::milliseconds(rng() % 3), p.correlation_id,
                       std::vector<std::uint8_t>(p.body.begin(), p.body.end()));
      pending.clear();
    }
  });
  auto m = connect({std::chrono::seconds(60)});
  std::vector<std::future<std::optional<int>>> futs;
  futs.reserve(kWorkers);
  for (int w = 0; w < kWorkers; ++w) futs.push_back(rt.start(worker(m, w)));
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(*f.get(), 0);
  }
  EXPECT_EQ(m->waiter_count(), 0u);
  EXPECT_FALSE(m->is_stale());
}

}  // namespace
}  // namespace transport_test
