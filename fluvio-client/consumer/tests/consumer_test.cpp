// open_consumer against the simulated cluster: a controller serving the
// metadata and an SPU that answers offset queries, streams its stored
// batches and records offset reports and commits.
#include "fluvio/consumer/consumer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "cluster_client.hpp"
#include "cluster_sim/sim_cluster.hpp"
#include "fluvio/core/spu_pool.hpp"
#include "fluvio/producer/producer.hpp"
#include "platform/log_capture.hpp"
#include "test_runtime.hpp"

namespace consumer_test {
namespace {
namespace core = fluvio::core;
using codec::Compression;

asio::awaitable<std::string> publish(std::shared_ptr<core::FluvioClient> client,
                                     std::string topic) {
  // Each call named before it is awaited (g++ 12 and temporaries in co_await).
  fluvio::producer::TopicProducerConfig config;
  auto making = fluvio::producer::topic_producer_with_config(*client, topic, std::move(config));
  auto made = co_await std::move(making);
  if (!made) co_return made.error().display();
  const std::string value = "reply";
  auto sending = made->send(std::nullopt, value);
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent.error().display();
  auto flushing = made->flush();
  auto flushed = co_await std::move(flushing);
  co_return flushed ? "ok" : flushed.error().display();
}

std::vector<codec::Record> records_of(const std::vector<std::string>& values) {
  std::vector<codec::Record> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(testbed::sim_record(v));
  return out;
}

class Consumer : public ::testing::Test {
 protected:
  void SetUp() override { log = CaptureSink::install(); }
  void TearDown() override {
    clients.clear();
    tasks.close();
    rt.run(tasks.wait());
  }

  std::shared_ptr<core::FluvioClient> client() {
    auto c = rt.run(connect_client(cluster.address()));
    EXPECT_TRUE(c) << c.error().display();
    clients.push_back(*c);
    return *c;
  }
  core::AnyResult<ConsumerStream> open_with(const ConsumerSettingsBuilder& b) {
    auto settings = b.build();
    EXPECT_TRUE(settings);
    return rt.run(open(client(), *settings, tasks));
  }
  static ConsumerSettingsBuilder settings(std::string topic, Offset start) {
    ConsumerSettingsBuilder b;
    b.topic(std::move(topic))
        .consumer_id("c")
        .offset_start(start)
        .offset_strategy(OffsetCommitMode::Auto);
    return b;
  }
  std::vector<std::string> take(ConsumerStream& s, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto item = rt.run(s.next());
      if (!item) {
        out.push_back("end");
        break;
      }
      if (auto* r = std::get_if<ConsumedRecord>(&*item))
        out.push_back(std::to_string(r->partition) + "@" + std::to_string(r->offset) + "=" +
                      std::string(r->record.value.as_text()));
      else
        out.push_back("error: " + std::get<codec::ErrorCode>(*item).display());
    }
    return out;
  }
  std::shared_ptr<CaptureSink> log;
  testbed::SimCluster cluster{{.topics = {{"t", 3}, {"data", 1}}}};
  TestRuntime rt;
  platform::TaskTracker tasks;
  std::vector<std::shared_ptr<core::FluvioClient>> clients;
};

TEST_F(Consumer, StartOffsetsFromTheLeadersOffsets) {
  for (std::uint32_t p = 0; p < 3; ++p) cluster.set_offsets("t", p, 100, 250);
  const struct {
    Offset start;
    std::int64_t want;
  } cases[] = {
      {Offset::from_beginning(0), 100}, {Offset::from_beginning(500), 250},
      {Offset::from_end(10), 240},      {Offset::from_end(1000), 100},
      {Offset::absolute(10), 10},       {Offset::absolute(-5), 0},
  };
  std::size_t streams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.debug());
    auto s = open_with(settings("t", c.start));
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(cluster.spu().wait_for_fetch_streams(streams + 3, 10s));
    auto fetches = cluster.spu().fetch_streams();
    for (std::uint32_t p = 0; p < 3; ++p) {
      const auto& f = fetches[streams + p];
      EXPECT_EQ(f.partition, p);  // opened in partition order
      EXPECT_EQ(f.fetch_offset, c.want);
      EXPECT_EQ(f.version, 23);
      EXPECT_EQ(f.consumer_id, std::optional<std::string>("c"));
      EXPECT_EQ(f.max_bytes, 1048890);
    }
    streams += 3;
  }
  // Each partition's offsets were asked for with the consumer id.
  auto queries = cluster.spu().peer().requests(codec::api_key::kFetchOffsets);
  ASSERT_EQ(queries.size(), 3 * std::size(cases));
  for (std::size_t i = 0; i < 3; ++i) {
    auto q = testbed::decode_request<codec::FetchOffsetsRequest>(queries[i]);
    ASSERT_TRUE(q);
    ASSERT_EQ(q->topics.size(), 1u);
    EXPECT_EQ(q->topics[0].name, "t");
    ASSERT_EQ(q->topics[0].partitions.size(), 1u);
    EXPECT_EQ(q->topics[0].partitions[0].partition_index, i);
    EXPECT_EQ(q->consumer_id, std::optional<std::string>("c"));
  }
}

TEST_F(Consumer, StreamFetchVersionAndItsWarnings) {
  const char* kChaining =
      "SPU does not support SmartModule chaining. SmartModules will not be applied to the stream";
  const char* kOffsets = "SPU does not support Offset Management API";
  const struct {
    std::vector<codec::ApiVersionKey> fetch;
    std::int16_t want;
    std::size_t chaining, offsets;
  } cases[] = {
      {{{1003, 0, 21}}, 17, 1, 1},
      {{{1003, 10, 30}}, 23, 0, 0},
      {{{1003, 22, 22}}, 22, 0, 1},
      {{{1003, 0, 21}, {1003, 22, 23}}, 23, 0, 0},
  };
  std::size_t streams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<codec::ApiVersionKey> table = {
        {0, 0, 23}, {1002, 22, 23}, {1005, 0, 0}, {1006, 22, 23}};
    table.insert(table.end(), c.fetch.begin(), c.fetch.end());
    cluster.spu().peer().set_api_versions(table, "0.11.0");
    log->clear();
    // One partition, through a client of its own: a new leader connection.
    auto s = open_with(settings("t", Offset::from_end(0)).partitions({1}));
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(cluster.spu().wait_for_fetch_streams(streams + 1, 10s));
    auto fetches = cluster.spu().fetch_streams();
    EXPECT_EQ(fetches.back().version, c.want);
    EXPECT_EQ(log->count(Level::Warn, kChaining), c.chaining);
    EXPECT_EQ(log->count(Level::Warn, kOffsets), c.offsets);
    ++streams;
  }
  // Without a consumer id the offset warning never comes.
  log->clear();
  ConsumerSettingsBuilder b;
  b.topic("t").partitions({0}).offset_start(Offset::from_end(0));
  auto s = open_with(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(log->count(Level::Warn, kOffsets), 0u);
}

TEST_F(Consumer, MissingTopicOpensNothing) {
  auto s = open_with(settings("nope", Offset::from_beginning(0)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Topic not found: nope");
  EXPECT_TRUE(cluster.spu().peer().requests(codec::api_key::kFetchOffsets).empty());
}

TEST_F(Consumer, MissingOffsetEntryFailsTheOpenAndReleasesTheOpenedOnes) {
  cluster.omit_offsets("t", 1);
  auto s = open_with(settings("t", Offset::from_beginning(0)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "no replica offset for: t-1");
  EXPECT_EQ(cluster.spu().fetch_streams().size(), 1u);  // partition 0 only
}

TEST_F(Consumer, TooManyPartitionsFailTheOpen) {
  auto c = client();
  auto pool = rt.run(core::get_or_start_spu_pool(*c));
  ASSERT_TRUE(pool);
  auto topics = cluster.topic_objects();
  auto huge = topics.at(0);
  huge.name = "huge";
  huge.spec.replicas = codec::ReplicaComputed{codec::ReplicaParams{70000, 1, false}};
  // Into the model: a watch the simulator has not registered yet gets it too.
  cluster.put_topic_object(huge);
  ASSERT_TRUE(eventually(
      [&] { return (*pool)->metadata().topics->try_read_object("huge", [](auto&) {}); }));
  auto built = settings("huge", Offset::from_beginning(0)).build();
  auto s = rt.run(open(c, *built, tasks));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "topic huge has 70000 partitions, more than the 65536 a consumer opens");
  EXPECT_TRUE(cluster.spu().peer().requests(codec::api_key::kFetchOffsets).empty());
}

TEST_F(Consumer, RecordsOffsetsAndCommits) {
  auto opened = open_with(settings("t", Offset::from_beginning(0)).flush_period(1s));
  ASSERT_TRUE(opened) << opened.error().display();
  std::optional<ConsumerStream> s(std::move(*opened));
  ASSERT_TRUE(cluster.spu().wait_for_fetch_streams(3, 10s));
  std::map<std::uint32_t, std::uint32_t> stream_of;
  for (const auto& f : cluster.spu().fetch_streams()) stream_of[f.partition] = f.stream_id;

  // Batches of every compression, the simulator's own encoding.
  cluster.append_batch("t", 0, *testbed::sim_batch(records_of({"a0", "a1"}), Compression::Gzip));
  cluster.append_batch("t", 1, *testbed::sim_batch(records_of({"b0"}), Compression::Snappy));
  cluster.append_batch("t", 2, *testbed::sim_batch(records_of({"c0", "c1"}), Compression::Lz4));
  cluster.append_batch("t", 0, *testbed::sim_batch(records_of({"a2"}), Compression::Zstd));
  cluster.append_batch("t", 1, *testbed::sim_batch(records_of({"b1"}), Compression::None));
  auto got = take(*s, 7);
  std::map<char, std::vector<std::string>> per;
  for (const auto& g : got) per[g[0]].push_back(g);
  EXPECT_EQ(per['0'], (std::vector<std::string>{"0@0=a0", "0@1=a1", "0@2=a2"}));
  EXPECT_EQ(per['1'], (std::vector<std::string>{"1@0=b0", "1@1=b1"}));
  EXPECT_EQ(per['2'], (std::vector<std::string>{"2@0=c0", "2@1=c1"}));

  // Reports of the next offset, under the stream's id, up to the newest (a
  // report not sent yet gives way to a newer one).
  auto reported = [&](std::uint32_t p, std::int64_t offset) {
    auto u = cluster.spu().offset_updates();
    return std::any_of(u.begin(), u.end(), [&](const auto& x) {
      return x.session_id == stream_of[p] && x.offset == offset;
    });
  };
  EXPECT_TRUE(eventually([&] { return reported(0, 3) && reported(1, 2) && reported(2, 2); }));

  // A record taken a period after the first commits the one before it. (A
  // slow machine may have taken the first records a period after the open,
  // and so have committed some of them already: the commit looked for is the
  // one of partition 2.)
  std::this_thread::sleep_for(1100ms);
  cluster.append("t", 2, "c2");
  EXPECT_EQ(take(*s, 1), std::vector<std::string>{"2@2=c2"});
  std::optional<testbed::SimOffsetCommit> first;
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : cluster.spu().offset_commits()) {
      if (c.partition == 2) first = c;
    }
    return first.has_value();
  }));
  EXPECT_EQ(first->offset, 1);
  EXPECT_EQ(first->session_id, stream_of[2]);
  EXPECT_EQ(first->consumer_id, std::optional<std::string>("c"));
  // `flushed` moves with the leader's answer, just after it stored the commit.
  EXPECT_TRUE(eventually([&] {
    return s->offset_managers()[2]->store().debug() ==
           "OffsetLocalStore { seen: 2, comitted: 1, flushed: 1 }";
  })) << s->offset_managers()[2]->store().debug();

  // The release commits what each partition handed out last.
  s.reset();
  const std::map<std::uint32_t, std::int64_t> expected{{0, 2}, {1, 1}, {2, 2}};
  std::map<std::uint32_t, std::int64_t> last;
  EXPECT_TRUE(eventually([&] {
    last.clear();
    for (const auto& c : cluster.spu().offset_commits()) last[c.partition] = c.offset;
    return last == expected;
  }));
  EXPECT_EQ(last, expected);
  // Logged once each final commit's answer is in: they show what was accepted.
  EXPECT_TRUE(eventually([&] {
    return log->count(Level::Info,
                      "offsets flushed on drop, with: OffsetLocalStore { seen: 2, comitted: 2, "
                      "flushed: 2 }") == 2;
  }));
}

TEST_F(Consumer, PublishOnTheSameLeaderWhileTheConsumerIsNotRead) {
  auto c = client();
  auto s =
      rt.run(open(c, *settings("t", Offset::from_beginning(0)).partitions({0}).build(), tasks));
  ASSERT_TRUE(s);
  ASSERT_TRUE(cluster.spu().wait_for_fetch_streams(1, 10s));
  for (int i = 0; i < 25; ++i) cluster.append("t", 0, "cmd " + std::to_string(i));
  // The stream's responses wait in the consumer, untaken, and the leader
  // holds the rest until their positions are reported.
  ASSERT_TRUE(eventually([&] { return s->buffered_bytes() > 0; }));
  // A hang guard, not a measure: the publication comes back at once.
  auto published = rt.start(publish(c, "data"));
  ASSERT_EQ(published.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*published.get(), "ok");
  EXPECT_EQ(take(*s, 1), std::vector<std::string>{"0@0=cmd 0"});
}

// A backlog far beyond what the consumer holds (32 records of 1 MB, one
// per response): the fetch stream waits on its own connection, so a
// publication to the same leader and the commit at release do not wait
// behind it.
#if defined(__SANITIZE_THREAD__)
#define BRISK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRISK_UNDER_TSAN 1
#endif
#endif

TEST_F(Consumer, ABacklogBeyondTheBoundHoldsUpNeitherAPublicationNorTheCommit) {
#ifdef BRISK_UNDER_TSAN
  // 32 MB through the race detector take most of a minute; the other tests
  // here run the same paths under it.
  GTEST_SKIP() << "too slow under the thread sanitizer";
#endif
  // Unpaced: a leader that paces the stream never sends past the bound.
  cluster.set_mode(testbed::LeaderMode::Unpaced);
  const std::string pad(1'000'000, 'x');
  for (int i = 0; i < 32; ++i) cluster.append("t", 0, std::to_string(i) + pad);
  auto c = client();
  {
    auto s =
        rt.run(open(c, *settings("t", Offset::from_beginning(0)).partitions({0}).build(), tasks));
    ASSERT_TRUE(s) << s.error().display();
    // The backlog is flowing; the leader sends the answer below behind it.
    ASSERT_TRUE(eventually([&] { return s->buffered_bytes() >= kMaxBufferedFetchBytes / 2; }, 60s));
    // A hang guard, not a measure: the answer comes well within the 10 s
    // socket wait.
    auto published = rt.start(publish(c, "data"));
    ASSERT_EQ(published.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(*published.get(), "ok");
    EXPECT_LE(s->buffered_bytes(), kMaxBufferedFetchBytes);
    auto got = take(*s, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("0@0=0x", 0), 0u);
    EXPECT_EQ(got[1].rfind("0@1=1x", 0), 0u);
  }
  // The release commits the second record without waiting for the rest.
  ASSERT_TRUE(cluster.spu().wait_for_offset_commits(1, 8s));
  EXPECT_EQ(cluster.spu().offset_commits().back().offset, 1);
}

// Three partitions on one SPU and a publication to it: two connections in
// all, the pool's and the fetch streams' one. Every position report and
// commit of a stream goes on the connection that opened the stream, and is
// a session the leader knows there; so does the commit at release, which is
// answered before the offset task lets that connection go.
TEST_F(Consumer, OffsetRequestsTravelOnTheStreamsConnection) {
  auto c = client();
  std::optional<ConsumerStream> s;
  {
    auto opened = rt.run(open(c, *settings("t", Offset::from_beginning(0)).build(), tasks));
    ASSERT_TRUE(opened) << opened.error().display();
    s.emplace(std::move(*opened));
  }
  EXPECT_EQ(rt.run(publish(c, "data")), "ok");
  for (std::uint32_t p = 0; p < 3; ++p) {
    cluster.append("t", p, "x" + std::to_string(p));
    cluster.append("t", p, "y" + std::to_string(p));
  }
  EXPECT_EQ(take(*s, 6).size(), 6u);
  auto& peer = cluster.spu().peer();
  EXPECT_EQ(peer.connection_count(), 2u);
  const auto fetches = cluster.spu().fetch_streams();
  ASSERT_EQ(fetches.size(), 3u);
  const std::size_t fetch_conn = fetches[0].connection;
  for (const auto& f : fetches) EXPECT_EQ(f.connection, fetch_conn);
  for (const auto& r : peer.requests(codec::api_key::kProduce))
    EXPECT_NE(r.connection, fetch_conn) << "a publication on the fetch connection";

  s.reset();
  auto stored = [&] {
    std::map<std::uint32_t, std::int64_t> last;
    for (const auto& x : cluster.spu().offset_commits())
      if (x.stored) last[x.partition] = x.offset;
    return last;
  };
  const std::map<std::uint32_t, std::int64_t> want{{0, 1}, {1, 1}, {2, 1}};
  EXPECT_TRUE(eventually([&] { return stored() == want; })) << stored().size();
  tasks.close();
  rt.run(tasks.wait());
  ASSERT_FALSE(cluster.spu().offset_updates().empty());
  for (const auto& u : cluster.spu().offset_updates()) {
    EXPECT_EQ(u.connection, fetch_conn);
    EXPECT_TRUE(u.known) << "session " << u.session_id;
  }
  for (const auto& x : cluster.spu().offset_commits()) {
    EXPECT_EQ(x.connection, fetch_conn);
    EXPECT_TRUE(x.stored) << "session " << x.session_id;
  }
  for (const auto& r : log->records())
    EXPECT_NE(r.level, Level::Error) << r.message;  // every commit answered
  // Once the offset tasks have ended nothing holds the fetch connection.
  EXPECT_TRUE(eventually([&] { return peer.open_connections().size() == 1u; }));
}

// A backlog stored before the open, one batch a response: the leader sends
// each response once the position of the last one has been reported, and
// the consumer gets every record in order.
TEST_F(Consumer, APacedStreamDeliversABacklogOverManyResponses) {
  constexpr int kRecords = 40;
  for (int i = 0; i < kRecords; ++i) cluster.append("data", 0, "r" + std::to_string(i));
  auto s = open_with(settings("data", Offset::from_beginning(0)).max_bytes(1));
  ASSERT_TRUE(s) << s.error().display();
  std::vector<std::string> want;
  want.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i)
    want.push_back("0@" + std::to_string(i) + "=r" + std::to_string(i));
  EXPECT_EQ(take(*s, kRecords), want);
  auto reports = [&] {
    std::size_t n = 0;
    for (const auto& u : cluster.spu().offset_updates()) n += u.known;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return reports() >= std::size_t(kRecords); })) << reports();
}

// Records appended while the stream is being opened (before, during and
// after the fetch request reaches the leader) still come out once each, in
// offset order: the stored ones and the live ones never cross.
TEST_F(Consumer, RecordsAppendedDuringTheOpenComeOutOnceInOffsetOrder) {
  auto c = client();
  constexpr int kRounds = 40;
  constexpr int kLive = 6;
  std::int64_t next = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::int64_t start = next;
    cluster.append("data", 0, "stored " + std::to_string(round));
    std::thread live([&] {
      for (int i = 0; i < kLive; ++i) {
        cluster.append("data", 0, "live " + std::to_string(i));
        std::this_thread::yield();
      }
    });
    auto s =
        rt.run(open(c, *settings("data", Offset::absolute(start)).partitions({0}).build(), tasks));
    live.join();
    ASSERT_TRUE(s) << s.error().display();
    std::vector<std::string> want;
    want.push_back("0@" + std::to_string(start) + "=stored " + std::to_string(round));
    for (int i = 0; i < kLive; ++i)
      want.push_back("0@" + std::to_string(start + 1 + i) + "=live " + std::to_string(i));
    ASSERT_EQ(take(*s, want.size()), want) << "round " << round;
    next = start + 1 + kLive;
  }
}

}  // namespace
}  // namespace consumer_test
