// The topic producer: records handed to send() go into per-partition
// batches; flush() has every partition's task write its batches to the
// partition's leader and reports the first failure.
//
// Publishing one message (what the bridge does for each):
//
//   TopicProducerConfig config;           // named: no temporaries inside co_await
//   auto made = co_await topic_producer_with_config(client, "topic", config);
//   if (!made) ...;                       // made.error().display()
//   auto sent = co_await made->send(std::nullopt, text);
//   if (!sent) ...;                       // sent.error().display()
//   auto flushed = co_await made->flush();
//   if (!flushed) ...;                    // the record was not stored
//   // releasing the last handle ends the partition tasks
//
// Threads: call from a coroutine on the client's executor; the partition
// tasks start on that executor. A TopicProducer is a cheap handle; copies
// share one producer. Its sends run one after another (a send waiting for
// queue room included), and sends and flushes take their turns in the
// order they were called: a flush waits for a running send, not for the
// sends called after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fluvio/core/client.hpp"
#include "fluvio/core/error.hpp"
#include "fluvio/producer/batch.hpp"
#include "fluvio/producer/config.hpp"
#include "fluvio/producer/error.hpp"

namespace fluvio::producer {

// A topic with more partitions than this is refused: the count comes from
// the cluster and each partition gets a task.
inline constexpr std::uint32_t kMaxPartitions = 65536;

// The failure of send or flush: a producer error, or a client error (the
// topic is gone, a metadata look-up timed out).
class ProducerFailure {
 public:
  ProducerFailure(ProducerError e) : error_(std::move(e)) {}            // NOLINT
  ProducerFailure(core::FluvioClientError e) : error_(std::move(e)) {}  // NOLINT

  const ProducerError* producer_error() const { return std::get_if<ProducerError>(&error_); }
  const core::FluvioClientError* client_error() const {
    return std::get_if<core::FluvioClientError>(&error_);
  }
  std::string display() const;
  std::string debug() const;

 private:
  std::variant<ProducerError, core::FluvioClientError> error_;
};

template <class T>
using ProducerResult = platform::Result<T, ProducerFailure>;

class TopicProducer {
 public:
  struct Inner;
  explicit TopicProducer(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  const std::string& topic() const;

  // Queues one record (the value is copied) into its partition's newest
  // batch; nothing is written yet.
  boost::asio::awaitable<ProducerResult<ProduceOutput>> send(std::optional<std::string_view> key,
                                                             std::string_view value) const;
  // Writes every queued batch of every partition; the first stored failure.
  boost::asio::awaitable<ProducerResult<void>> flush() const;

 private:
  std::shared_ptr<Inner> inner_;
};

// Creates the producer: the client's SPU pool (started on first use), the
// topic's partitions and compression, one task per partition.
boost::asio::awaitable<core::AnyResult<TopicProducer>> topic_producer_with_config(
    core::FluvioClient& client, std::string topic, TopicProducerConfig config);

// The compression batches get: the topic's, or the producer's where the
// topic leaves the choice; a contradiction is InvalidConfiguration.
platform::Result<Compression, ProducerError> effective_compression(
    codec::CompressionAlgorithm topic, std::optional<Compression> requested);

}  // namespace fluvio::producer
