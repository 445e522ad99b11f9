// A consumer under a backlog at a leader that paces its fetch streams (the
// simulated cluster's default): the next response of a stream comes only
// once the position of the last one is reported. The socket wait is short
// and records are taken slowly, so that any answer the client leaves unread
// behind fetch data, or any report it fails to send, shows as a time-out,
// an ERROR line or a partition that stops.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cluster_client.hpp"
#include "cluster_sim/sim_cluster.hpp"
#include "fluvio/consumer/consumer.hpp"
#include "platform/log_capture.hpp"
#include "platform/sanitizers.hpp"
#include "test_runtime.hpp"

namespace consumer_test::backlog {
namespace {
namespace core = fluvio::core;

class Backlog : public ::testing::Test {
 protected:
  void SetUp() override { log = CaptureSink::install(); }
  void TearDown() override {
    client.reset();
    tasks.close();
    rt.run(tasks.wait());
  }

  void start(std::uint32_t partitions) {
    cluster.emplace(testbed::SimCluster::Options{.topics = {{"b", partitions}}});
  }
  ConsumerStream open_stream(std::chrono::nanoseconds flush_period, std::int32_t max_bytes = 0,
                             std::chrono::milliseconds socket_wait = 1s) {
    auto c = rt.run(connect_client(cluster->address(), socket_wait));
    EXPECT_TRUE(c) << c.error().display();
    client = *c;
    ConsumerSettingsBuilder b;
    b.topic("b")
        .consumer_id("c")
        .offset_start(Offset::from_beginning(0))
        .offset_strategy(OffsetCommitMode::Auto)
        .flush_period(flush_period);
    if (max_bytes) b.max_bytes(max_bytes);
    auto s = rt.run(open(client, *b.build(), tasks));
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
  // The next record, within a hang guard far beyond any wait of the client.
  std::optional<ConsumedRecord> next(ConsumerStream& s) {
    auto taking = rt.start(s.next());
    if (taking.wait_for(30s) != std::future_status::ready) return std::nullopt;
    auto item = taking.get();
    if (!item || !*item) return std::nullopt;
    auto* r = std::get_if<ConsumedRecord>(&**item);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  std::size_t errors(std::string_view prefix = {}) const {
    std::size_t n = 0;
    for (const auto& r : log->records())
      n += r.level == Level::Error && r.message.rfind(prefix, 0) == 0;
    return n;
  }
  std::map<std::uint32_t, std::int64_t> stored_commits() {
    std::map<std::uint32_t, std::int64_t> last;
    for (const auto& x : cluster->spu().offset_commits())
      if (x.stored) last[x.partition] = std::max(last[x.partition], x.offset);
    return last;
  }

  std::shared_ptr<CaptureSink> log;
  std::optional<testbed::SimCluster> cluster;
  TestRuntime rt;
  platform::TaskTracker tasks;
  std::shared_ptr<core::FluvioClient> client;
};

struct BacklogCase {
  std::uint32_t partitions;
  int records;  // per partition, 100 kB each: beyond the budget in all
  std::chrono::milliseconds per_record;
  // Short, but beyond what the leader and the client take to push the
  // data ahead of an answer through the connection once it is read.
  std::chrono::milliseconds socket_wait;
};
void PrintTo(const BacklogCase& c, std::ostream* os) { *os << c.partitions << " partitions"; }

class BacklogOfPartitions : public Backlog, public ::testing::WithParamInterface<BacklogCase> {};

// One partition: a response's worth (about ten records) takes longer than
// the socket wait. Twenty: the leader alone keeps 20 x (the response being
// walked + the next) in flight, beyond the 16 MiB budget. Sixty-four: the
// first responses alone are four budgets. With the records taken round the
// partitions (the fourteen or so responses the budget holds are walked side
// by side), the budget stays full for longer than the socket wait. Every record comes once and in
// order, commits are stored while the records are taken and at release,
// nothing is logged as an error, and the budget is never overrun.
TEST_P(BacklogOfPartitions, DrainsWithCommitsAndNoTimeOut) {
  if (platform::kThreadSanitizer)
    GTEST_SKIP() << "tens of megabytes through the race detector take minutes";
  auto c = GetParam();
  // The address sanitizer makes the leader and the client several times
  // slower at pushing the data ahead of an answer through the connection,
  // which counts against the socket wait.
  if (platform::kAddressSanitizer) c.socket_wait *= 3;
  start(c.partitions);
  const std::string pad(100'000, 'x');
  for (std::uint32_t p = 0; p < c.partitions; ++p)
    for (int i = 0; i < c.records; ++i) cluster->append("b", p, std::to_string(i) + pad);
  {
    auto s = open_stream(1s, 0, c.socket_wait);
    std::map<std::uint32_t, std::int64_t> next_offset;
    const int total = c.records * int(c.partitions);
    std::size_t most = 0;
    for (int i = 0; i < total; ++i) {
      auto r = next(s);
      ASSERT_TRUE(r) << "record " << i << " of " << total << " never came";
      auto& want = next_offset[r->partition];
      ASSERT_EQ(r->offset, want) << "partition " << r->partition;
      ASSERT_EQ(r->record.value.as_text().substr(0, std::to_string(want).size() + 1),
                std::to_string(want) + "x");
      ++want;
      most = std::max(most, s.charged_bytes());
      std::this_thread::sleep_for(c.per_record);
    }
    EXPECT_LE(most, kMaxBufferedFetchBytes);
    const auto during = stored_commits();
    EXPECT_EQ(during.size(), c.partitions) << "commits while the records were taken";
  }
  std::map<std::uint32_t, std::int64_t> want;
  for (std::uint32_t p = 0; p < c.partitions; ++p) want[p] = c.records - 1;
  EXPECT_TRUE(eventually([&] { return stored_commits() == want; }, 20s));
  tasks.close();
  rt.run(tasks.wait());
  for (const auto& r : log->records()) EXPECT_NE(r.level, Level::Error) << r.message;
}

INSTANTIATE_TEST_SUITE_P(Partitions, BacklogOfPartitions,
                         ::testing::Values(BacklogCase{1, 180, 130ms, 1s},
                                           BacklogCase{20, 21, 45ms, 3s},
                                           BacklogCase{64, 12, 20ms, 3s}),
                         [](const auto& info) { return std::to_string(info.param.partitions); });

// A pacing leader and the faults that time a report or a commit out: its
// answer lost, or the leader silent for longer than the socket wait. The
// time-out is logged, and the partition goes on: the next report still goes
// out on the stream's connection (stale by then for everything else), so
// the leader resumes and every record still comes.
TEST_F(Backlog, APartitionGoesOnAfterATimedOutReportOrCommit) {
  start(1);
  int appended = 0;
  auto append = [&](int n) {
    for (int i = 0; i < n; ++i, ++appended) cluster->append("b", 0, "r" + std::to_string(appended));
  };
  append(10);
  auto& spu = cluster->spu();
  spu.drop_next_offset_update_answers(1);
  // A commit at every record, one batch a response.
  auto s = open_stream(0s, 1);
  std::int64_t want = 0;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i, ++want) {
      auto r = next(s);
      ASSERT_TRUE(r) << "offset " << want << " never came";
      ASSERT_EQ(r->offset, want);
    }
  };
  take(10);
  ASSERT_TRUE(eventually([&] { return errors("error sending offset: ") == 1; }, 20s));

  spu.drop_next_offset_commit_answers(1);
  append(10);
  take(10);
  ASSERT_TRUE(eventually([&] { return errors("offset flush request error: ") == 1; }, 20s));

  // Silent: the report of the response taken now is not read until the
  // leader wakes again. The leader has the report of the last one first,
  // so that the next response goes out before it stops reading.
  auto reported = [&](std::int64_t n) {
    for (const auto& u : spu.offset_updates())
      if (u.offset == n) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return reported(want); }, 20s));
  append(3);
  ASSERT_TRUE(eventually([&] { return s.buffered_bytes() > 0; }, 20s));
  spu.peer().pause_reading(true);
  take(1);
  ASSERT_TRUE(eventually([&] { return errors("error sending offset: ") == 2; }, 20s));
  spu.peer().pause_reading(false);
  take(2);
  append(5);
  take(5);
  EXPECT_EQ(errors("error sending offset: "), 2u);
  // The commits queued during the silence time out as well; nothing else
  // is an error.
  EXPECT_EQ(errors(), errors("error sending offset: ") + errors("offset flush request error: "));
  EXPECT_TRUE(eventually([&] { return stored_commits()[0] >= want - 2; }, 20s));
}

}  // namespace
}  // namespace consumer_test::backlog
