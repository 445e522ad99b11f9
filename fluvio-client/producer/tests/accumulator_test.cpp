#include "accumulator.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/log_capture.hpp"
#include "producer_test_util.hpp"

namespace fluvio::producer {
namespace {

using producer_test::record_of;
using producer_test::record_of_size;

MemoryBatch batch(std::uint64_t write = 16384, std::uint64_t hard = 1048576) {
  return MemoryBatch(write, hard, Compression::None, std::chrono::steady_clock::now());
}

TEST(PushRecord, SizeBoundaries) {
  // Sizes are of the record as it would be pushed; the estimate adds 57
  // and the 4-byte count (61 for an empty batch).
  enum class Expect { Pushed, PushedFull, HandedBack, TooLarge };
  struct Case {
    const char* what;
    std::size_t before;  // size of a record already in the batch (0: none)
    std::size_t size;
    Expect expect;
  };
  const Case cases[] = {
      {"empty batch, hard limit exactly", 0, 1048576 - 61, Expect::PushedFull},
      {"empty batch, hard limit plus one", 0, 1048577 - 61, Expect::TooLarge},
      {"empty batch, past the write limit", 0, 20000, Expect::PushedFull},
      {"empty batch, small", 0, 100, Expect::Pushed},
      {"write limit exactly", 100, 16384 - 61 - 100, Expect::PushedFull},
      {"write limit plus one", 100, 16384 - 61 - 100 + 1, Expect::HandedBack},
      {"write limit minus one", 100, 16384 - 61 - 100 - 1, Expect::Pushed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Records are made before the batch: the time since the batch was made
    // goes into each record's timestamp delta, and so into its size.
    auto r = record_of_size(c.size);
    auto first = c.before ? record_of_size(c.before) : record_of("");
    auto b = batch();
    if (c.before) {
      ASSERT_TRUE(push_record(b, std::move(first)));
    }
    // The second record's offset delta is 1, a varint of the same length.
    ASSERT_EQ(codec::record_write_size(r), c.size);
    const auto before_size = b.current_size;
    auto pushed = push_record(b, r);
    switch (c.expect) {
      case Expect::TooLarge:
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error(), ProducerError::record_too_large(61 + c.size, 1048576));
        EXPECT_TRUE(b.is_full);
        EXPECT_EQ(b.current_size, before_size);
        break;
      case Expect::HandedBack:
        ASSERT_TRUE(pushed);
        ASSERT_TRUE(std::holds_alternative<HandedBack>(*pushed));
        EXPECT_EQ(std::get<HandedBack>(*pushed).record.value, r.value);
        EXPECT_TRUE(b.is_full);
        EXPECT_EQ(b.records.size(), 1u);
        break;
      case Expect::Pushed:
      case Expect::PushedFull:
        ASSERT_TRUE(pushed);
        ASSERT_TRUE(std::holds_alternative<Pushed>(*pushed));
        EXPECT_EQ(std::get<Pushed>(*pushed).relative_offset, c.before ? 1u : 0u);
        EXPECT_EQ(b.is_full, c.expect == Expect::PushedFull);
        EXPECT_EQ(b.current_size, before_size + c.size);
        EXPECT_EQ(b.records.back().offset_delta, c.before ? 1 : 0);
        break;
    }
  }
}

TEST(PushRecord, TooLargeForTheNewestBatchCarriesItsEstimate) {
  // A record that would fit a fresh batch but takes the newest past the
  // hard limit is refused; no new batch is tried.
  auto first = record_of_size(600000);
  auto second = record_of_size(600000);
  auto b = batch(2'000'000, 1048576);
  ASSERT_TRUE(push_record(b, std::move(first)));
  auto r = push_record(b, std::move(second));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProducerError::record_too_large(61 + 600000 + 600000, 1048576));
}

TEST(BatchAccumulator, FirstRecordMakesOneBatchAndSignals) {
  platform::Runtime rt(2);
  rt.start();
  auto capture = platform::log::CaptureSink::install();
  BatchAccumulator acc(16384, 1048576, 100, 2, Compression::Gzip);
  auto p = acc.get(1);
  auto meta = producer_test::run(rt, acc.push_record({}, 1, record_of("hello")));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->partition, 1u);
  EXPECT_EQ(meta->relative_offset, 0u);
  EXPECT_TRUE(p->events.new_batch.try_wait());
  EXPECT_FALSE(p->events.new_batch.try_wait());
  EXPECT_FALSE(p->events.batch_full.try_wait());
  {
    platform::LockGuard l(p->queue.mu);
    ASSERT_EQ(p->queue.batches.size(), 1u);
    EXPECT_EQ(p->queue.batches[0].compression, Compression::Gzip);
  }
  EXPECT_TRUE(capture->contains(platform::log::Level::Trace, "Creating a new batch"));

  // A second record joins the batch; one of 16 KiB does not fit and starts
  // the next batch, signalling both events.
  ASSERT_TRUE(producer_test::run(rt, acc.push_record({}, 1, record_of("again"))));
  EXPECT_FALSE(p->events.new_batch.try_wait());
  auto big = producer_test::run(rt, acc.push_record({}, 1, record_of_size(16384)));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->relative_offset, 0u);
  EXPECT_TRUE(p->events.batch_full.try_wait());  // the handed-back one
  EXPECT_TRUE(p->events.batch_full.try_wait());  // the new one, past its limit
  EXPECT_TRUE(p->events.new_batch.try_wait());
  {
    platform::LockGuard l(p->queue.mu);
    EXPECT_EQ(p->queue.batches.size(), 2u);
  }

  auto missing = producer_test::run(rt, acc.push_record({}, 5, record_of("x")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ProducerError::partition_not_found(5));
  platform::log::set_sink(nullptr);
}

TEST(BatchAccumulator, AFullQueueWaitsForRoomThenTimesOut) {
  platform::Runtime rt(2);
  rt.start();
  // Queue of 2 batches, each record filling a batch.
  BatchAccumulator acc(100, 1048576, 2, 1, Compression::None, std::chrono::milliseconds(300));
  auto p = acc.get(0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(producer_test::run(rt, acc.push_record({}, 0, record_of_size(200))));
  }
  // No room: the wait ends with the time-out and drops the record.
  auto r = producer_test::run(rt, acc.push_record({}, 0, record_of_size(200)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProducerError::batch_queue_wait_timeout());

  // Room made while it waits: the push goes on.
  BatchAccumulator slow(100, 1048576, 2, 1, Compression::None, std::chrono::seconds(60));
  auto q = slow.get(0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(producer_test::run(rt, slow.push_record({}, 0, record_of_size(200))));
  }
  std::thread taker([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::LockGuard l(q->queue.mu);
    q->queue.batches.pop_front();
    q->queue.wake_waiters();
  });
  auto ok = producer_test::run(rt, slow.push_record({}, 0, record_of_size(200)));
  taker.join();
  ASSERT_TRUE(ok) << ok.error().display();
  platform::LockGuard l(q->queue.mu);
  EXPECT_EQ(q->queue.batches.size(), 2u);
}

}  // namespace
}  // namespace fluvio::producer
