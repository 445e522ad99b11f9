/*
 * Checks one partition's producer at three levels: the sticky end signal, the task that waits on
 * it among other wake-ups, and the flush that turns queued batches into a produce request. The
 * first two levels run on a local io_context without a cluster; the flush tests run against a
 * simulated cluster on the fixture's runtime. In those, Partition0 holds a queue that the producer
 * shares. A test puts batches in, keeps each batch's outcome, calls the flush itself, and then
 * compares the request the SPU received with what the outcomes report.
 */
#include "partition_producer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "cluster_fixture.hpp"
#include "platform/select.hpp"

namespace fluvio::producer {
namespace {

using namespace producer_test;
using platform::log::CaptureSink;
using platform::log::Level;
using testbed::SimCluster;
using testbed::SimTopic;

// A select branch that is never ready. Its watch calls `on_watch`: a
// select tries every branch first and then watches them in their order.
struct Probe {
  using value_type = std::monostate;
  std::function<void()> on_watch;
  std::optional<value_type> try_take() { return std::nullopt; }
  // The false sends the select on to its next branch, which the BetweenTheLooks case needs: the
  // wait behind the probe must still take its second look.
  bool watch(const platform::WaiterPtr&, const asio::any_io_executor&) {
    if (on_watch) on_watch();
    return false;
  }
  void unwatch(const platform::WaiterPtr&) {}
};

// The branches are taken by value, so they live in the coroutine frame for as long as the select
// is suspended. `done` turns true only once the select has returned, so a false after a poll means
// it is still waiting.
template <class A, class B>
asio::awaitable<void> select_two(A a, B b, bool* done) {
  auto waiting = platform::select(std::move(a), std::move(b));
  co_await std::move(waiting);
  *done = true;
}

// "level message [span]" of every record of the producer's target.
std::vector<std::string> producer_lines(const CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    // Records of other targets are dropped, which lets the tests compare the whole list and so
    // catch extra lines as well as missing ones.
    if (r.target != "fluvio::producer") continue;
    out.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message + " [" +
                  r.span + "]");
  }
  return out;
}

// The wait looks at the flag twice: once when the select tries its branches and once when it is
// watched. Each look has its own trace line, and a flag set after both wakes the wait with no
// trace at all. The three cases place set() before, between and after the looks.
TEST(EndSignal, TracesTheLookThatFoundItSet) {
  enum class SetAt { BeforeWaiting, BetweenTheLooks, WhileListening };
  const struct {
    const char* name;
    SetAt at;
    std::vector<std::string> lines;
  } cases[] = {
      {"before", SetAt::BeforeWaiting, {"TRACE before, flag is set [run]"}},
      {"between", SetAt::BetweenTheLooks, {"TRACE after flag is set [run]"}},
      {"while", SetAt::WhileListening, {}},
  };
  // The span's name is what shows up as "[run]" in the expected lines.
  const auto span = platform::log::Span().child("run", Level::Info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = CaptureSink::install();
    StickyEvent end;
    bool listening = false;
    bool done = false;
    // Declared last and therefore destroyed first, while the event and the flags that its
    // coroutines point to still exist.
    asio::io_context io;
    if (c.at == SetAt::BeforeWaiting) end.set();
    if (c.at == SetAt::BetweenTheLooks) {
      // The probe comes first, so it sets the flag after the wait's first
      // look and before its listener.
      asio::co_spawn(io, select_two(Probe{[&] { end.set(); }}, end.wait(span), &done),
                     asio::detached);
    } else {
      // The wait comes first here, so once the probe's watch has run, the wait has already taken
      // its second look and is listening.
      asio::co_spawn(io, select_two(end.wait(span), Probe{[&] { listening = true; }}, &done),
                     asio::detached);
    }
    // Runs what is ready without blocking: a flag set early has finished the select by now,
    // otherwise it stays suspended.
    io.poll();
    if (c.at == SetAt::WhileListening) {
      EXPECT_TRUE(listening);
      EXPECT_FALSE(done);
      end.set();
      // Returns as soon as no work is left, so the 30 seconds are a ceiling for a hang and not a
      // delay.
      io.run_for(std::chrono::seconds(30));
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(producer_lines(*sink), c.lines);
  }
  // Takes out the last case's sink, so that later tests do not log into it.
  platform::log::set_sink(nullptr);
}

TEST(PartitionTask, EndsOnTheEndSignal) {
  for (const bool set_first : {true, false}) {
    SCOPED_TRACE(set_first);
    auto sink = CaptureSink::install();
    auto control = std::make_shared<PartitionControl>();
    // The pool is null, so the test holds only while the path to the end needs no connection.
    auto producer = std::make_shared<const PartitionProducer>(PartitionProducer{
        codec::PartitionKey{"t", 0}, std::make_shared<const TopicProducerConfig>(), nullptr,
        std::make_shared<PartitionBatches>(), std::make_shared<ErrorSlot>()});
    asio::io_context io;
    bool done = false;
    if (set_first) control->end.set();
    // The handler gets a null exception_ptr when the task returns normally.
    asio::co_spawn(io, run(producer, control), [&](const std::exception_ptr& e) {
      EXPECT_FALSE(e);
      done = true;
    });
    io.poll();
    if (!set_first) {
      EXPECT_FALSE(done);
      control->end.set();
    }
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(done);
    std::vector<std::string> expected = {"INFO partition producer end event received [run]",
                                         "INFO partition producer end [run]"};
    // Only a flag set before the start is found by the first look, and that look logs before the
    // task reports the event.
    if (set_first) expected.insert(expected.begin(), "TRACE before, flag is set [run]");
    EXPECT_EQ(producer_lines(*sink), expected);
  }
  platform::log::set_sink(nullptr);
}

asio::awaitable<void> count_wakes(PartitionControl* control, BatchEvents* events,
                                  std::optional<std::chrono::steady_clock::time_point> linger_at,
                                  int draws, std::vector<int>* wins) {
  for (int i = 0; i < draws; ++i) {
    auto waking = next_wake({}, *control, *events, linger_at);
    const Wake which = co_await std::move(waking);
    // The value of Wake is used as an index, so it must stay below the five slots of `wins`, and
    // its order must match `shares`: the end signal is slot 0, the linger timer slot 4.
    ++(*wins)[static_cast<std::size_t>(which)];
  }
}

// Every wait ready: the random start alone decides. It is drawn over all
// five waits; a disarmed linger timer is skipped, so a start there goes on
// to the end signal, which then wins two draws in five.
TEST(PartitionTask, TheStartIsDrawnOverFiveWaitsWhetherTheTimerIsArmedOrNot) {
  constexpr int kDraws = 4000;
  const struct {
    const char* name;
    bool armed;
    std::vector<double> shares;  // of the wins, per wait
  } cases[] = {
      {"disarmed", false, {0.4, 0.2, 0.2, 0.2, 0.0}},
      {"armed and due", true, {0.2, 0.2, 0.2, 0.2, 0.2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionControl control;
    BatchEvents events;
    control.end.set();
    // A win uses up a notification, so each notifier gets one per draw and cannot run dry even if
    // it won them all. The end signal stays set, so one set() is enough.
    for (int i = 0; i < kDraws; ++i) {
      control.flush.notify();
      events.batch_full.notify();
      events.new_batch.notify();
    }
    std::optional<std::chrono::steady_clock::time_point> linger_at;
    // Already due at the first draw, and passed by value to each wait, so it stays due for all of
    // them.
    if (c.armed) linger_at = std::chrono::steady_clock::now();
    std::vector<int> wins(5, 0);
    asio::io_context io;
    asio::co_spawn(io, count_wakes(&control, &events, linger_at, kDraws, &wins),
                   [](const std::exception_ptr& e) { EXPECT_FALSE(e); });
    io.run_for(std::chrono::seconds(30));
    // With 4000 draws a share of 0.2 means 800 wins, and 600 to 1000 are accepted.
    for (std::size_t i = 0; i < wins.size(); ++i) {
      // 0.05 is more than six standard deviations at this many draws.
      EXPECT_NEAR(double(wins[i]) / kDraws, c.shares[i], 0.05) << "wait " << i;
    }
  }
}

// Holding the client by shared_ptr in the frame keeps it alive across the await, since the call
// below takes only a reference.
asio::awaitable<core::AnyResult<std::shared_ptr<core::SpuConnectionPool>>> pool_of(
    std::shared_ptr<core::FluvioClient> client) {
  auto starting = core::get_or_start_spu_pool(*client);
  co_return co_await std::move(starting);
}

asio::awaitable<core::ClientResult<void>> flush_once(
    std::shared_ptr<const PartitionProducer> producer, Batches which) {
  auto flushing = flush_ready_batches({}, std::move(producer), which);
  co_return co_await std::move(flushing);
}

asio::awaitable<std::optional<BatchResult>> result_of(std::shared_ptr<BatchOutcome> outcome) {
  auto reading = outcome->result();
  co_return co_await std::move(reading);
}

// No partition task is started for this producer, so nothing leaves the queue until a test calls
// the flush.
struct Partition0 {
  explicit Partition0(ClusterFixture& f, TopicProducerConfig config = {}) {
    // Qualified because plain `run` also names the partition task.
    auto pool = producer_test::run(f.rt, pool_of(f.client));
    EXPECT_TRUE(pool);
    batches = std::make_shared<PartitionBatches>();
    producer = std::make_shared<const PartitionProducer>(PartitionProducer{
        codec::PartitionKey{"t", 0}, std::make_shared<const TopicProducerConfig>(std::move(config)),
        *pool, batches, std::make_shared<ErrorSlot>()});
  }
  enum class Fill { Open, Full };
  // A queued batch holding the given values, marked full or not.
  std::shared_ptr<BatchOutcome> queue(const std::vector<std::string>& values,
                                      Fill fill = Fill::Open) {
    MemoryBatch b(16384, 1048576, Compression::None, std::chrono::steady_clock::now());
    for (auto& v : values) EXPECT_TRUE(push_record(b, record_of(v)));
    // Set by hand, so a batch of a few bytes can count as full.
    b.is_full = fill == Fill::Full;
    // Copied out before the batch is moved into the queue; afterwards this pointer is the test's
    // way to the result.
    auto outcome = b.outcome;
    // Held until the return, because the queue's batches are guarded by this mutex.
    platform::LockGuard l(batches->queue.mu);
    batches->queue.batches.push_back(std::move(b));
    return outcome;
  }
  std::shared_ptr<PartitionBatches> batches;
  std::shared_ptr<const PartitionProducer> producer;
};

TEST(FlushReadyBatches, EachReadyBatchIsAnEntryAndResultsPairByPosition) {
  ClusterFixture f(SimCluster::Options{.topics = {SimTopic("t", 1)}});
  ASSERT_TRUE(f.client);
  Partition0 s(f);
  // None of the three is marked full, so they count as ready by their age under the default
  // linger.
  auto first = s.queue({"a", "b"});
  auto second = s.queue({"c"});
  auto third = s.queue({"d", "e", "f"});
  ASSERT_TRUE(producer_test::run(f.rt, flush_once(s.producer, Batches::Ready)));

  auto requests = f.nonempty_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& entries = requests[0].topics.at(0).partitions;
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.partition_index, 0u);
  // base_offset n - 1 and last_offset_delta n - 1, in queue order.
  EXPECT_EQ(entries[0].records.batches.at(0).base_offset, 1);
  EXPECT_EQ(entries[1].records.batches.at(0).base_offset, 0);
  EXPECT_EQ(entries[2].records.batches.at(0).header.last_offset_delta, 2);

  // The SPU stored them one after the other: offsets 0, 2 and 3.
  std::vector<std::int64_t> bases;
  // The batches hold 2, 1 and 3 records, so the second starts at 0 + 2 = 2 and the third at 2 + 1
  // = 3.
  for (auto& o : std::vector{first, second, third}) {
    auto r = producer_test::run(f.rt, result_of(o));
    ASSERT_TRUE(r);
    // std::get throws unless the result is Ready, so this also checks that the default delivery
    // waited for the SPU's answer.
    const auto& ready = std::get<BatchResult::Ready>(r->value);
    EXPECT_TRUE(ready.error_code.is_none());
    bases.push_back(ready.base_offset);
  }
  EXPECT_EQ(bases, (std::vector<std::int64_t>{0, 2, 3}));
}

TEST(FlushReadyBatches, OnlyReadyBatchesFromTheFrontGoUnlessForced) {
  ClusterFixture f(SimCluster::Options{.topics = {SimTopic("t", 1)}});
  ASSERT_TRUE(f.client);
  TopicProducerConfig lingering;
  // Far longer than the test runs, so age cannot make a batch ready.
  lingering.linger = std::chrono::hours(1);
  Partition0 s(f, lingering);
  auto open = s.queue({"open"});
  auto full = s.queue({"full"}, Partition0::Fill::Full);
  // The front batch is neither full nor old: nothing goes, though the one
  // behind it is full; the request still goes out, with no entry.
  ASSERT_TRUE(producer_test::run(f.rt, flush_once(s.producer, Batches::Ready)));
  EXPECT_TRUE(f.nonempty_requests().empty());
  // Counts requests without entries too, unlike nonempty_requests().
  EXPECT_EQ(f.cluster.spu().produce_requests().size(), 1u);
  // Forced, both go.
  ASSERT_TRUE(producer_test::run(f.rt, flush_once(s.producer, Batches::All)));
  auto requests = f.nonempty_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].topics.at(0).partitions.size(), 2u);
  platform::LockGuard l(s.batches->queue.mu);
  EXPECT_TRUE(s.batches->queue.batches.empty());
}

// Adds up the partition results over all topics. A failed or absent response counts as 0, so a
// caller that expects more also checks that a response came.
asio::awaitable<std::size_t> deferred_entries(std::shared_ptr<DeferredResponse> response) {
  auto reading = response->get();
  auto outcome = co_await std::move(reading);
  if (!outcome || !*outcome) co_return 0;
  std::size_t n = 0;
  for (const auto& t : (**outcome).responses) n += t.partitions.size();
  co_return n;
}

TEST(FlushReadyBatches, AtMostOnceSendsWithoutWaitingAndDefersTheResults) {
  ClusterFixture f(SimCluster::Options{.topics = {SimTopic("t", 1)}});
  ASSERT_TRUE(f.client);
  TopicProducerConfig once;
  once.delivery_semantic = AtMostOnce{};
  Partition0 s(f, once);
  auto first = s.queue({"a"});
  auto second = s.queue({"b"});
  ASSERT_TRUE(producer_test::run(f.rt, flush_once(s.producer, Batches::Ready)));
  auto r1 = producer_test::run(f.rt, result_of(first));
  auto r2 = producer_test::run(f.rt, result_of(second));
  ASSERT_TRUE(r1 && r2);
  const auto& d1 = std::get<BatchResult::Deferred>(r1->value);
  const auto& d2 = std::get<BatchResult::Deferred>(r2->value);
  // The position is the batch's place in the request, in queue order, and picks its entry out of
  // the shared response.
  EXPECT_EQ(d1.position, 0u);
  EXPECT_EQ(d2.position, 1u);
  EXPECT_EQ(d1.response, d2.response);  // one response, shared
  EXPECT_EQ(producer_test::run(f.rt, deferred_entries(d1.response)), 2u);
  EXPECT_TRUE(eventually([&] { return f.cluster.records("t", 0).size() == 2; }));
}

TEST(FlushReadyBatches, AMissingPartitionLeavesTheBatchesQueued) {
  ClusterFixture f(SimCluster::Options{.topics = {SimTopic("t", 1)}});
  ASSERT_TRUE(f.client);
  Partition0 s(f);
  // Shares the queue and pool of `s` but names partition 9, while the topic has only partition 0.
  auto other = std::make_shared<const PartitionProducer>(
      PartitionProducer{codec::PartitionKey{"t", 9}, s.producer->config, s.producer->spu_pool,
                        s.batches, s.producer->error_slot});
  s.queue({"kept"});
  // Forced, so that a batch not being ready cannot be the reason it stays queued.
  auto r = producer_test::run(f.rt, flush_once(other, Batches::All));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Partition not found: t-9");
  platform::LockGuard l(s.batches->queue.mu);
  EXPECT_EQ(s.batches->queue.batches.size(), 1u);
}

}  // namespace
}  // namespace fluvio::producer
