/*
 * Routes each record to its partition's queue and appends it to the newest batch there, opening
 * another batch when the queue is empty or the newest hands the record back. The waiting and the
 * non-waiting entry both look the partition up under the map's mutex, release it, and then check
 * for room and push under the queue's mutex. The caller gets metadata sharing the batch's outcome,
 * through which the result arrives later, while the partition's events signal new and full
 * batches.
 */
#include "accumulator.hpp"

#include "platform/saturating.hpp"
#include "platform/select.hpp"

namespace fluvio::producer {

BatchAccumulator::BatchAccumulator(std::uint64_t batch_size, std::uint64_t max_request_size,
                                   std::uint64_t batch_queue_size, std::uint32_t partition_count,
                                   Compression compression, std::chrono::nanoseconds queue_wait)
    : batch_size_(batch_size),
      max_request_size_(max_request_size),
      batch_queue_size_(batch_queue_size),
      compression_(compression),
      queue_wait_(queue_wait),
      values_(batch_size) {
  // Partition ids run from 0 to partition_count - 1. No lock is needed, as no other thread can
  // reach the object yet.
  for (std::uint32_t p = 0; p < partition_count; ++p) {
    batches_.emplace(p, std::make_shared<PartitionBatches>());
  }
}

// The shared pointer keeps the entry alive after the map's mutex is released, so work on one queue
// does not hold up look-ups of other partitions. An unknown id gives null.
std::shared_ptr<PartitionBatches> BatchAccumulator::get(std::uint32_t partition) const {
  platform::LockGuard l(mu_);
  auto it = batches_.find(partition);
  return it == batches_.end() ? nullptr : it->second;
}

// Copies the map but shares its entries: a caller can iterate without the mutex and still sees the
// live queues, though not partitions added afterwards.
std::map<std::uint32_t, std::shared_ptr<PartitionBatches>> BatchAccumulator::snapshot() const {
  platform::LockGuard l(mu_);
  return batches_;
}

std::shared_ptr<PartitionBatches> BatchAccumulator::add_partition(std::uint32_t partition) {
  auto p = std::make_shared<PartitionBatches>();
  platform::LockGuard l(mu_);
  // Whoever already holds a replaced entry keeps that one; only later look-ups find the new one.
  batches_[partition] = p;
  return p;
}

void BatchAccumulator::notify_if_full(PartitionBatches& p, const MemoryBatch& b) {
  // The encoded size is 61 bytes before any record, so with a batch_size_ of 16384 the records
  // have to reach 16323 bytes.
  if (b.is_full || b.encoded_size() >= batch_size_) p.events.batch_full.notify();
}

std::optional<platform::Result<PendingRecordMetadata, ProducerError>> BatchAccumulator::try_push(
    const platform::log::Span& span, std::uint32_t partition, codec::Record& record) {
  auto entry = get(partition);
  if (!entry) return platform::unexpected(ProducerError::partition_not_found(partition));
  platform::LockGuard lock(entry->queue.mu);
  // Room is counted in batches: at the limit the push is refused even if the newest batch could
  // take the record. This must come before the move below, so that the caller can offer the same
  // record again.
  if (entry->queue.batches.size() >= batch_queue_size_) return std::nullopt;
  // Nothing waits before the push: the clock is read only if it makes a
  // batch, which saves a reading per record.
  return push_locked(span, *entry, partition, std::move(record), std::nullopt);
}

boost::asio::awaitable<platform::Result<PendingRecordMetadata, ProducerError>>
BatchAccumulator::push_record(platform::log::Span span, std::uint32_t partition,
                              codec::Record record) {
  // Read before the wait, so that a batch made after it counts the time spent waiting for room.
  const auto created = std::chrono::steady_clock::now();
  auto entry = get(partition);
  if (!entry) co_return platform::unexpected(ProducerError::partition_not_found(partition));
  // The queue is named through `entry` throughout, as push_locked() names
  // it, so that the lock analysis sees one mutex.
  platform::UniqueLock lock(entry->queue.mu);
  // The wait for room is bounded as a whole, from its start.
  std::optional<std::chrono::steady_clock::time_point> until;
  // Checked again after each wake-up, because another sender may have taken the room first. As
  // room is tested before the deadline, a sender woken by the timeout still pushes if room has
  // appeared.
  while (entry->queue.batches.size() >= batch_queue_size_) {
    const auto now = std::chrono::steady_clock::now();
    if (!until) until = platform::deadline_after(now, queue_wait_);
    if (now >= *until) co_return platform::unexpected(ProducerError::batch_queue_wait_timeout());
    // Registered while the mutex is held, so a wake-up between the unlock and the wait still
    // reaches this event.
    auto room = entry->queue.listen_for_room();
    lock.unlock();
    auto waiting = platform::select(*room, platform::deadline(*until));
    co_await std::move(waiting);
    lock.lock();
  }
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.Move): moved once; the analyzer counts the frame's copy
  co_return push_locked(span, *entry, partition, std::move(record), created);
}

platform::Result<PendingRecordMetadata, ProducerError> BatchAccumulator::push_locked(
    const platform::log::Span& span, PartitionBatches& entry, std::uint32_t partition,
    codec::Record record, std::optional<std::chrono::steady_clock::time_point> created) {
  if (entry.queue.batches.empty()) {
    BRISK_TRACE_SF(span, kProducerTarget,
                   (platform::log::Fields{{"partition_id", std::to_string(partition)}}),
                   "Creating a new batch");
    return create_new_batch(entry, partition, std::move(record), 1, created);
  }
  auto& newest = entry.queue.batches.back();
  auto pushed = producer::push_record(newest, std::move(record));
  if (!pushed) return platform::unexpected(std::move(pushed).error());
  if (auto* p = std::get_if<Pushed>(&*pushed)) {
    notify_if_full(entry, newest);
    return PendingRecordMetadata{newest.outcome, p->relative_offset, partition};
  }
  // Handing the record back marked the newest batch full, so it is signalled before a successor is
  // queued behind it.
  entry.events.batch_full.notify();
  auto back = std::move(std::get<HandedBack>(*pushed).record);
  return create_new_batch(entry, partition, std::move(back), 1, created);
}

platform::Result<PendingRecordMetadata, ProducerError> BatchAccumulator::create_new_batch(
    PartitionBatches& p, std::uint32_t partition, codec::Record record, int attempt,
    std::optional<std::chrono::steady_clock::time_point> created) {
  if (attempt > 2) {
    return platform::unexpected(
        ProducerError::internal("Attempts exceeded while creating a new batch"));
  }
  if (!created) created = std::chrono::steady_clock::now();
  MemoryBatch batch(batch_size_, max_request_size_, compression_, *created);
  values_.end_chunk();
  auto pushed = producer::push_record(batch, std::move(record));
  // A refused record leaves the queue as it was: the batch is dropped here, before any event or
  // push_back.
  if (!pushed) return platform::unexpected(std::move(pushed).error());
  p.events.new_batch.notify();
  notify_if_full(p, batch);
  if (auto* done = std::get_if<Pushed>(&*pushed)) {
    // Built before the batch is moved into the queue, since the move would leave batch.outcome
    // null.
    PendingRecordMetadata meta{batch.outcome, done->relative_offset, partition};
    p.queue.batches.push_back(std::move(batch));
    return meta;
  }
  auto back = std::move(std::get<HandedBack>(*pushed).record);
  p.queue.batches.push_back(std::move(batch));
  return create_new_batch(p, partition, std::move(back), attempt + 1, created);
}

}  // namespace fluvio::producer
