// g++ 12 at -O2 sees the error variants moved into a coroutine's return
// value as maybe uninitialized (a known false positive of std::variant).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "fluvio/producer/producer.hpp"

#include <boost/asio/this_coro.hpp>
#include <map>

#include "accumulator.hpp"
#include "fluvio/core/async_mutex.hpp"
#include "fluvio/core/lookup.hpp"
#include "partition_producer.hpp"

namespace fluvio::producer {

namespace asio = boost::asio;
using core::AnyError;
using core::FluvioClientError;
using platform::log::Fields;
using platform::log::Level;

namespace {

// One partition's task handles, as the producer keeps them.
struct PartitionTask {
  std::shared_ptr<PartitionControl> control;
  std::shared_ptr<ErrorSlot> errors;
};

}  // namespace

struct TopicProducer::Inner {
  std::string topic;
  std::shared_ptr<const TopicProducerConfig> config;
  std::shared_ptr<core::SpuConnectionPool> spu_pool;
  std::shared_ptr<BatchAccumulator> accumulator;
  asio::any_io_executor executor;
  // The span every send runs in: the same for all of them, made once.
  platform::log::Span send_span;
  // Held by a send for its whole run and by a flush for its whole run.
  core::AsyncMutex pool_lock;
  std::map<std::uint32_t, PartitionTask> tasks;  // under pool_lock

  // The last handle is gone: every partition task ends. Batches still
  // queued are not written.
  ~Inner() {
    for (auto& [id, task] : tasks) task.control->end.set();
  }

  // Under pool_lock.
  void start_task(std::uint32_t partition, std::shared_ptr<PartitionBatches> batches) {
    auto control = std::make_shared<PartitionControl>();
    auto errors = std::make_shared<ErrorSlot>();
    auto producer = std::make_shared<const PartitionProducer>(PartitionProducer{
        codec::PartitionKey{topic, partition}, config, spu_pool, std::move(batches), errors});
    spawn_partition_producer(executor, std::move(producer), control);
    tasks[partition] = PartitionTask{std::move(control), std::move(errors)};
  }
};

namespace {

std::string_view topic_compression_text(codec::CompressionAlgorithm a) {
  switch (a) {
    case codec::CompressionAlgorithm::None: return "no compression";
    case codec::CompressionAlgorithm::Gzip: return "gzip";
    case codec::CompressionAlgorithm::Snappy: return "snappy";
    case codec::CompressionAlgorithm::Lz4: return "lz4";
    case codec::CompressionAlgorithm::Zstd: return "zstd";
    case codec::CompressionAlgorithm::Any: return "any";
  }
  return "any";
}

std::optional<Compression> fixed_kind(codec::CompressionAlgorithm a) {
  switch (a) {
    case codec::CompressionAlgorithm::None: return Compression::None;
    case codec::CompressionAlgorithm::Gzip: return Compression::Gzip;
    case codec::CompressionAlgorithm::Snappy: return Compression::Snappy;
    case codec::CompressionAlgorithm::Lz4: return Compression::Lz4;
    case codec::CompressionAlgorithm::Zstd: return Compression::Zstd;
    case codec::CompressionAlgorithm::Any: return std::nullopt;
  }
  return std::nullopt;
}

// The partition count the cluster declares; a negative one counts as none.
std::uint32_t partitions_of(const codec::TopicSettings& spec) {
  const std::int32_t n = codec::partition_count(spec);
  return n < 0 ? 0u : static_cast<std::uint32_t>(n);
}

ProducerError too_many_partitions(const std::string& topic, std::uint32_t count) {
  return ProducerError::internal(
      fmt::format("topic {} declares {} partitions, more than the {} a producer serves", topic,
                  count, kMaxPartitions));
}

using TopicLookup =
    platform::Result<std::optional<core::StoreObject<codec::TopicKind>>, FluvioClientError>;

asio::awaitable<TopicLookup> find_topic(const core::SpuConnectionPool& pool, std::string topic,
                                        platform::log::Span span = {}) {
  std::shared_ptr<const core::TopicCache> topics = pool.metadata().topics;
  auto looking = core::lookup_by_key<codec::TopicKind>(topics, std::move(topic), std::move(span));
  auto found = co_await std::move(looking);
  if (!found) co_return platform::unexpected(FluvioClientError::io(std::move(found).error()));
  co_return std::move(*found);
}

}  // namespace

platform::Result<Compression, ProducerError> effective_compression(
    codec::CompressionAlgorithm topic, std::optional<Compression> requested) {
  const auto fixed = fixed_kind(topic);
  if (!fixed) return requested.value_or(Compression::None);
  if (!requested || *requested == *fixed) return *fixed;
  return platform::unexpected(ProducerError::invalid_configuration(fmt::format(
      "Compression in the producer ({}) does not match with topic level compression ({})",
      codec::compression_display(*requested), topic_compression_text(topic))));
}

std::string ProducerFailure::display() const {
  return std::visit([](const auto& e) { return e.display(); }, error_);
}

std::string ProducerFailure::debug() const {
  return std::visit([](const auto& e) { return e.debug(); }, error_);
}

const std::string& TopicProducer::topic() const { return inner_->topic; }

asio::awaitable<core::AnyResult<TopicProducer>> topic_producer_with_config(
    core::FluvioClient& client, std::string topic, TopicProducerConfig config) {
  BRISK_DEBUG_F(kProducerTarget, (Fields{{"topic", topic}}), "Creating producer");
  auto starting = core::get_or_start_spu_pool(client);
  auto pool = co_await std::move(starting);
  if (!pool) co_return platform::unexpected(std::move(pool).error());

  auto asking = (*pool)->topic_known(topic);
  auto known = co_await std::move(asking);
  if (!known) co_return platform::unexpected(AnyError::client(std::move(known).error()));
  if (!*known)
    co_return platform::unexpected(AnyError::client(FluvioClientError::topic_not_found(topic)));

  auto shared = std::make_shared<const TopicProducerConfig>(std::move(config));

  auto looking = find_topic(**pool, topic);
  auto found = co_await std::move(looking);
  if (!found) co_return platform::unexpected(AnyError::client(std::move(found).error()));
  if (!*found)
    co_return platform::unexpected(AnyError::client(FluvioClientError::topic_not_found(topic)));

  const std::uint32_t count = partitions_of((*found)->spec);
  if (count > kMaxPartitions) {
    co_return platform::unexpected(
        AnyError::client(make_producer_client_error(too_many_partitions(topic, count))));
  }
  auto compression = effective_compression((*found)->spec.compression, shared->compression);
  if (!compression) {
    co_return platform::unexpected(
        AnyError::client(make_producer_client_error(std::move(compression).error())));
  }

  auto inner = std::make_shared<TopicProducer::Inner>();
  inner->topic = topic;
  inner->config = shared;
  inner->spu_pool = *pool;
  inner->accumulator = std::make_shared<BatchAccumulator>(
      shared->batch_size, shared->max_request_size, shared->batch_queue_size, count, *compression);
  inner->executor = co_await asio::this_coro::executor;
  inner->send_span = platform::log::Span().child("send", Level::Info, {{"topic", topic}});
  // Nothing else holds the producer yet: the lock is not needed here.
  for (auto& [id, batches] : inner->accumulator->snapshot()) inner->start_task(id, batches);
  co_return TopicProducer(std::move(inner));
}

asio::awaitable<ProducerResult<ProduceOutput>> TopicProducer::send(
    std::optional<std::string_view> key, std::string_view value) const {
  auto inner = inner_;
  const auto& span = inner->send_span;

  codec::Record record;
  record.value = inner->accumulator->copy_bytes(value);
  if (key) record.key = inner->accumulator->copy_bytes(*key);

  // The look-up of creation. A stored topic is read in place, with no copy
  // and no suspension, when the store's lock is free at once; a topic not
  // (yet) in the store, or a store in the middle of a sync, takes the full
  // look-up, which suspends for the lock and waits while the store has never
  // been filled.
  std::uint32_t count = 0;
  const auto& topics = *inner->spu_pool->metadata().topics;
  if (!topics.try_read_object(inner->topic, [&count](const core::TopicStoreObject& t) {
        count = partitions_of(t.spec);
      })) {
    auto looking = find_topic(*inner->spu_pool, inner->topic, span);
    auto found = co_await std::move(looking);
    if (!found) co_return platform::unexpected(ProducerFailure(std::move(found).error()));
    if (!*found)
      co_return platform::unexpected(
          ProducerFailure(FluvioClientError::topic_not_found(inner->topic)));
    count = partitions_of((*found)->spec);
  }
  if (count == 0) {
    // No partition can take the record; it is not queued.
    co_return platform::unexpected(ProducerFailure(ProducerError::internal(
        fmt::format("topic {} has no partitions to send to", inner->topic))));
  }
  // A count that grew under a live producer is bound as at creation: each
  // new partition a record lands on would get a task of its own.
  if (count > kMaxPartitions)
    co_return platform::unexpected(ProducerFailure(too_many_partitions(inner->topic, count)));
  std::optional<std::span<const std::uint8_t>> key_bytes;
  if (record.key) key_bytes = record.key->span();
  const std::uint32_t partition =
      inner->config->partitioner->partition({count}, key_bytes, record.value.span());

  auto guard = inner->pool_lock.try_lock();
  if (!guard) {
    auto locking = inner->pool_lock.lock();
    auto locked = co_await std::move(locking);
    guard.emplace(std::move(locked));
  }
  auto it = inner->tasks.find(partition);
  if (it != inner->tasks.end()) {
    if (auto stored = it->second.errors->get())
      co_return platform::unexpected(ProducerFailure(std::move(*stored)));
  } else {
    // The topic has gained partitions since the producer was made.
    inner->start_task(partition, inner->accumulator->add_partition(partition));
  }
  // Without a suspension while the queue has room.
  auto pushed = inner->accumulator->try_push(span, partition, record);
  if (!pushed) {
    auto pushing = inner->accumulator->push_record(span, partition, std::move(record));
    pushed = co_await std::move(pushing);
  }
  if (!*pushed) co_return platform::unexpected(ProducerFailure(std::move(*pushed).error()));
  co_return ProduceOutput{std::move(**pushed)};
}

asio::awaitable<ProducerResult<void>> TopicProducer::flush() const {
  auto inner = inner_;
  auto locking = inner->pool_lock.lock();
  auto guard = co_await std::move(locking);
  for (auto& [id, task] : inner->tasks) {
    task.control->flush.notify();
    auto waiting = task.control->flush_done.wait();
    co_await std::move(waiting);
    if (auto stored = task.errors->get())
      co_return platform::unexpected(ProducerFailure(std::move(*stored)));
  }
  co_return ProducerResult<void>{};
}

}  // namespace fluvio::producer
