// select(): fairness and no loss when another branch wins.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async.hpp"
#include "testing/run_to_end.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::after;
using platform::bounded_queue;
using platform::CancellationToken;
using platform::Receiver;
using platform::Runtime;
using platform::select;
using platform::Sender;

namespace {

using testbed::run;

asio::awaitable<std::vector<int>> count_wins(Receiver<int> a, Receiver<int> b,
                                             CancellationToken tok, int turns) {
  std::vector<int> wins(3, 0);
  for (int i = 0; i < turns; ++i) {
    auto r = co_await select(a, b, tok);
    ++wins[r.index()];
  }
  co_return wins;
}

TEST(Select, RandomStartBranchGivesEveryReadyBranchItsTurn) {
  Runtime rt(1, 1);
  rt.start();
  constexpr int turns = 1000;
  auto [ta, ra] = bounded_queue<int>(turns);
  auto [tb, rb] = bounded_queue<int>(turns);
  for (int i = 0; i < turns; ++i) {
    ASSERT_TRUE(ta.try_send(i));
    ASSERT_TRUE(tb.try_send(i));
  }
  CancellationToken tok;
  tok.cancel();  // always ready as well
  auto wins = run(rt, count_wins(ra, rb, tok, turns));
  for (int w : wins) {  // about a third each; far outside chance if not random
    EXPECT_GT(w, 200);
    EXPECT_LT(w, 470);
  }
}

asio::awaitable<void> produce(Sender<int> tx, int from, int n) {
  for (int i = from; i < from + n; ++i) EXPECT_TRUE(co_await tx.send(i));
}

// Items on two queues (one fed from a plain thread) against a deadline branch
// that often wins: every item arrives exactly once and in order per queue.
asio::awaitable<std::vector<int>> consume(Receiver<int> a, Receiver<int> b, int per_queue) {
  std::vector<int> next(2, 0);
  while (next[0] < per_queue || next[1] < per_queue) {
    auto r = co_await select(platform::skip_closed(a), platform::skip_closed(b),
                             after(std::chrono::microseconds(50)));
    if (r.index() == 2) continue;
    const int q = int(r.index());
    const int v = q == 0 ? std::get<0>(r) : std::get<1>(r);
    EXPECT_EQ(v, next[q]);
    next[q] = v + 1;
  }
  EXPECT_EQ(co_await a.recv(), std::nullopt);
  EXPECT_EQ(co_await b.recv(), std::nullopt);
  co_return next;
}

TEST(Select, NoItemLostWhenAnotherBranchWins) {
  Runtime producers(2, 1), consumer(2, 1);
  producers.start();
  consumer.start();
  constexpr int per_queue = 20000;
  for (int round = 0; round < 3; ++round) {
    auto [ta, ra] = bounded_queue<int>(round == 0 ? 1 : 16);
    auto [tb, rb] = bounded_queue<int>(round == 0 ? 1 : 16);
    auto fa = asio::co_spawn(producers.executor(), produce(std::move(ta), 0, per_queue),
                             asio::use_future);
    std::thread plain([tb = std::move(tb)] {
      for (int i = 0; i < per_queue; ++i) ASSERT_TRUE(tb.send_blocking(i));
    });
    auto next = run(consumer, consume(std::move(ra), std::move(rb), per_queue));
    fa.get();
    plain.join();
    EXPECT_EQ(next, (std::vector<int>{per_queue, per_queue}));
  }
}

asio::awaitable<int> until_cancelled(Receiver<int> rx, CancellationToken tok) {
  int n = 0;
  for (;;) {
    auto r = co_await select(platform::skip_closed(rx), tok);
    if (r.index() == 1) co_return n;
    ++n;
  }
}

TEST(Select, SkipClosedLeavesAnEndedQueueOut) {
  Runtime rt(1, 1);
  rt.start();
  auto [tx, rx] = bounded_queue<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  { auto gone = std::move(tx); }
  CancellationToken tok;
  auto f = asio::co_spawn(rt.executor(), until_cancelled(rx, tok), asio::use_future);
  ASSERT_EQ(f.wait_for(50ms), std::future_status::timeout);  // waits, does not spin on the end
  tok.cancel();
  EXPECT_EQ(f.get(), 1);
}

}  // namespace

namespace {

asio::awaitable<std::vector<std::size_t>> branch_kinds() {
  std::vector<std::size_t> won;
  auto [otx, orx] = platform::oneshot<int>();
  won.push_back((co_await select(orx, after(10ms))).index());  // nothing yet: the deadline
  EXPECT_TRUE(otx.send(5));
  auto r = co_await select(after(60s), orx);
  won.push_back(r.index());
  EXPECT_EQ(std::get<1>(r), 5);

  platform::Event ev;
  ev.set();
  won.push_back((co_await select(after(60s), ev)).index());

  platform::CountingEvent ce;
  ce.notify();
  ce.notify();
  for (int i = 0; i < 3; ++i) won.push_back((co_await select(ce, after(10ms))).index());
  co_return won;
}

TEST(Select, BranchKinds) {
  Runtime rt(1, 1);
  rt.start();
  EXPECT_EQ(run(rt, branch_kinds()), (std::vector<std::size_t>{1, 1, 1, 0, 0, 1}));
}

asio::awaitable<void> wait_count(platform::CountingEvent* ce,
                                 std::shared_ptr<std::atomic<int>> done) {
  co_await ce->wait();
  ++*done;
}

TEST(CountingEventTest, EachNotificationReleasesExactlyOneWait) {
  Runtime rt(2, 1);
  rt.start();
  platform::CountingEvent ce;
  auto done = std::make_shared<std::atomic<int>>(0);
  // On one strand both waits have started before the notification posted
  // after them.
  auto strand = asio::make_strand(rt.executor());
  auto a = asio::co_spawn(strand, wait_count(&ce, done), asio::use_future);
  auto b = asio::co_spawn(strand, wait_count(&ce, done), asio::use_future);
  asio::post(strand, [&] { ce.notify(); });
  while (*done < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*done, 1);
  ce.notify();
  a.get();
  b.get();
  EXPECT_EQ(*done, 2);
  EXPECT_FALSE(ce.try_wait());
}

}  // namespace

namespace {

// Listeners registered directly through the branch interface, so the test
// sees which of them a notification wakes.
TEST(CountingEventTest, NotifyWakesOneListenerAndAWakeUpLeftUnusedIsHandedOn) {
  asio::io_context io;
  platform::CountingEvent ce;
  std::vector<std::optional<platform::detail::CounterState::Branch>> branches(4);
  std::vector<platform::WaiterPtr> waiters;
  for (auto& b : branches) {
    b.emplace(ce.select_branch());
    waiters.push_back(std::make_shared<platform::Waiter>());
    ASSERT_FALSE(b->watch(waiters.back(), io.get_executor()));
  }
  auto fired = [&] {
    std::vector<bool> f;
    f.reserve(waiters.size());
    for (auto& w : waiters) f.push_back(w->fired());
    return f;
  };

  ce.notify();
  EXPECT_EQ(fired(), (std::vector<bool>{true, false, false, false}));  // the longest waiting

  // Its select is won by another branch: it unwatches and goes away without
  // consuming. The next listener gets the wake-up.
  branches[0]->unwatch(waiters[0]);
  branches[0].reset();
  EXPECT_EQ(fired(), (std::vector<bool>{true, true, false, false}));

  // This one consumes it: nothing is handed on when it goes.
  branches[1]->unwatch(waiters[1]);
  EXPECT_TRUE(branches[1]->try_take());
  branches[1].reset();
  EXPECT_EQ(fired(), (std::vector<bool>{true, true, false, false}));

  // One woken by another of its branches owes nothing; one abandoned while
  // still registered (its coroutine destroyed) takes itself off the list.
  waiters[2]->fire();
  branches[2]->unwatch(waiters[2]);
  branches[2].reset();
  branches[3].reset();
  EXPECT_EQ(ce.select_branch().watch(std::make_shared<platform::Waiter>(), io.get_executor()),
            false);
  ce.notify();
  EXPECT_FALSE(waiters[3]->fired());
}

}  // namespace
