/*
 * Starts the client's local picture of the cluster: a cache each for SPUs, partitions and topics,
 * fed by watch streams over one shared socket. ClusterMetadata::start opens the streams one after
 * another, and start_watch hands each to a background watcher that writes into its cache. The
 * watchers share one shutdown signal, so a single notification stops them together. Success means
 * that the streams are open, not that data has arrived, so the caches may still be empty when
 * start returns.
 */
#include "fluvio/core/metadata.hpp"

#include <boost/asio/this_coro.hpp>

#include "fluvio/codec/envelope.hpp"
#include "platform/log.hpp"

namespace fluvio::core {

namespace asio = boost::asio;
using platform::log::Fields;

namespace {

// The parameters are references held across suspension, so the caller must keep them alive until
// the await ends; start does so with members of its own md.
template <class Kind>
asio::awaitable<transport::TResult<void>> start_watch(
    const std::shared_ptr<transport::MultiplexerSocket>& socket, std::int16_t watch_version,
    const std::shared_ptr<ObjectCache<Kind>>& cache,
    const std::shared_ptr<ShutdownSignal>& shutdown, const char* kind_span,
    const platform::log::Span& parent) {
  const auto span = parent.child(kind_span, platform::log::Level::Info)
                        .child("start_watch", platform::log::Level::Info);
  std::vector<std::uint8_t> subscription;
  codec::WatchSubscription sub{};
  // The subscription travels as an opaque byte buffer inside the request, so it is encoded first.
  // The same watch_version goes into this encoding, the header and the inner message, and the
  // three must agree.
  if (auto e = codec::encode(sub, subscription, watch_version); !e)
    co_return platform::unexpected(transport::TransportError::io(std::move(e).error()));
  codec::RequestMessage<codec::ObjectApiWatchRequest> msg;
  msg.header.api_version = watch_version;  // client id: the header's default
  msg.request.inner.version = watch_version;
  msg.request.inner.ty = std::string(Kind::kLabel);
  msg.request.inner.buf.inner = codec::Bytes::from_vector(std::move(subscription));
  BRISK_DEBUG_SF(span, kSyncTarget,
                 (Fields{{"watch_version", std::to_string(watch_version)},
                         {"obj", std::string(Kind::kLabel)}}),
                 "create metadata stream");
  auto creating = socket->create_stream(std::move(msg), kWatchQueueLen);
  auto stream = co_await std::move(creating);
  if (!stream) co_return platform::unexpected(std::move(stream).error());
  auto ex = co_await asio::this_coro::executor;
  // The watcher takes shared ownership of the cache and the signal, so it can outlive this
  // coroutine and the ClusterMetadata that created them.
  start_watcher<Kind>(ex, cache, shutdown, std::move(*stream), span);
  co_return transport::TResult<void>{};
}

}  // namespace

asio::awaitable<AnyResult<ClusterMetadata>> ClusterMetadata::start(
    std::shared_ptr<transport::MultiplexerSocket> socket, std::int16_t watch_version,
    platform::log::Span parent) {
  const auto span = parent.child("start", platform::log::Level::Info,
                                 {{"watch_version", std::to_string(watch_version)}});
  BRISK_DEBUG_SF(span, kSyncTarget, (Fields{{"watch_version", std::to_string(watch_version)}}),
                 "starting metadata store");
  ClusterMetadata md;
  md.shutdown = std::make_shared<ShutdownSignal>();
  md.spus = SpuCache::create();
  md.partitions = PartitionCache::create();
  md.topics = TopicCache::create();
  md.socket = std::move(socket);
  md.watch_version = watch_version;

  transport::TResult<void> r;
  {
    auto starting = start_watch<codec::SpuKind>(md.socket, watch_version, md.spus, md.shutdown,
                                                "start_watch_for_spu", span);
    r = co_await std::move(starting);
  }
  // Each later stream is tried only while r holds success, so r ends up with the first failure and
  // no further stream is opened after it.
  if (r) {
    auto starting = start_watch<codec::PartitionKind>(
        md.socket, watch_version, md.partitions, md.shutdown, "start_watch_for_partition", span);
    r = co_await std::move(starting);
  }
  if (r) {
    auto starting = start_watch<codec::TopicKind>(md.socket, watch_version, md.topics, md.shutdown,
                                                  "start_watch_for_topic", span);
    r = co_await std::move(starting);
  }
  if (!r) {
    // A watcher started for an earlier kind would otherwise run for as long
    // as the connection does, and every retry would add more.
    md.notify_shutdown();
    co_return platform::unexpected(AnyError::transport(std::move(r).error()));
  }
  // Moving md hands over only the shared pointers; the running watchers go on writing to the same
  // caches.
  co_return std::move(md);
}

}  // namespace fluvio::core
