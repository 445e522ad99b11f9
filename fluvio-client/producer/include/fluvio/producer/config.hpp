// The producer settings and the partitioner.
//
// Threads: a TopicProducerConfig is not changed once its producer is made,
// and is read from every task. A Partitioner is asked by every sending task
// at once (DefaultPartitioner's counter is atomic); a completion callback's
// finished() is awaited by the partitions' tasks, each on a strand of its
// own, so by several at once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fluvio/codec/compression.hpp"
#include "fluvio/codec/isolation.hpp"
#include "fluvio/codec/smartmodule_invocation.hpp"
#include "fluvio/producer/error.hpp"
#include "platform/result.hpp"

namespace fluvio::producer {

using codec::Compression;

struct PartitionerConfig {
  std::uint32_t partition_count = 0;
};

class Partitioner {
 public:
  virtual ~Partitioner() = default;
  // The partition of a record. partition_count is at least 1: callers
  // refuse a topic without partitions before asking.
  virtual std::uint32_t partition(const PartitionerConfig& config,
                                  std::optional<std::span<const std::uint8_t>> key,
                                  std::span<const std::uint8_t> value) = 0;
};

// Keyed records: SipHash-1-3 (keys 0, 0) over the key length as a u64
// little-endian and the key, modulo the count. Others: a wrapping counter,
// so a fresh partitioner sends its first record to partition 0, the next to
// partition 1, and so on.
class DefaultPartitioner final : public Partitioner {
 public:
  std::uint32_t partition(const PartitionerConfig& config,
                          std::optional<std::span<const std::uint8_t>> key,
                          std::span<const std::uint8_t> value) override;

 private:
  std::atomic<std::uint32_t> counter_{0};
};

// What the completion callback is told about each batch written.
struct ProduceCompletionEvent {
  std::chrono::steady_clock::time_point created;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t bytes = 0;    // the batch's compressed records
  std::uint64_t records = 0;  // records in the batch
  std::uint32_t partition = 0;
};

class ProduceCompletionCallback {
 public:
  virtual ~ProduceCompletionCallback() = default;
  // An error is given as its text.
  virtual boost::asio::awaitable<platform::Result<void, std::string>> finished(
      ProduceCompletionEvent event) = 0;
};

struct TopicProducerConfig {
  std::uint64_t batch_size = 16384;          // a batch estimated at this size is full
  std::uint64_t max_request_size = 1048576;  // no batch grows beyond this
  std::uint64_t batch_queue_size = 100;      // batches per partition before send waits
  std::chrono::nanoseconds linger{0};        // how long a new batch may wait
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(1500);  // put in each request
  DeliverySemantic delivery_semantic = RetryPolicy{};
  std::shared_ptr<Partitioner> partitioner = std::make_shared<DefaultPartitioner>();
  std::optional<Compression> compression;  // absent: the topic's
  codec::Isolation isolation = codec::Isolation::ReadUncommitted;
  std::vector<codec::SmartModuleInvocation> smartmodules;
  std::shared_ptr<ProduceCompletionCallback> callback;
};

}  // namespace fluvio::producer
