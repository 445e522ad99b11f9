#include "fluvio/producer/producer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "cluster_fixture.hpp"
#include "fluvio/compression/batch_records.hpp"

namespace fluvio::producer {
namespace {

using namespace producer_test;
using codec::CompressionAlgorithm;
using platform::log::Level;
using testbed::SimCluster;
using testbed::SimTopic;

TEST(EffectiveCompression, FollowsTheTopicOrTheProducer) {
  using A = CompressionAlgorithm;
  using C = Compression;
  struct Case {
    A topic;
    std::optional<C> requested;
    std::optional<C> expect;  // nullopt: the mismatch error
    const char* topic_text;
  };
  const Case cases[] = {
      {A::None, std::nullopt, C::None, ""},
      {A::None, C::None, C::None, ""},
      {A::None, C::Gzip, std::nullopt, "no compression"},
      {A::Gzip, std::nullopt, C::Gzip, ""},
      {A::Gzip, C::None, std::nullopt, "gzip"},
      {A::Snappy, C::Snappy, C::Snappy, ""},
      {A::Snappy, C::Lz4, std::nullopt, "snappy"},
      {A::Lz4, std::nullopt, C::Lz4, ""},
      {A::Lz4, C::Zstd, std::nullopt, "lz4"},
      {A::Zstd, std::nullopt, C::Zstd, ""},
      {A::Zstd, C::Gzip, std::nullopt, "zstd"},
      {A::Any, std::nullopt, C::None, ""},
      {A::Any, C::Zstd, C::Zstd, ""},
  };
  for (const auto& c : cases) {
    auto r = effective_compression(c.topic, c.requested);
    if (c.expect) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.expect);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(),
                std::string("Invalid configuration in producer: Compression in the producer (") +
                    std::string(codec::compression_display(*c.requested)) +
                    ") does not match with topic level compression (" + c.topic_text + ")");
    }
  }
}

// The batch header of a produced batch, field by field.
void expect_written_batch(const codec::ProduceRequest& req, const std::string& topic,
                          Compression kind, const std::string& value) {
  EXPECT_FALSE(req.transactional_id);
  EXPECT_EQ(req.isolation, codec::Isolation::ReadUncommitted);
  EXPECT_EQ(req.timeout, (platform::Duration{1, 500'000'000}));
  ASSERT_EQ(req.topics.size(), 1u);
  EXPECT_EQ(req.topics[0].name, topic);
  ASSERT_EQ(req.topics[0].partitions.size(), 1u);
  const auto& entry = req.topics[0].partitions[0];
  EXPECT_EQ(entry.partition_index, 0u);
  ASSERT_EQ(entry.records.batches.size(), 1u);
  const auto& b = entry.records.batches[0];
  EXPECT_EQ(b.base_offset, 0);
  EXPECT_EQ(b.header.partition_leader_epoch, -1);
  EXPECT_EQ(b.header.magic, 2);
  EXPECT_EQ(b.header.attributes, static_cast<std::int16_t>(kind));
  EXPECT_EQ(b.header.last_offset_delta, 0);
  const auto now = now_ms();
  EXPECT_LE(b.header.first_timestamp, now);
  EXPECT_GT(b.header.first_timestamp, now - 60'000);
  // One record: its delta is the time from the batch's creation to the push,
  // 0 but for a slow machine crossing a millisecond in between.
  EXPECT_GE(b.header.max_time_stamp, b.header.first_timestamp);
  EXPECT_LE(b.header.max_time_stamp, now);
  EXPECT_EQ(b.header.producer_id, -1);
  EXPECT_EQ(b.header.producer_epoch, -1);
  EXPECT_EQ(b.header.first_sequence, -1);
  EXPECT_FALSE(b.has_schema_id());
  auto decoded = compression::decode_batch(b);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->records.size(), 1u);
  EXPECT_EQ(decoded->records[0].value.as_text(), value);
  EXPECT_FALSE(decoded->records[0].key);
}

TEST(TopicProducer, PublishesOneRecordPerTopicCompression) {
  struct Case {
    const char* topic;
    CompressionAlgorithm algorithm;
    Compression kind;
  };
  const Case cases[] = {
      {"t-none", CompressionAlgorithm::None, Compression::None},
      {"t-gzip", CompressionAlgorithm::Gzip, Compression::Gzip},
      {"t-snappy", CompressionAlgorithm::Snappy, Compression::Snappy},
      {"t-lz4", CompressionAlgorithm::Lz4, Compression::Lz4},
      {"t-zstd", CompressionAlgorithm::Zstd, Compression::Zstd},
      {"t-any", CompressionAlgorithm::Any, Compression::None},
  };
  SimCluster::Options options;
  for (const auto& c : cases) options.topics.push_back(SimTopic(c.topic, 1, c.algorithm));
  ClusterFixture f(std::move(options));
  ASSERT_TRUE(f.client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const auto before = f.nonempty_requests().size();
    EXPECT_EQ(f.publish(c.topic, "hello"), "");
    // One request carried the batch; a second one without entries may
    // follow (the linger timer and the flush both ask for a write).
    auto requests = f.nonempty_requests();
    ASSERT_EQ(requests.size(), before + 1);
    expect_written_batch(requests.back(), c.topic, c.kind, "hello");
    auto stored = f.cluster.batches(c.topic, 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].crc_ok);
    auto records = f.cluster.records(c.topic, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, "hello");
  }
}

TEST(TopicProducer, CreationRefusals) {
  SimCluster::Options options;
  options.topics = {SimTopic("zipped", 1, CompressionAlgorithm::Gzip), SimTopic("empty", 0)};
  ClusterFixture f(std::move(options));
  ASSERT_TRUE(f.client);
  TopicProducerConfig zstd;
  zstd.compression = Compression::Zstd;
  EXPECT_EQ(f.publish("zipped", "x", zstd),
            "Producer error: Invalid configuration in producer: Compression in the producer "
            "(zstd) does not match with topic level compression (gzip)");
  EXPECT_EQ(f.publish("nope", "x"), "Topic not found: nope");
  EXPECT_TRUE(f.nonempty_requests().empty());
}

// The topic as the controller would send it with another partition count.
codec::WatchUpdate<codec::TopicKind> topic_with_partitions(const SimCluster& cluster,
                                                           const std::string& name,
                                                           std::uint32_t partitions) {
  codec::WatchUpdate<codec::TopicKind> u;
  u.epoch = 1000;
  for (auto o : cluster.topic_objects()) {
    if (o.name != name) continue;
    o.spec.replicas = codec::ReplicaComputed{codec::ReplicaParams{partitions, 1, false}};
    u.changes.push_back({codec::MsgType::Update, std::move(o)});
  }
  return u;
}

asio::awaitable<std::string> send_text(TopicProducer producer, std::string value) {
  auto sending = producer.send(std::nullopt, value);
  auto sent = co_await std::move(sending);
  co_return sent ? std::string() : sent.error().display();
}

asio::awaitable<std::string> flush_text(TopicProducer producer) {
  auto flushing = producer.flush();
  auto flushed = co_await std::move(flushing);
  co_return flushed ? std::string() : flushed.error().display();
}

asio::awaitable<core::AnyResult<TopicProducer>> make_producer(
    std::shared_ptr<core::FluvioClient> client, std::string topic,
    TopicProducerConfig config = {}) {
  auto creating = topic_producer_with_config(*client, std::move(topic), std::move(config));
  co_return co_await std::move(creating);
}

TEST(TopicProducer, PartitionCountsFromThePeerAreBounded) {
  SimCluster::Options options;
  options.topics = {SimTopic("shrinks", 1), SimTopic("grows", 1), SimTopic("huge", 1)};
  ClusterFixture f(std::move(options));
  ASSERT_TRUE(f.client);
  auto capture = platform::log::CaptureSink::install();
  auto tasks_ended = [&] {
    std::size_t n = 0;
    for (const auto& r : capture->records()) n += r.message == "partition producer end";
    return n;
  };

  // A topic that declares no partitions any more: send refuses the record
  // (no division by zero) and nothing is queued.
  std::optional<core::AnyResult<TopicProducer>> producer =
      run(f.rt, make_producer(f.client, "shrinks"));
  ASSERT_TRUE(*producer) << (*producer).error().display();
  f.cluster.push(topic_with_partitions(f.cluster, "shrinks", 0));
  const std::string refusal = "Internal error: topic shrinks has no partitions to send to";
  ASSERT_TRUE(eventually([&] { return run(f.rt, send_text(**producer, "x")) == refusal; }));
  producer.reset();
  ASSERT_TRUE(eventually([&] { return tasks_ended() == 1; }));

  // A count that grows past the bound under a live producer: send refuses
  // every record with the creation's text, and no partition task starts.
  producer = run(f.rt, make_producer(f.client, "grows"));
  ASSERT_TRUE(*producer) << (*producer).error().display();
  f.cluster.push(topic_with_partitions(f.cluster, "grows", 70000));
  const std::string bound =
      "Internal error: topic grows declares 70000 partitions, more than the 65536 a producer "
      "serves";
  ASSERT_TRUE(eventually([&] { return run(f.rt, send_text(**producer, "x")) == bound; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run(f.rt, send_text(**producer, "x")), bound);
  producer.reset();
  ASSERT_TRUE(eventually([&] { return tasks_ended() >= 2; }));
  EXPECT_EQ(tasks_ended(), 2u);

  // A count beyond what one producer serves fails creation. Until the
  // client has the new count, a publication succeeds, or (the count arriving
  // between the creation and the send) its send is refused as above.
  f.cluster.push(topic_with_partitions(f.cluster, "huge", 70000));
  const std::string creation =
      "Producer error: Internal error: topic huge declares 70000 partitions, more than the "
      "65536 a producer serves";
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = f.publish("huge", "x");
    return text == creation;
  })) << text;
}

TEST(TopicProducer, ARefusedBatchFailsTheFlush) {
  SimCluster::Options options;
  options.topics = {SimTopic("t", 1)};
  ClusterFixture f(std::move(options));
  ASSERT_TRUE(f.client);
  auto capture = platform::log::CaptureSink::install();

  const codec::ErrorCode refused(codec::ErrorKind::NotLeaderForPartition);
  f.cluster.spu().fail_next_produce(refused);
  const std::string spu_text =
      "Producer error: Producer received an error code: " + refused.display();
  TopicProducerConfig flush_only;
  flush_only.linger = 1h;  // only the flush writes: its ERROR line shows the display text
  EXPECT_EQ(f.publish("t", "refused", flush_only), "Internal error: " + spu_text);
  EXPECT_TRUE(logged(*capture, Level::Error, "Failed to flush producer: " + spu_text));

  f.cluster.spu().short_next_produce(0);
  const std::string short_text = f.publish("t", "unanswered");
  EXPECT_EQ(short_text,
            "Internal error: Producer error: Internal error: the produce response holds 0 "
            "results for 1 batches");

  // A new producer starts clean.
  EXPECT_EQ(f.publish("t", "stored"), "");
}

// The produce requests an SPU received on one of its connections.
std::size_t produce_requests_on(testbed::SimSpu& spu, std::size_t connection) {
  std::size_t n = 0;
  for (const auto& r : spu.peer().requests(0)) n += r.connection == connection;
  return n;
}

TEST(TopicProducer, APublicationOutlivesAnSpuThatDropsItsConnection) {
  SimCluster::Options options;
  options.topics = {SimTopic("t", 1)};
  // A retry written to a dead connection would wait this long for nothing.
  ClusterFixture f(std::move(options), 30s);
  ASSERT_TRUE(f.client);
  auto capture = platform::log::CaptureSink::install();
  auto& spu = f.cluster.spu();
  // Only the flush writes: one request per publication, one flush error.
  TopicProducerConfig config;
  config.linger = 1h;

  // The SPU ends the connection on the request but goes on reading it, so
  // a retry written to the dead connection would show here. The default
  // policy retries over a new connection, and the record is stored.
  spu.half_close_on_next_produce();
  EXPECT_EQ(f.publish("t", "kept", config), "");
  ASSERT_FALSE(spu.peer().requests(0).empty());
  const std::size_t dead = spu.peer().requests(0).front().connection;
  EXPECT_EQ(produce_requests_on(spu, dead), 1u);
  EXPECT_TRUE(logged(*capture, Level::Warn, "retrying"));
  auto records = f.cluster.records("t", 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value, "kept");
  // The next publication goes over the new connection.
  EXPECT_EQ(f.publish("t", "next", config), "");
  EXPECT_EQ(spu.peer().connection_count(), 2u);

  // The SPU closes the connection and is gone for good: the retry finds no
  // connection and the publication fails at once, not after the socket wait.
  spu.stop_listening();
  spu.close_on_next_produce();
  EXPECT_EQ(f.publish("t", "lost", config), "Internal error: Socket error: Socket is stale");
  // Back again: the next publication connects anew.
  ASSERT_TRUE(spu.start_listening());
  EXPECT_EQ(f.publish("t", "again", config), "");
  records = f.cluster.records("t", 0);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.back().value, "again");
}

TEST(TopicProducer, UnansweredRequestsTimeOut) {
  SimCluster::Options options;
  options.topics = {SimTopic("t", 1)};
  // Each attempt waits 200 ms for its answer.
  ClusterFixture f(std::move(options), 200ms);
  ASSERT_TRUE(f.client);
  auto capture = platform::log::CaptureSink::install();

  // The first attempt times out, which leaves its connection stale; the
  // retry, on a new connection, is answered.
  // Only the flush writes (no linger-timer write that could come after the
  // flush and take the next request's script).
  TopicProducerConfig config;
  config.delivery_semantic = quick_policy(1);
  config.linger = 1h;
  f.cluster.spu().silence_next_produce();
  EXPECT_EQ(f.publish("t", "late", config), "");
  bool timed_out_retry = false;
  for (const auto& r : capture->records()) {
    if (r.level == Level::Warn && r.message == "retrying") {
      for (const auto& field : r.fields) {
        timed_out_retry |= field.value.find("TimedOut") != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(timed_out_retry);
  // Without retries the time-out fails the flush.
  TopicProducerConfig once;
  once.delivery_semantic = quick_policy(0);
  once.linger = 1h;
  f.cluster.spu().silence_next_produce();
  const auto timed_out = f.publish("t", "x", once);
  EXPECT_EQ(timed_out.rfind("Internal error: Socket error: Socket io Timed out", 0), 0u)
      << timed_out;

  // The policy's overall limit ends the flush before the attempts do.
  ClusterFixture slow(SimCluster::Options{.topics = {SimTopic("t", 1)}}, 30s);
  ASSERT_TRUE(slow.client);
  TopicProducerConfig limited;
  limited.delivery_semantic = quick_policy(4, 300ms);
  limited.linger = 1h;  // only the flush writes: its ERROR line shows the display text
  slow.cluster.spu().silence_next_produce();
  EXPECT_EQ(slow.publish("t", "x", limited),
            "Internal error: Producer error: the produce request retry timeout limit reached");
  EXPECT_TRUE(logged(*capture, Level::Error,
                     "Failed to flush producer: Producer error: the produce request retry "
                     "timeout limit reached"));
}

// Sends `count` records one after the other; `begun` is the number of the
// send under way, `done` lists the sends that returned.
asio::awaitable<bool> send_in_turn(TopicProducer producer, int count, std::atomic<int>* begun,
                                   std::vector<int>* done, std::mutex* done_m) {
  for (int i = 0; i < count; ++i) {
    begun->store(i);
    auto sending = producer.send(std::nullopt, "r" + std::to_string(i));
    auto sent = co_await std::move(sending);
    if (!sent) co_return false;
    std::lock_guard l(*done_m);
    done->push_back(i);
  }
  co_return true;
}

// The flush, then how many sends had returned when it did.
asio::awaitable<std::size_t> flush_counting(TopicProducer producer, std::atomic<bool>* asked,
                                            const std::vector<int>* done, std::mutex* done_m) {
  asked->store(true);
  auto flushing = producer.flush();
  auto flushed = co_await std::move(flushing);
  EXPECT_TRUE(flushed);
  std::lock_guard l(*done_m);
  co_return done->size();
}

TEST(TopicProducer, AFlushIsNotKeptWaitingBySendsAskedAfterIt) {
  SimCluster::Options options;
  options.topics = {SimTopic("t", 1)};
  // One thread: the send the flush hands the producer to is resumed only
  // after the flush's caller has counted, so the count is exact. On two
  // threads send 3 may finish in between, which is no fault.
  ClusterFixture f(std::move(options), 10s, 1);
  ASSERT_TRUE(f.client);
  auto& spu = f.cluster.spu().peer();
  // One batch per queue and the SPU holding its answers: send 0 is being
  // written, send 1 fills the queue, and send 2 waits for room while it
  // holds the producer.
  TopicProducerConfig config;
  config.batch_queue_size = 1;
  auto producer = run(f.rt, make_producer(f.client, "t", config));
  ASSERT_TRUE(producer);
  spu.hold(0);
  std::atomic<int> begun{-1};
  std::vector<int> done;
  std::mutex done_m;
  constexpr int kSends = 20;
  auto sender = f.rt.start(send_in_turn(*producer, kSends, &begun, &done, &done_m));
  // On the one thread, send 2 runs from its start to its wait for room in
  // one go (the producer's lock is free and the queue full), so it waits
  // before anything started from here runs; the flush, likewise, is in its
  // wait for the producer before the SPU's answers are read.
  ASSERT_TRUE(eventually([&] { return begun.load() == 2 && spu.held_count() == 1; }));
  {
    std::lock_guard l(done_m);
    ASSERT_EQ(done.size(), 2u);
  }
  // The flush is asked while send 2 runs; sends 3 onwards are asked after it.
  std::atomic<bool> asked{false};
  auto flush = f.rt.start(flush_counting(*producer, &asked, &done, &done_m));
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  spu.hold(0, false);
  spu.release_held();
  ASSERT_EQ(flush.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(sender.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(*sender.get());
  // The running send 2 finished first; none of the later ones did.
  EXPECT_EQ(*flush.get(), 3u);
  ASSERT_TRUE(eventually([&] { return f.cluster.records("t", 0).size() == std::size_t(kSends); }));
}

TEST(TopicProducer, TheLingerTimerWritesWithoutAFlush) {
  SimCluster::Options options;
  options.topics = {SimTopic("t", 1)};
  ClusterFixture f(std::move(options));
  ASSERT_TRUE(f.client);
  auto capture = platform::log::CaptureSink::install();
  TopicProducerConfig lingering;
  lingering.linger = 50ms;
  auto producer = run(f.rt, make_producer(f.client, "t", lingering));
  ASSERT_TRUE(producer);
  EXPECT_EQ(run(f.rt, send_text(*producer, "later")), "");
  ASSERT_TRUE(eventually([&] { return f.cluster.records("t", 0).size() == 1; }));
  EXPECT_TRUE(logged(*capture, Level::Debug, "Flushing because linger time was reached"));

  // A linger-timer flush that fails logs the error's debug form.
  f.cluster.spu().fail_next_produce(codec::ErrorCode(codec::ErrorKind::NotLeaderForPartition));
  EXPECT_EQ(run(f.rt, send_text(*producer, "refused")), "");
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : capture->records()) {
      if (r.level == Level::Error &&
          r.message == "Failed to flush producer: Producer(SpuErrorCode(NotLeaderForPartition))")
        return true;
    }
    return false;
  }));
}

TEST(TopicProducer, ReleaseEndsThePartitionTasks) {
  SimCluster::Options options;
  options.topics = {SimTopic("three", 3)};
  ClusterFixture f(std::move(options));
  ASSERT_TRUE(f.client);
  auto capture = platform::log::CaptureSink::install();
  {
    auto producer = run(f.rt, make_producer(f.client, "three"));
    ASSERT_TRUE(producer);
    // Unkeyed records go round the partitions from 0.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(run(f.rt, send_text(*producer, "r" + std::to_string(i))), "");
    EXPECT_EQ(run(f.rt, flush_text(*producer)), "");
  }
  for (std::uint32_t p = 0; p < 3; ++p) {
    auto records = f.cluster.records("three", p);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, "r" + std::to_string(p));
  }
  EXPECT_TRUE(eventually([&] {
    std::size_t ends = 0;
    for (const auto& r : capture->records()) ends += r.message == "partition producer end";
    return ends == 3;
  }));
  for (const auto& r : capture->records()) {
    if (r.message == "partition producer end") {
      EXPECT_EQ(r.level, Level::Info);
    }
  }
}

}  // namespace
}  // namespace fluvio::producer
