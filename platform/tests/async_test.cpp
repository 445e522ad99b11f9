// Behaviour of the async primitives: queue, one-shot, token, event, tracker,
// select and runtime, across executors and plain threads.
#include "platform/async.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/doorbell.hpp"
#include "platform/log_capture.hpp"
#include "platform/sanitizers.hpp"
#include "platform/thread.hpp"
#include "testing/run_to_end.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::bounded_queue;
using platform::CancellationToken;
using platform::Event;
using platform::oneshot;
using platform::Receiver;
using platform::Runtime;
using platform::select;
using platform::Sender;
using platform::TaskTracker;

namespace {

using testbed::run;

struct Rt : ::testing::Test {
  Runtime rt{2, 1};
  void SetUp() override { rt.start(); }
};

// ---- queue

asio::awaitable<std::vector<std::optional<int>>> drain(Receiver<int> rx, int n) {
  std::vector<std::optional<int>> got;
  got.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) got.push_back(co_await rx.recv());
  co_return got;
}

TEST_F(Rt, ClosedQueueDrainsThenEndsAndRefusesSends) {
  auto [tx, rx] = bounded_queue<int>(8);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  rx.close();
  auto r = tx.try_send(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::TrySendErrorKind::Closed);
  EXPECT_EQ(r.error().value, 3);
  auto s = run(rt, tx.send(4));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "channel closed");
  EXPECT_EQ(s.error().value, 4);
  EXPECT_EQ(run(rt, drain(rx, 4)),
            (std::vector<std::optional<int>>{1, 2, std::nullopt, std::nullopt}));
}

TEST_F(Rt, LastSenderGoneEndsEveryReceiverAfterTheBuffer) {
  auto [tx, rx] = bounded_queue<int>(8);
  auto rx2 = rx;
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx2.try_send(7));
  }
  auto f = asio::co_spawn(rt.executor(), drain(rx2, 2), asio::use_future);
  auto g = asio::co_spawn(rt.executor(), drain(rx, 2), asio::use_future);
  ASSERT_EQ(g.wait_for(20ms), std::future_status::timeout);  // one receiver waits for more
  { auto gone = std::move(tx); }
  auto all = f.get();
  auto second = g.get();
  all.insert(all.end(), second.begin(), second.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, std::nullopt, 7}));
}

asio::awaitable<platform::Result<void, platform::SendError<std::string>>> send_one(
    Sender<std::string> tx, std::string v) {
  co_return co_await tx.send(std::move(v));
}

TEST_F(Rt, ClosingOrDroppingTheReceiverFailsWaitingSenders) {
  for (bool drop : {false, true}) {
    auto [tx, rx0] = bounded_queue<std::string>(1);
    std::optional<Receiver<std::string>> rx(std::move(rx0));
    ASSERT_TRUE(tx.try_send("a"));
    auto f = asio::co_spawn(rt.executor(), send_one(tx, "b"), asio::use_future);
    ASSERT_EQ(f.wait_for(50ms), std::future_status::timeout);  // waits for room
    if (drop)
      rx.reset();
    else
      rx->close();
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "channel closed");
    EXPECT_EQ(r.error().value, "b");
    if (!drop) {
      EXPECT_EQ(rx->try_recv().value(), "a");  // close keeps the buffer
      EXPECT_EQ(rx->try_recv().error(), platform::TryRecvError::Disconnected);
    }
  }
}

TEST_F(Rt, DroppingTheReceiverDropsBufferedItemsAndWhatTheyOwn) {
  auto [tx, rx0] = bounded_queue<platform::OneShotSender<int>>(4);
  auto [otx, orx] = oneshot<int>();
  std::optional rx(std::move(rx0));
  ASSERT_TRUE(tx.try_send(std::move(otx)));
  rx.reset();
  EXPECT_EQ(run(rt, orx.recv()), std::nullopt);
}

asio::awaitable<void> send_range(Sender<int> tx, int from, int to,
                                 std::shared_ptr<std::atomic<int>> sent) {
  for (int i = from; i < to; ++i) {
    auto r = co_await tx.send(i);
    EXPECT_TRUE(r);
    ++*sent;
  }
}

TEST_F(Rt, FullQueueHoldsTheSenderAndKeepsOrder) {
  auto [tx, rx] = bounded_queue<int>(64);
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto f = asio::co_spawn(rt.executor(), send_range(tx, 0, 200, sent), asio::use_future);
  while (*sent < 64) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*sent, 64);  // the 65th waits
  EXPECT_EQ(rx.len(), 64u);
  EXPECT_EQ(tx.try_send(-1).error().kind, platform::TrySendErrorKind::Full);
  auto got = run(rt, drain(rx, 200));
  f.get();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], i);
}

// A queue bounded in bytes as well: items go in while they fit beside what
// is queued, a larger one alone into an empty queue, and a send waiting for
// bytes holds up the ones behind it, so the order stays that of the sends.
TEST_F(Rt, AQueueBoundedInBytesKeepsOrderAndLetsALargeItemPassAlone) {
  auto cost = +[](const std::string& s) { return s.size(); };
  auto queue = bounded_queue<std::string>(64, platform::ByteBudget<std::string>{10, cost});
  auto& tx = queue.first;
  auto& rx = queue.second;  // lambdas cannot capture structured bindings in clang 14
  const std::vector<std::string> items = {
      "aaaa", "bbbb", "cc", "dddddd", "eeeeeeeeeeeeeeee", "f", "g", "hhhhhhhhhhhh", "i"};
  ASSERT_TRUE(tx.try_send(items[0]));
  ASSERT_TRUE(tx.try_send(items[1]));
  ASSERT_TRUE(tx.try_send(items[2]));  // 10 bytes: full
  EXPECT_EQ(tx.try_send("x").error().kind, platform::TrySendErrorKind::Full);
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto rest = [](Sender<std::string> tx, std::vector<std::string> items,
                 std::shared_ptr<std::atomic<int>> sent) -> asio::awaitable<void> {
    for (auto& i : items) {
      EXPECT_TRUE(co_await tx.send(std::move(i)));
      ++*sent;
    }
  };
  auto f = asio::co_spawn(rt.executor(),
                          rest(tx, std::vector<std::string>(items.begin() + 3, items.end()), sent),
                          asio::use_future);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*sent, 0);  // "dddddd" waits for bytes
  EXPECT_EQ(rx.len(), 3u);
  auto take = [&] {
    auto got = rx.try_recv();
    return got ? *got : std::string("-");
  };
  EXPECT_EQ(take(), "aaaa");  // 6 bytes left: "dddddd" would make 12
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*sent, 0);
  EXPECT_EQ(take(), "bbbb");
  std::vector<std::string> got = {"aaaa", "bbbb"};
  while (got.size() < items.size()) {
    auto item = run(rt, rx.recv());
    ASSERT_TRUE(item);
    got.push_back(*item);
  }
  f.get();
  EXPECT_EQ(got, items);
}

TEST_F(Rt, PlainThreadsSendBlockingIntoACoroutine) {
  auto [tx, rx] = bounded_queue<std::pair<int, int>>(4);
  constexpr int threads = 4, per = 2000;
  std::vector<std::thread> ts;
  ts.reserve(threads);
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([tx = tx, t] {
      for (int i = 0; i < per; ++i) ASSERT_TRUE(tx.send_blocking({t, i}));
    });
  { auto gone = std::move(tx); }
  auto collect = [](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(threads, 0);
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]);  // per-sender order
      ++next[item->first];
    }
    co_return next;
  };
  auto next = run(rt, collect(rx));
  for (auto& t : ts) t.join();
  EXPECT_EQ(next, std::vector<int>(threads, per));
}

TEST_F(Rt, CancelledReceiveTakesNothing) {
  auto [tx, rx] = bounded_queue<int>(4);
  asio::cancellation_signal sig;
  // A cancellation slot is not thread-safe: the receive and the emit share a
  // strand so that they never run at once on the two workers.
  auto strand = asio::make_strand(rt.executor());
  // The strand runs the receive's first step, which starts its wait, before
  // the emit posted after it.
  auto f =
      asio::co_spawn(strand, rx.recv(), asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(f.get(), boost::system::system_error);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(run(rt, rx.recv()), 5);
}

asio::awaitable<boost::system::error_code> wait_bell(platform::Doorbell& bell) {
  auto [ec] = co_await bell.async_wait();
  co_return ec;
}

TEST_F(Rt, DoorbellKeepsOneRingForTheNextWaitAndACancelledWaitTakesNone) {
  platform::Doorbell bell;
  // Rung while nobody waits: pending, with the first ring's code.
  bell.ring(asio::error::eof);
  bell.ring();
  EXPECT_EQ(run(rt, wait_bell(bell)), asio::error::eof);

  // A wait given up leaves the next ring for the next wait.
  asio::cancellation_signal sig;
  auto strand = asio::make_strand(rt.executor());
  auto f = asio::co_spawn(strand, wait_bell(bell),
                          asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(f.get(), asio::error::operation_aborted);
  bell.ring();
  EXPECT_EQ(run(rt, wait_bell(bell)), boost::system::error_code());

  // A ring from a plain thread wakes a waiting task.
  auto waiting = asio::co_spawn(strand, wait_bell(bell), asio::use_future);
  std::thread([&] { bell.ring(); }).join();
  EXPECT_EQ(waiting.get(), boost::system::error_code());
}

asio::awaitable<std::size_t> recv_or_cancel(Receiver<int> rx, CancellationToken tok) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rx.recv() || tok.wait());
  co_return r.index();
}

// fire_inline resumes the wait inside the firing call when the firing thread
// runs the waiter's context, as an I/O completion resumes its reader; from
// elsewhere it posts, as fire() always does.
TEST(WaiterTest, FireInlineResumesInTheCallOnlyOnAThreadOfTheWaitersContext) {
  struct Case {
    bool fire_inline, from_the_context, resumed_in_the_call;
  };
  for (const Case c :
       {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.fire_inline << c.from_the_context);
    asio::io_context ioc{1};
    auto w = std::make_shared<platform::Waiter>();
    bool resumed = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await w->async_wait(asio::use_awaitable);
          resumed = true;
        },
        [](const std::exception_ptr&) {});
    ioc.poll();  // the wait is pending
    ASSERT_FALSE(resumed);
    std::optional<bool> in_the_call;
    auto fire = [&] {
      c.fire_inline ? w->fire_inline() : w->fire();
      in_the_call = resumed;
    };
    if (c.from_the_context)
      asio::post(ioc, fire);
    else
      std::thread(fire).join();
    ioc.run();
    EXPECT_EQ(in_the_call, c.resumed_in_the_call);
    EXPECT_TRUE(resumed);
  }
}

TEST_F(Rt, TokenWaitInAnOrWithAReceive) {
  auto [tx, rx] = bounded_queue<int>(4);
  CancellationToken tok;
  auto f = asio::co_spawn(rt.executor(), recv_or_cancel(rx, tok), asio::use_future);
  ASSERT_EQ(f.wait_for(20ms), std::future_status::timeout);
  tok.cancel();
  EXPECT_EQ(f.get(), 1u);
  ASSERT_TRUE(tx.try_send(9));  // the abandoned receive took nothing
  EXPECT_EQ(rx.try_recv().value(), 9);
}

// ---- one-shot

TEST_F(Rt, OneShot) {
  {
    auto [otx, orx] = oneshot<std::unique_ptr<int>>();
    EXPECT_EQ(otx.debug(), "Sender { closed: false }");
    std::thread t(
        [otx = std::move(otx)]() mutable { EXPECT_TRUE(otx.send(std::make_unique<int>(3))); });
    auto v = run(rt, orx.recv());
    t.join();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 3);
  }
  {
    auto [otx, orx] = oneshot<int>();
    { auto gone = std::move(otx); }
    EXPECT_EQ(run(rt, orx.recv()), std::nullopt);
  }
  {
    auto [otx, orx] = oneshot<std::string>();
    { auto gone = std::move(orx); }
    EXPECT_TRUE(otx.is_closed());
    EXPECT_EQ(otx.debug(), "Sender { closed: true }");
    auto r = otx.send("back");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "back");
  }
}

// ---- token and event

asio::awaitable<void> wait_token(CancellationToken tok, std::shared_ptr<std::atomic<int>> woke) {
  co_await tok.wait();
  ++*woke;
}

TEST(Token, WakesEveryWaiterOnEveryExecutor) {
  Runtime a(2, 1), b(1, 1);
  a.start();
  b.start();
  CancellationToken tok;
  auto woke = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<void>> fs;
  fs.reserve(4);
  for (int i = 0; i < 3; ++i)
    fs.push_back(asio::co_spawn(a.executor(), wait_token(tok, woke), asio::use_future));
  fs.push_back(asio::co_spawn(b.executor(), wait_token(tok, woke), asio::use_future));
  std::thread plain([tok, woke] {
    tok.wait_blocking();
    ++*woke;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*woke, 0);
  EXPECT_FALSE(tok.is_cancelled());
  std::thread([tok] {
    tok.cancel();
    tok.cancel();
  }).join();
  for (auto& f : fs) f.get();
  plain.join();
  EXPECT_EQ(*woke, 5);
  EXPECT_TRUE(tok.is_cancelled());
  run(a, tok.wait());  // at once when already cancelled
}

TEST_F(Rt, EventIsSticky) {
  Event ev;
  auto f = asio::co_spawn(rt.executor(), ev.wait(), asio::use_future);
  ASSERT_EQ(f.wait_for(20ms), std::future_status::timeout);
  ev.set();
  f.get();
  EXPECT_TRUE(ev.is_set());
  run(rt, ev.wait());
}

// ---- task tracker

asio::awaitable<void> wait_then(Event* ev, bool fail) {
  co_await ev->wait();
  if (fail) throw std::runtime_error("boom");
}

TEST_F(Rt, TrackerWaitsForCloseAndZeroAndLogsFailures) {
  auto logs = platform::log::CaptureSink::install();
  TaskTracker tracker;
  Event ev;
  tracker.spawn(rt.executor(), wait_then(&ev, false));
  tracker.spawn(rt.executor(), wait_then(&ev, true));
  EXPECT_EQ(tracker.len(), 2u);
  auto f = asio::co_spawn(rt.executor(), tracker.wait(), asio::use_future);
  ev.set();
  // Both tasks end in their own time; a hang guard, not a measure.
  for (int i = 0; i < 2000 && tracker.len() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tracker.len(), 0u);
  ASSERT_EQ(f.wait_for(50ms), std::future_status::timeout);  // empty, but not closed
  tracker.close();
  EXPECT_TRUE(tracker.is_closed());
  f.get();
  EXPECT_TRUE(logs->contains(platform::log::Level::Error, "task failed: boom"));
  auto recs = logs->records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().target, "platform");
  platform::log::set_sink(nullptr);
}

TEST(Tracker, CountsTasksDestroyedWithTheirContext) {
  TaskTracker tracker;
  Event never;
  {
    asio::io_context io;
    tracker.spawn(io, wait_then(&never, false));
    io.run_one();  // started, now waiting
    EXPECT_EQ(tracker.len(), 1u);
  }
  EXPECT_EQ(tracker.len(), 0u);
}

// ---- runtime

// The ids of the process's threads, as /proc lists them.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// How many of `ids` are still listed, once that is `expected`: a join
// returns when the thread has cleared its id, a moment before the kernel
// drops its entry. The wait is a hang guard only.
std::size_t settled_count_of(const std::set<std::string>& ids, std::size_t expected) {
  auto count = [&] {
    auto now = thread_ids();
    return std::size_t(
        std::count_if(ids.begin(), ids.end(), [&](auto& id) { return now.count(id); }));
  };
  auto n = count();
  for (int i = 0; i < 1000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = count();
  }
  return n;
}

// The threads listed now that `before` did not list.
std::set<std::string> new_thread_ids(const std::set<std::string>& before) {
  std::set<std::string> added;
  for (auto& id : thread_ids()) {
    if (!before.count(id)) added.insert(id);
  }
  return added;
}

asio::awaitable<int> hop(asio::any_io_executor blocking) {
  auto caller = std::this_thread::get_id();
  auto fn = [caller]() -> asio::awaitable<int> {
    co_return std::this_thread::get_id() != caller ? 1 : 0;
  };
  // Named first: a capturing lambda temporary inside co_await miscompiles on g++ 12.
  int r = co_await asio::co_spawn(blocking, std::move(fn), asio::use_awaitable);
  co_return r;
}

TEST(RuntimeTest, NoThreadBeforeStartAndBlockingPoolRoundTrip) {
  // ThreadSanitizer starts a helper thread of its own at the first thread
  // creation: make that happen before counting. The runtime's threads are
  // told apart by their ids, not by a count: a thread joined just before
  // (this one, or an earlier test's) may still be listed for a moment.
  std::thread([] {}).join();
  const auto before = thread_ids();
  std::set<std::string> ours;
  {
    Runtime rt(2, 2);
    EXPECT_EQ(new_thread_ids(before).size(), 0u);
    rt.start();
    // The workers, the blocking pool and the resolver's lookup thread.
    ours = new_thread_ids(before);
    EXPECT_EQ(ours.size(), 5u);
    EXPECT_EQ(rt.block_on(hop(rt.blocking_executor())), 1);
    rt.stop();
    rt.join();
    EXPECT_EQ(settled_count_of(ours, 1), 1u);
  }
  EXPECT_EQ(settled_count_of(ours, 0), 0u);
}

// Building a runtime takes its reactor's descriptors then: without them the
// constructor fails, rather than a task at its first timer or socket.
TEST(RuntimeTest, WhatTheSystemRefusesFailsTheBuildNotALaterTask) {
  // The undefined-behaviour sanitizer that comes with the address sanitizer
  // checks a virtual call by writing the object's memory into a pipe, which
  // a process out of descriptors cannot open: it then reports every such
  // call as made on an invalid object.
  if (platform::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own checks need descriptors";
  std::vector<int> held;
  {
    // Use up the descriptors, down to a limit just above the lowest ones.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    std::optional<std::string> refused;
    try {
      Runtime rt(1, 1);
    } catch (const boost::system::system_error& e) {
      refused = e.code().message();
    }
    for (int fd : held) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(refused, std::optional<std::string>("Too many open files"));
  }
}

// A handler that throws on a worker: logged, kept as the runtime's failure,
// the hook told once, a block_on caller released; the other tasks go on.
// The handler that throws is queued by the waited-for task itself, so the
// failure comes while block_on() waits: queued before the call, it could be
// over before the call began and would not end that wait.
asio::awaitable<void> break_a_worker_then_wait(asio::any_io_executor ex, CancellationToken never) {
  asio::post(ex, [] { throw std::runtime_error("handler broke"); });
  co_await never.wait();
}

TEST(RuntimeTest, AnExceptionOutOfAWorkerIsAFailureNotAnAbort) {
  auto logs = platform::log::CaptureSink::install();
  Runtime rt(2, 1);
  std::atomic<int> hooked{0};
  rt.on_failure([&hooked] { ++hooked; });
  rt.start();
  CancellationToken never;
  EXPECT_THROW(rt.block_on(break_a_worker_then_wait(rt.executor(), never)),
               platform::RuntimeFailed);
  ASSERT_TRUE(rt.failure());
  EXPECT_EQ(rt.failure()->display(), "handler broke");
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(rt.block_on(hop(rt.blocking_executor())), 1);  // still running
  bool logged = false;
  for (const auto& r : logs->records())
    logged |= r.level == platform::log::Level::Error &&
              r.message == "Asynchronous runtime worker failed: handler broke";
  EXPECT_TRUE(logged);
  never.cancel();
  platform::log::set_sink(nullptr);
}

// Under a narrowed affinity mask the runtime counts only the CPUs it may
// use (checked on a thread of its own, whose mask is its own).
TEST(RuntimeTest, OneWorkerPerProcessorOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const std::size_t allowed = std::size_t(CPU_COUNT(&all));
  EXPECT_EQ(platform::available_processors(), allowed);
  std::size_t one = 0, workers = 0;
  std::thread([&] {
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &first);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof first, &first) != 0) return;
    one = platform::available_processors();
    workers = Runtime().workers();
  }).join();
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(workers, 1u);
}

// 1 MiB: the C library may hand a thread a cached stack of up to four times
// the size asked for, and the earlier tests' threads left 8 MiB ones.
TEST(ThreadTest, ADetachedThreadGetsTheStackItAskedFor) {
  constexpr std::size_t kAsked = std::size_t{1024} * 1024;
  auto stack = std::make_shared<std::promise<std::size_t>>();
  auto got = stack->get_future();
  platform::spawn_detached(
      [stack] {
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        }
        stack->set_value(size);
      },
      kAsked);
  EXPECT_EQ(got.get(), kAsked);
}

asio::awaitable<void> finish_later(std::atomic<bool>& finished) {
  asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
  co_await t.async_wait(asio::use_awaitable);
  finished = true;
}

// Winding down waits for the work in flight, and no longer than asked for
// work that never ends.
TEST(RuntimeTest, WindDownLetsTasksFinishAndGivesUpOnOnesThatNeverDo) {
  {
    Runtime rt(2, 1);
    rt.start();
    std::atomic<bool> finished{false};
    asio::co_spawn(rt.executor(), finish_later(finished), asio::detached);
    EXPECT_TRUE(rt.wind_down(20s));
    EXPECT_TRUE(finished);
  }
  Runtime rt(2, 1);
  rt.start();
  CancellationToken never;
  asio::co_spawn(rt.executor(), never.wait(), asio::detached);
  EXPECT_FALSE(rt.wind_down(200ms));
  never.cancel();
}

}  // namespace
