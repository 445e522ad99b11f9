// Batches being filled, their outcomes, and the per-partition state shared
// by the sending side and the partition producer task: the batch queue,
// the batch events and the error slot.
//
// Threads: the sending side (any thread) and the partition's task (on its
// strand) share a partition's BatchQueue, events and ErrorSlot. A
// BatchQueue's mutex is held only for the synchronous work on the queue
// (never across a suspension); a notify of an event may happen while it is
// held. An ErrorSlot and a DeferredResponse take their own mutex in every
// member; a BatchOutcome has one reader at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fluvio/codec/error_code.hpp"
#include "fluvio/codec/produce.hpp"
#include "fluvio/codec/record.hpp"
#include "fluvio/producer/error.hpp"
#include "fluvio/transport/multiplexer.hpp"
#include "platform/event.hpp"
#include "platform/oneshot.hpp"
#include "platform/thread_annotations.hpp"

namespace fluvio::producer {

using codec::Compression;

// Base offset, batch length and header of the batch format.
inline constexpr std::uint64_t kBatchOverhead = 57;
// The record count in front of the records.
inline constexpr std::uint64_t kRecordCountSize = 4;

// Wall-clock milliseconds since the epoch.
std::int64_t now_ms();
// Milliseconds since `create_time_ms`; 0 when not positive.
std::uint64_t batch_elapsed_ms(std::int64_t create_time_ms);
inline std::uint64_t batch_encoded_size(std::uint64_t current_size) {
  return current_size + kBatchOverhead;
}

// The first result of a produce stream, with the close marker and the end
// both counting as SocketClosed. The stream is released before the result
// is handed over.
boost::asio::awaitable<std::shared_ptr<const transport::TResult<codec::ProduceResponse>>>
first_produce_result(transport::ResponseStream<codec::ProduceRequest> stream);

// The outcome of an AtMostOnce request, shared by its batches: the first
// response of its stream, read once when a holder first asks for it.
class DeferredResponse {
 public:
  using Outcome = std::shared_ptr<const transport::TResult<codec::ProduceResponse>>;
  explicit DeferredResponse(transport::ResponseStream<codec::ProduceRequest> stream)
      : stream_(std::move(stream)) {}
  boost::asio::awaitable<Outcome> get() BRISK_EXCLUDES(mu_);

 private:
  platform::Mutex mu_;
  // The stream until its first reader takes it, then the outcome it read.
  std::optional<transport::ResponseStream<codec::ProduceRequest>> stream_ BRISK_GUARDED_BY(mu_);
  Outcome outcome_ BRISK_GUARDED_BY(mu_);
  platform::Event ready_;
};

// What the flush delivers for one batch.
struct BatchResult {
  struct Ready {
    std::int64_t base_offset = 0;
    codec::ErrorCode error_code;
  };
  struct Deferred {
    std::shared_ptr<DeferredResponse> response;
    std::uint64_t position = 0;  // the batch's entry in the response
  };
  std::variant<Ready, Deferred> value;
};

// Shared by a batch and the metadata of its records.
class BatchOutcome {
 public:
  BatchOutcome(platform::OneShotReceiver<BatchResult> rx,
               std::chrono::steady_clock::time_point created)
      : rx_(std::move(rx)), created_(created) {}

  std::chrono::steady_clock::time_point created() const { return created_; }
  // The batch's result once delivered; nullopt when the batch went without
  // one (its flush failed). One caller at a time.
  boost::asio::awaitable<std::optional<BatchResult>> result();

 private:
  platform::OneShotReceiver<BatchResult> rx_;
  std::optional<std::optional<BatchResult>> resolved_;
  std::chrono::steady_clock::time_point created_;
};

struct PendingRecordMetadata {
  std::shared_ptr<BatchOutcome> outcome;
  std::uint64_t relative_offset = 0;  // the record's index in its batch
  std::uint32_t partition = 0;
};
using ProduceOutput = std::vector<PendingRecordMetadata>;

struct MemoryBatch {
  MemoryBatch(std::uint64_t write_limit, std::uint64_t hard_limit, Compression compression,
              std::chrono::steady_clock::time_point created);

  std::vector<codec::Record> records;
  std::uint64_t write_limit;
  std::uint64_t hard_limit;
  std::uint64_t current_size = kRecordCountSize;
  std::int64_t create_time_ms;
  bool is_full = false;
  Compression compression;
  platform::OneShotSender<BatchResult> result_sender;
  std::shared_ptr<BatchOutcome> outcome;

  std::uint64_t encoded_size() const { return batch_encoded_size(current_size); }

 private:
  MemoryBatch(
      std::uint64_t write_limit, std::uint64_t hard_limit, Compression compression,
      std::chrono::steady_clock::time_point created,
      std::pair<platform::OneShotSender<BatchResult>, platform::OneShotReceiver<BatchResult>>
          result);
};

// The result of offering a record to a batch.
struct Pushed {
  std::uint64_t relative_offset;
};
struct HandedBack {
  codec::Record record;
};
using PushOutcome = std::variant<Pushed, HandedBack>;

// Sets the record's offset and timestamp deltas, then: refused with
// RecordTooLarge (record dropped, batch full) past the hard limit; handed
// back (batch full) past the write limit when the batch holds records;
// otherwise pushed, the batch full when it reached the write limit (or,
// empty before, passed it).
platform::Result<PushOutcome, ProducerError> push_record(MemoryBatch& batch, codec::Record record);

// A partition's queue of batches, oldest first; records go into the newest.
class BatchQueue {
 public:
  platform::Mutex mu;
  std::deque<MemoryBatch> batches BRISK_GUARDED_BY(mu);

  // An event that is set at the next take_batches() wake-up.
  std::shared_ptr<platform::Event> listen_for_room() BRISK_REQUIRES(mu);
  // Wakes every sender waiting for room.
  void wake_waiters() BRISK_REQUIRES(mu);

 private:
  std::vector<std::shared_ptr<platform::Event>> waiters_ BRISK_GUARDED_BY(mu);
};

struct BatchEvents {
  platform::CountingEvent batch_full;
  platform::CountingEvent new_batch;
};

// A partition's queue and events, shared by the accumulator and the task.
struct PartitionBatches {
  BatchQueue queue;
  BatchEvents events;
};

// A partition's stored flush failure; nothing clears it.
class ErrorSlot {
 public:
  std::optional<ProducerError> get() const BRISK_EXCLUDES(mu_) {
    platform::LockGuard l(mu_);
    return error_;
  }
  void set(ProducerError e) BRISK_EXCLUDES(mu_) {
    platform::LockGuard l(mu_);
    error_ = std::move(e);
  }

 private:
  mutable platform::Mutex mu_;
  std::optional<ProducerError> error_ BRISK_GUARDED_BY(mu_);
};

}  // namespace fluvio::producer
