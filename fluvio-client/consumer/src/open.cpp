/*
 * Opens a consumer in two layers: the outer coroutine gets the connection pool, looks the topic up
 * and settles the partition list, and the inner one opens a single partition at a time. Within a
 * partition the order is fixed: the offset reply gives the start offset and record count, the
 * start goes into the fetch request, and the offset channel is built once the stream exists. The
 * partitions share one pool and one fetch budget. The first failure ends the whole open with its
 * error, and pumps are started only after the last partition has opened.
 */
#include <boost/asio/this_coro.hpp>

#include "fluvio/codec/codec.hpp"
#include "fluvio/codec/offsets.hpp"
#include "fluvio/codec/topic.hpp"
#include "fluvio/consumer/consumer.hpp"
#include "fluvio/core/lookup.hpp"
#include "fluvio/core/spu_pool.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"

namespace fluvio::consumer {

namespace asio = boost::asio;
using core::AnyError;
using core::AnyResult;
using core::FluvioClientError;
using platform::log::Fields;
using platform::log::Level;
using platform::log::Span;

namespace {

constexpr std::string_view kOffsetTarget = "fluvio::offset";

std::string some_debug(const std::optional<std::string>& v) {
  return platform::debug_opt(v, [](const std::string& s) { return codec::debug_string(s); });
}

// Opens one partition: the steps of `request_stream`, then the partition's
// offset manager. The stream's pump is started later, with the others.
asio::awaitable<core::ClientResult<OpenedPartition>> open_partition(
    std::shared_ptr<core::SpuConnectionPool> pool, const ConsumerSettings& settings,
    std::uint32_t partition, std::shared_ptr<transport::FetchBudget> budget, Span outer) {
  const Span inner = outer.child("inner_stream_batches_with_config", Level::Info,
                                 {{"consumer_id", some_debug(settings.consumer_id)}});
  const Span span = inner.child("request_stream", Level::Info,
                                {{"offset", settings.offset_start.debug()},
                                 {"consumer_id", some_debug(settings.consumer_id)}});
  // Used only in log lines and the error text, for example "orders-3" for partition 3 of topic
  // "orders"; requests carry the topic and partition separately.
  const std::string replica = settings.topic + "-" + std::to_string(partition);
  codec::PartitionKey key{settings.topic, partition};

  auto leader = pool->create_serial_socket(key, span);
  auto socket = co_await std::move(leader);
  if (!socket) co_return platform::unexpected(std::move(socket).error());

  BRISK_DEBUG_S(span, kOffsetTarget, "fetching offset for replica: {}", replica);
  codec::FetchOffsetsRequest query;
  query.topics.push_back(codec::FetchOffsetTopic{settings.topic, {{partition}}});
  query.consumer_id = settings.consumer_id;
  auto asking = socket->send_receive(std::move(query), span);
  auto reply = co_await std::move(asking);
  if (!reply) co_return platform::unexpected(FluvioClientError::socket(std::move(reply).error()));
  BRISK_TRACE_S(span, kOffsetTarget, "receive fetch response replica: {}, {}", replica,
                codec::debug_string(*reply));
  // Points into `reply`, so it is valid only while `reply` lives in this coroutine's frame. Null
  // after the loops means the reply had no entry for this topic and partition.
  const codec::FetchOffsetPartitionResponse* entry = nullptr;
  for (const auto& t : reply->topics) {
    if (t.name != settings.topic) continue;
    for (const auto& p : t.partitions) {
      if (p.partition_index == partition) {
        entry = &p;
        break;
      }
    }
    // The inner break leaves only the partition loop; this one stops the topic loop too.
    if (entry) break;
  }
  if (!entry)
    co_return platform::unexpected(FluvioClientError::io(platform::IoError::custom(
        platform::IoKind::InvalidData, "no replica offset for: " + replica)));
  BRISK_DEBUG_S(span, kOffsetTarget, "replica: {}, fetch offset: {}", replica,
                codec::fetch_offset_partition_response_display(*entry));

  // The last stable offset serves as the end both for resolving the start and for the count,
  // whatever isolation the settings ask for.
  const std::int64_t last = entry->last_stable_offset;
  const std::int64_t start =
      resolve_start_offset(settings.offset_start.inner, entry->start_offset, last);
  // The end goes first and the start second; both are plain 64-bit integers, so swapped arguments
  // would still compile.
  const std::int64_t count = record_count(last, start);
  BRISK_DEBUG_SF(span, kConsumerTarget,
                 (Fields{{"start_absolute_offset", std::to_string(start)},
                         {"end_absolute_offset", std::to_string(last)},
                         {"record_count", std::to_string(count)}}),
                 "");

  // Derived from the versions this partition's socket reports, and handed on below so that the
  // stream is opened with the very version the warnings judge.
  const std::int16_t version = stream_fetch_version(socket->versions());
  BRISK_DEBUG_SF(span, kConsumerTarget, (Fields{{"stream_fetch_version", std::to_string(version)}}),
                 "stream_fetch_version");
  // Only a warning: at version 17 the open goes on and the request still carries the configured
  // SmartModules.
  if (version < 18)
    BRISK_WARN_S(span, kConsumerTarget,
                 "SPU does not support SmartModule chaining. SmartModules will not be applied to "
                 "the stream");
  // Version 22 still warns and 23 does not; without a consumer id nothing is logged.
  if (settings.consumer_id && version <= 22)
    BRISK_WARN_S(span, kConsumerTarget, "SPU does not support Offset Management API");

  codec::StreamFetchRequest request;
  request.topic = settings.topic;
  request.partition = partition;
  request.fetch_offset = start;
  request.max_bytes = settings.max_bytes;
  request.isolation = settings.isolation;
  request.smartmodules = settings.smartmodules;
  request.consumer_id = settings.consumer_id;
  // `key` and `request` are given up here, so nothing below may read them.
  auto opening = pool->create_stream_with_version(std::move(key), std::move(request), version, span,
                                                  std::move(budget));
  auto stream = co_await std::move(opening);
  if (!stream) co_return platform::unexpected(std::move(stream).error());

  // The offset manager gets `tx` before it is moved into the result, so the manager is built
  // first; `rx` goes to the partition's offset task.
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
  auto offsets =
      std::make_shared<OffsetManager>(settings.offset_strategy, settings.flush_period, tx);
  // A number of records, not an offset, and empty means no limit. The pump subtracts each
  // response's records and stops at 0: a count of 10 with responses of 4 goes 10, 6, 2, 0, and the
  // third response is still delivered whole. A count of 0 ends the pump before its first wait.
  std::optional<std::int64_t> stop_at_end;
  if (settings.stop_at_end) stop_at_end = count;
  // The offset task reports and commits on the stream's own connection:
  // the leader knows the stream's session there only. The offset query's
  // handle, on the pool's connection, is not kept.
  auto connection = stream->socket.socket();
  // `stream->socket` is moved from here, so the connection had to be taken from it beforehand.
  co_return OpenedPartition{partition,
                            start,
                            stop_at_end,
                            std::move(stream->stream),
                            std::move(stream->socket),
                            std::move(tx),
                            std::move(rx),
                            std::move(offsets),
                            std::move(connection)};
}

}  // namespace

// `settings` is held by value in this coroutine's frame, which keeps the reference given to each
// partition's open valid across its suspensions. `client` is only a reference and must outlive the
// await.
asio::awaitable<AnyResult<ConsumerStream>> open_consumer(core::FluvioClient& client,
                                                         ConsumerSettings settings,
                                                         platform::TaskTracker tasks) {
  auto starting = core::get_or_start_spu_pool(client);
  auto pool = co_await std::move(starting);
  if (!pool) co_return platform::unexpected(std::move(pool).error());

  auto looking = core::lookup_by_key<codec::TopicKind>((*pool)->metadata().topics, settings.topic);
  auto topic = co_await std::move(looking);
  // Two separate outcomes: the lookup itself failed, or, in the next check, it succeeded and found
  // no such topic.
  if (!topic)
    co_return platform::unexpected(AnyError::client(FluvioClientError::io(topic.error())));
  if (!*topic)
    co_return platform::unexpected(
        AnyError::client(FluvioClientError::topic_not_found(settings.topic)));

  // An empty list stands for the whole topic: a count of 3 gives partitions 0, 1 and 2.
  std::vector<std::uint32_t> partitions = settings.partitions;
  if (partitions.empty()) {
    // A negative count (a wire count beyond the signed range) opens none.
    const std::int64_t count = std::max<std::int32_t>(codec::partition_count((*topic)->spec), 0);
    // Checked before the list is filled, so an oversized count from the wire costs no memory.
    if (count > kMaxConsumedPartitions)
      co_return platform::unexpected(
          AnyError::client(FluvioClientError::io(platform::IoError::custom(
              platform::IoKind::InvalidData,
              "topic " + settings.topic + " has " + std::to_string(count) +
                  " partitions, more than the " + std::to_string(kMaxConsumedPartitions) +
                  " a consumer opens"))));
    for (std::int64_t p = 0; p < count; ++p) partitions.push_back(static_cast<std::uint32_t>(p));
  }

  // The partitions opened so far go with this vector if a later one fails.
  // Their connections read fetched frames under one budget, the stream's.
  std::vector<OpenedPartition> opened;
  auto budget = make_fetch_budget(kMaxBufferedFetchBytes);
  // One after another: each open is awaited before the next begins, and `opened` keeps the order
  // of the list.
  for (const std::uint32_t p : partitions) {
    const Span span = Span().child("consumer_stream_with_config", Level::Info);
    auto opening = open_partition(*pool, settings, p, budget, span);
    auto part = co_await std::move(opening);
    if (!part) co_return platform::unexpected(AnyError::client(std::move(part).error()));
    opened.push_back(std::move(*part));
  }
  // The stream is started on the executor this coroutine runs on.
  auto ex = co_await asio::this_coro::executor;
  co_return ConsumerStream::start(ex, std::move(opened), std::move(budget), tasks);
}

}  // namespace fluvio::consumer
