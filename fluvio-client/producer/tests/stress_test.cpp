// Several senders and flushes at once on one producer, on a runtime of two
// threads: every record is stored, each partition's in the order sent.
#include <gtest/gtest.h>

#include <set>

#include "cluster_fixture.hpp"

namespace fluvio::producer {
namespace {

using namespace producer_test;
using testbed::SimCluster;
using testbed::SimTopic;

constexpr int kSenders = 4;
constexpr int kRecords = 150;
constexpr int kFlushes = 20;

asio::awaitable<core::AnyResult<TopicProducer>> make_producer(
    std::shared_ptr<core::FluvioClient> client) {
  TopicProducerConfig config;
  config.batch_size = 2048;  // several batches per flush
  auto creating = topic_producer_with_config(*client, "busy", std::move(config));
  co_return co_await std::move(creating);
}

asio::awaitable<int> sender(TopicProducer producer, int id) {
  int failures = 0;
  for (int i = 0; i < kRecords; ++i) {
    const std::string value = std::to_string(id) + ":" + std::to_string(i);
    const std::string key = "sender-" + std::to_string(id);
    auto sending = producer.send(key, value);
    auto sent = co_await std::move(sending);
    failures += sent ? 0 : 1;
  }
  co_return failures;
}

asio::awaitable<int> flusher(TopicProducer producer) {
  int failures = 0;
  for (int i = 0; i < kFlushes; ++i) {
    auto flushing = producer.flush();
    auto flushed = co_await std::move(flushing);
    failures += flushed ? 0 : 1;
  }
  co_return failures;
}

TEST(ProducerStress, ConcurrentSendersAndFlushes) {
  ClusterFixture f(SimCluster::Options{.topics = {SimTopic("busy", 3)}});
  ASSERT_TRUE(f.client);
  auto producer = run(f.rt, make_producer(f.client));
  ASSERT_TRUE(producer) << producer.error().display();

  std::vector<int> failures(kSenders + 2, -1);
  // Each task is run from a thread of its own, all at once.
  std::vector<std::thread> threads;
  threads.reserve(kSenders + 2);
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] { failures[s] = run(f.rt, sender(*producer, s)); });
  }
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] { failures[kSenders + k] = run(f.rt, flusher(*producer)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(run(f.rt, flusher(*producer)), 0);
  for (int x : failures) EXPECT_EQ(x, 0);

  // Every record of each sender went to one partition (its key), in order.
  std::set<std::string> seen;
  for (std::uint32_t p = 0; p < 3; ++p) {
    std::map<int, int> next;
    for (const auto& r : f.cluster.records("busy", p)) {
      seen.insert(r.value);
      const int id = std::stoi(r.value.substr(0, r.value.find(':')));
      const int i = std::stoi(r.value.substr(r.value.find(':') + 1));
      EXPECT_EQ(i, next[id]) << r.value;
      next[id] = i + 1;
    }
  }
  EXPECT_EQ(seen.size(), std::size_t(kSenders * kRecords));
}

}  // namespace
}  // namespace fluvio::producer
