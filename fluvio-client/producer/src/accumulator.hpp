// The sending side's view of every partition: partition id -> its batch
// queue and events. Records are pushed into the newest batch of their
// partition; a full queue makes the push wait for room, up to a bound.
//
// Threads: any. The map has its own mutex, taken before a queue's mutex and
// never held while waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "fluvio/producer/batch.hpp"
#include "platform/log.hpp"
#include "platform/thread_annotations.hpp"
#include "value_arena.hpp"

namespace fluvio::producer {

inline constexpr const char* kProducerTarget = "fluvio::producer";
inline constexpr std::chrono::seconds kQueueWaitBound{30};

class BatchAccumulator {
 public:
  BatchAccumulator(std::uint64_t batch_size, std::uint64_t max_request_size,
                   std::uint64_t batch_queue_size, std::uint32_t partition_count,
                   Compression compression, std::chrono::nanoseconds queue_wait = kQueueWaitBound);

  // Appends the record to the newest batch of the partition, starting a
  // new batch when there is none or it has no room, and signals the events.
  boost::asio::awaitable<platform::Result<PendingRecordMetadata, ProducerError>> push_record(
      platform::log::Span span, std::uint32_t partition, codec::Record record);

  // The same without waiting: nullopt (the record left as it was) when the
  // partition's queue has no room.
  std::optional<platform::Result<PendingRecordMetadata, ProducerError>> try_push(
      const platform::log::Span& span, std::uint32_t partition, codec::Record& record);

  std::shared_ptr<PartitionBatches> get(std::uint32_t partition) const BRISK_EXCLUDES(mu_);
  // Every partition, by id.
  std::map<std::uint32_t, std::shared_ptr<PartitionBatches>> snapshot() const BRISK_EXCLUDES(mu_);
  // A new, empty entry for the partition, replacing one already there.
  std::shared_ptr<PartitionBatches> add_partition(std::uint32_t partition) BRISK_EXCLUDES(mu_);

  // A copy of a record's key or value for a send.
  codec::RecordBytes copy_bytes(std::string_view bytes) { return values_.copy(bytes); }

  Compression compression() const { return compression_; }
  std::uint64_t batch_size() const { return batch_size_; }

 private:
  // With room in the queue.
  platform::Result<PendingRecordMetadata, ProducerError> push_locked(
      const platform::log::Span& span, PartitionBatches& entry, std::uint32_t partition,
      codec::Record record, std::optional<std::chrono::steady_clock::time_point> created)
      BRISK_REQUIRES(entry.queue.mu);
  // `created` unset: now, when a batch is made.
  platform::Result<PendingRecordMetadata, ProducerError> create_new_batch(
      PartitionBatches& p, std::uint32_t partition, codec::Record record, int attempt,
      std::optional<std::chrono::steady_clock::time_point> created) BRISK_REQUIRES(p.queue.mu);
  void notify_if_full(PartitionBatches& p, const MemoryBatch& b);

  std::uint64_t batch_size_, max_request_size_, batch_queue_size_;
  Compression compression_;
  std::chrono::nanoseconds queue_wait_;
  ValueArena values_;
  mutable platform::Mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<PartitionBatches>> batches_ BRISK_GUARDED_BY(mu_);
};

}  // namespace fluvio::producer
