// The fetch budget alone: grants in order and under one lock, a frame
// larger than the budget passes alone, and giving up or closing frees
// every waiter.
#include "fluvio/transport/fetch_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <future>
#include <random>
#include <vector>

#include "client_runtime.hpp"

namespace transport_test {
namespace {

namespace asio = boost::asio;
using fluvio::transport::FetchBudget;
using fluvio::transport::FetchCharge;
using ::testbed::eventually;

// Starts an acquire on the runtime and returns at once, so the caller can't assume that it has
// queued yet. The budget is used by reference and must outlive the wait.
std::future<std::optional<bool>> take(ClientRuntime& rt, FetchBudget& b, std::size_t n,
                                      platform::WaiterPtr* park = nullptr) {
  return rt.start(b.acquire(n, park));
}

// A zero wait only polls and leaves the result in the future for a later get().
bool ready(const std::future<std::optional<bool>>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(FetchBudget, GrantsInOrderAndLetsALargeOneThroughAlone) {
  ClientRuntime rt;
  FetchBudget b(100);
  EXPECT_TRUE(rt.run(b.acquire(60)));
  // 50 does not fit beside 60; 10 would, but it came later and waits its turn.
  auto big = take(rt, b, 50);
  // The first taker must be seen in the queue before the second starts; otherwise either could
  // come first and the order would prove nothing.
  ASSERT_TRUE(eventually([&] { return b.waiting() == 1; }));
  auto small = take(rt, b, 10);
  ASSERT_TRUE(eventually([&] { return b.waiting() == 2; }));
  EXPECT_FALSE(b.try_acquire(1)) << "nobody passes those who wait";
  EXPECT_FALSE(ready(big));
  EXPECT_FALSE(ready(small));

  b.release(60);  // both fit now, in their order
  // 50 + 10 = 60, which is what stays charged out of 100.
  EXPECT_TRUE(*big.get());
  EXPECT_TRUE(*small.get());
  EXPECT_EQ(b.charged(), 60u);

  // Larger than the whole budget: it waits until nothing else is charged.
  auto huge = take(rt, b, 500);
  ASSERT_TRUE(eventually([&] { return b.waiting() == 1; }));
  // This leaves 10 charged. The large one still waits, since it needs the charge to be zero.
  b.release(50);
  EXPECT_FALSE(ready(huge));
  b.release(10);
  EXPECT_TRUE(*huge.get());
  EXPECT_EQ(b.charged(), 500u);
  // With 500 charged against a limit of 100 not even one more fits, until the whole 500 is given
  // back.
  EXPECT_FALSE(b.try_acquire(1));
  b.release(500);
  EXPECT_TRUE(b.try_acquire(100));
}

TEST(FetchBudget, AWaitGivenUpChargesNothingAndLetsThoseBehindThrough) {
  ClientRuntime rt;
  FetchBudget b(100);
  ASSERT_TRUE(b.try_acquire(90));
  platform::WaiterPtr park;
  auto head = take(rt, b, 50, &park);
  ASSERT_TRUE(eventually([&] { return b.waiting() == 1; }));
  // 90 + 10 would fit exactly, but this one is held up by the 50 in front of it.
  auto behind = take(rt, b, 10);
  ASSERT_TRUE(eventually([&] { return b.waiting() == 2; }));
  EXPECT_FALSE(ready(behind));
  // The head's reader stops (as a connection that is torn down does).
  std::promise<void> fired;
  // The waiter is fired on the runtime's io_context, not on the test's thread, and the promise
  // holds the test until that has happened.
  asio::post(rt.ioc, [&] {
    park->fire(asio::error::operation_aborted);
    fired.set_value();
  });
  fired.get_future().get();
  EXPECT_FALSE(*head.get());
  EXPECT_TRUE(*behind.get());
  // The head's 50 was not added: 90 + 10 = 100.
  EXPECT_EQ(b.charged(), 100u);
}

TEST(FetchBudget, CloseWakesEveryWaiterAndGrantsFromThenOn) {
  ClientRuntime rt;
  FetchBudget b(10);
  ASSERT_TRUE(b.try_acquire(10));
  std::vector<std::future<std::optional<bool>>> waiting;
  waiting.reserve(5);
  for (int i = 0; i < 5; ++i) waiting.push_back(take(rt, b, 4));
  ASSERT_TRUE(eventually([&] { return b.waiting() == 5; }));
  // Nothing has been released and the budget of 10 is full, so only the close can let the five
  // through.
  b.close();
  for (auto& w : waiting) EXPECT_TRUE(*w.get());
  EXPECT_TRUE(rt.run(b.acquire(1000)));
  EXPECT_TRUE(b.try_acquire(1000));
  EXPECT_TRUE(b.closed());
}

TEST(FetchBudget, ConcurrentTakersNeverOvershoot) {
  ClientRuntime rt(4);
  constexpr std::size_t kLimit = 1000;
  auto b = std::make_shared<FetchBudget>(kLimit);
  std::atomic<std::size_t> held{0}, most{0};
  std::atomic<int> done{0};
  constexpr int kTakers = 16, kRounds = 300;
  for (int t = 0; t < kTakers; ++t) {
    // The lambda captures nothing: its state comes in as parameters, which the coroutine keeps,
    // whereas captures would die with the temporary lambda. The atomics are references into the
    // test's frame.
    rt.start([](std::shared_ptr<FetchBudget> b, std::atomic<std::size_t>& held,
                std::atomic<std::size_t>& most, std::atomic<int>& done,
                unsigned seed) -> asio::awaitable<void> {
      std::minstd_rand rng(seed);
      for (int i = 0; i < kRounds; ++i) {
        // From 1 to 400, so no request exceeds the limit of 1000 and the exception for large ones
        // can't blur the check on the peak.
        const std::size_t n = 1 + rng() % 400;
        auto taking = b->acquire(n);
        if (!co_await std::move(taking)) continue;
        FetchCharge charge(b, n);  // given back at the end of the round
        // The test's own tally, kept apart from the budget's, so that an overshoot shows even if
        // the budget miscounts.
        const std::size_t now = held += n;
        std::size_t seen = most.load();
        // Raises the peak unless another thread has already stored a higher one; a failed exchange
        // reloads seen and the test is repeated.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await std::move(yielding);
        // Must come before the charge is given back. In the other order a new taker could be
        // granted while these units were still in the tally, which would look like an overshoot.
        held -= n;
      }
      // Counted after the last round's charge is gone, so charged() can be expected to be zero
      // once all takers are done.
      ++done;
    }(b, held, most, done, static_cast<unsigned>(t + 1)));
  }
  ASSERT_TRUE(eventually([&] { return done == kTakers; }, std::chrono::seconds(60)));
  EXPECT_LE(most.load(), kLimit);
  EXPECT_GT(most.load(), 0u);
  EXPECT_EQ(b->charged(), 0u);
  EXPECT_EQ(b->waiting(), 0u);
}

}  // namespace
}  // namespace transport_test
