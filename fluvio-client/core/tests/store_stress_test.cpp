// A writer applying syncs while readers look objects up and wait for
// changes, on several threads (run under TSan by the concurrency stage).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core_fixture.hpp"
#include "fluvio/core/lookup.hpp"

namespace core_test {
namespace {

using fluvio::core::StoreChange;
using fluvio::core::TopicCache;

constexpr int kTopics = 40;
constexpr int kRounds = 400;
constexpr int kReaders = 8;

std::string name_of(int i) { return "topic-" + std::to_string(i); }

// Looks every topic up again and again; a topic's partition count only
// grows, since the writer only raises it, so a reader never sees it fall.
asio::awaitable<int> reader(std::shared_ptr<const TopicCache> cache, int seed,
                            std::shared_ptr<std::atomic<bool>> done) {
  std::vector<std::int32_t> seen(kTopics, 0);
  int problems = 0;
  for (int n = 0; !done->load() || n < 50; ++n) {
    const int i = (seed * 7 + n) % kTopics;
    auto looking = fluvio::core::lookup_by_key<codec::TopicKind>(cache, name_of(i));
    auto r = co_await std::move(looking);
    if (!r) {
      ++problems;  // a time-out: the writer publishes long before one
      continue;
    }
    if (!*r) continue;  // deleted meanwhile
    const std::int32_t count = codec::partition_count((*r)->spec);
    if (count < seen[std::size_t(i)]) ++problems;
    seen[std::size_t(i)] = count;
    if (n % 4 == 0) {
      // The producer's fast path: in place, when the lock is free at once.
      std::int32_t in_place = 0;
      cache->try_read_object(name_of(i), [&in_place](const fluvio::core::TopicStoreObject& t) {
        in_place = codec::partition_count(t.spec);
      });
      if (in_place != 0 && in_place < count) ++problems;
    }
    if (n % 16 == 0) {
      auto waiter = cache->change_waiter();
      auto waiting = fluvio::core::wait_for_change(waiter);
      co_await std::move(waiting);  // the cache has published: no wait
    }
  }
  co_return problems;
}

TEST(StoreStress, WriterAppliesSyncsWhileReadersLookUpAndWait) {
  auto cache = TopicCache::create();
  auto done = std::make_shared<std::atomic<bool>>(false);
  ClientRuntime rt(4);
  std::vector<std::future<std::optional<int>>> readers;
  readers.reserve(kReaders);
  // Started before the first sync: their first look-ups wait for it.
  for (int r = 0; r < kReaders; ++r) readers.push_back(rt.start(reader(cache, r, done)));

  std::thread writer([&] {
    for (int round = 1; round <= kRounds; ++round) {
      if (round % 5 == 1) {
        std::vector<fluvio::core::TopicStoreObject> all;
        all.reserve(kTopics);
        for (int i = 0; i < kTopics; ++i) all.push_back(topic(name_of(i), round));
        now(cache->replace_all_objects(std::move(all)));
      } else {
        std::vector<StoreChange<codec::TopicKind>> changes;
        for (int i = round % 3; i < kTopics; i += 3) changes.emplace_back(topic(name_of(i), round));
        // Delete and re-add one topic, so look-ups also meet absent keys.
        changes.emplace_back(fluvio::core::StoreDelete<codec::TopicKind>{name_of(round % kTopics)});
        now(cache->apply_object_changes(std::move(changes)));
      }
    }
    std::vector<fluvio::core::TopicStoreObject> all;
    all.reserve(kTopics);
    for (int i = 0; i < kTopics; ++i) all.push_back(topic(name_of(i), kRounds + 1));
    now(cache->replace_all_objects(std::move(all)));
    done->store(true);
  });
  writer.join();
  for (auto& f : readers) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(*f.get(), 0);
  }
  EXPECT_EQ(cache->change_event().listener_count(), 0u);
  EXPECT_EQ(cache->size(), std::size_t(kTopics));
  EXPECT_EQ(cache->change_number(), cache->epoch());
}

}  // namespace
}  // namespace core_test
