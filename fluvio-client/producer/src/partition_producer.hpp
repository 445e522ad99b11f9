// The task of one partition: it waits for the end signal, a flush request,
// a full batch, a new batch or the linger timer, and on the last three (and
// a flush request) writes the partition's ready batches to its leader in
// one produce request.
//
// Threads: the task runs on a strand of the client's executor. It shares
// with the sending side the batch queue (its mutex held only while batches
// are popped), the events, and the error slot (written only here).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "fluvio/codec/partition.hpp"
#include "fluvio/core/error.hpp"
#include "fluvio/core/spu_pool.hpp"
#include "fluvio/producer/batch.hpp"
#include "fluvio/producer/config.hpp"
#include "platform/event.hpp"
#include "platform/log.hpp"
#include "sticky_event.hpp"

namespace fluvio::producer {

struct PartitionProducer {
  codec::PartitionKey partition_key;
  std::shared_ptr<const TopicProducerConfig> config;
  std::shared_ptr<core::SpuConnectionPool> spu_pool;
  std::shared_ptr<PartitionBatches> batches;  // queue and batch events
  std::shared_ptr<ErrorSlot> error_slot;
};

// The task's end signal and flush events, shared with the topic producer.
struct PartitionControl {
  StickyEvent end;
  platform::CountingEvent flush;
  platform::CountingEvent flush_done;
};

// Starts the task on a strand of `ex`.
void spawn_partition_producer(const boost::asio::any_io_executor& ex,
                              std::shared_ptr<const PartitionProducer> producer,
                              std::shared_ptr<PartitionControl> control);

boost::asio::awaitable<void> run(std::shared_ptr<const PartitionProducer> producer,
                                 std::shared_ptr<PartitionControl> control);

// What woke the task: its five waits in their order.
enum class Wake : std::size_t {
  End,        // the end signal
  Flush,      // a flush request
  BatchFull,  // a full batch
  NewBatch,   // a new batch
  Linger,     // the linger timer (never, when `linger_at` is empty)
};

// The first of the task's five waits to be ready, drawn fairly from a random
// start. A counting event that wins has one notification consumed.
boost::asio::awaitable<Wake> next_wake(
    platform::log::Span span, PartitionControl& control, BatchEvents& events,
    std::optional<std::chrono::steady_clock::time_point> linger_at);

// Which batches a flush writes: those ready by batch_ready(), or all.
enum class Batches { Ready, All };

// Writes the `which` batches in one request. Once
// `end` is set (the producer's last handle is gone), a retrying exchange
// still under way is cancelled: nobody waits for its outcome, and it must
// not go on storing records after its caller has given up on them.
boost::asio::awaitable<core::ClientResult<void>> flush_ready_batches(
    platform::log::Span span, std::shared_ptr<const PartitionProducer> producer, Batches which,
    const StickyEvent* end = nullptr);

// The client error Producer carrying `e`.
core::FluvioClientError make_producer_client_error(ProducerError e);

// Whether the front batch is to be written now: always for Batches::All;
// otherwise once full, at its write limit, or past its linger time.
bool batch_ready(const MemoryBatch& batch, Batches which, std::chrono::nanoseconds linger);

}  // namespace fluvio::producer
