/*
 * Finds the SPU that leads a partition and supplies connections to it. A key is resolved to a
 * leader id through the cached metadata, and the id to an address through the SPU cache. Ordinary
 * requests share one multiplexed socket per leader, which the pool owns in sockets_, while fetch
 * streams use separate connections that fetch_sockets_ only observes. Both paths hold
 * sockets_lock_ while they connect, and that lock alone guards fetch_sockets_; map_mu_ covers
 * brief accesses to sockets_ and is not held across an await.
 */
#include "fluvio/core/spu_pool.hpp"

#include "fluvio/core/lookup.hpp"
#include "platform/log.hpp"

namespace fluvio::core {

namespace asio = boost::asio;
using platform::log::Fields;

// The private endpoint is used only if it is preferred and present; otherwise the public one is.
// Only the first public address is looked at, its hostname before its ip. With no usable address
// the host stays empty, so port 9010 gives ":9010".
std::string spu_address(const codec::SpuSettings& spu, bool prefer_private_spu_endpoint) {
  if (prefer_private_spu_endpoint && spu.public_endpoint_local)
    return spu.public_endpoint_local->host + ":" + std::to_string(spu.public_endpoint_local->port);
  std::string host;
  if (!spu.public_endpoint.addresses.empty()) {
    const auto& first = spu.public_endpoint.addresses.front();
    if (first.hostname)
      host = *first.hostname;
    else if (first.ip)
      host = *first.ip;
  }
  return host + ":" + std::to_string(spu.public_endpoint.port);
}

SpuConnectionPool::SpuConnectionPool(std::shared_ptr<const transport::ConnectorConfig> config,
                                     ClusterMetadata metadata)
    : config_(std::move(config)), metadata_(std::move(metadata)) {}

// The watchers own their caches jointly with the pool, so destroying the pool would not stop them
// by itself; the signal does.
SpuConnectionPool::~SpuConnectionPool() {
  BRISK_TRACE(kPoolTarget, "dropping spu pool");
  if (metadata_.shutdown) metadata_.notify_shutdown();
}

// The metadata watchers start first, and if that fails no pool is created. From then on the pool
// owns the metadata, and its destructor ends the watchers.
asio::awaitable<AnyResult<std::shared_ptr<SpuConnectionPool>>> SpuConnectionPool::start(
    std::shared_ptr<const transport::ConnectorConfig> config,
    std::shared_ptr<transport::MultiplexerSocket> controller, std::int16_t watch_version,
    platform::log::Span parent) {
  auto starting = ClusterMetadata::start(std::move(controller), watch_version, parent);
  auto metadata = co_await std::move(starting);
  if (!metadata) co_return platform::unexpected(std::move(metadata).error());
  BRISK_DEBUG_S(parent, kPoolTarget, "starting spu pool");
  co_return std::make_shared<SpuConnectionPool>(std::move(config), std::move(*metadata));
}

// Counts the entries for ordinary requests, including stale ones not yet replaced. Fetch
// connections are not counted.
std::size_t SpuConnectionPool::connection_count() const {
  platform::LockGuard l(map_mu_);
  return sockets_.size();
}

// A topic counts as known when its partition 0 is in the partition cache; the topic cache is not
// consulted. False means that the cache changed during the wait and still lacks that partition,
// while an expired wait comes back as an error.
asio::awaitable<ClientResult<bool>> SpuConnectionPool::topic_known(std::string topic,
                                                                   platform::log::Span parent) {
  std::shared_ptr<const PartitionCache> cache = metadata_.partitions;
  auto looking = lookup_by_key<codec::PartitionKind>(
      cache, codec::PartitionKey{std::move(topic), 0}, std::move(parent));
  auto found = co_await std::move(looking);
  if (!found) co_return platform::unexpected(FluvioClientError::io(std::move(found).error()));
  co_return found->has_value();
}

// Both arguments are references, so they must outlive the await. An expired look-up becomes an io
// error, and a completed look-up without the partition becomes partition_not_found.
asio::awaitable<ClientResult<std::int32_t>> SpuConnectionPool::leader_of(
    const codec::PartitionKey& key, const platform::log::Span& span) {
  std::shared_ptr<const PartitionCache> cache = metadata_.partitions;
  auto looking = lookup_by_key<codec::PartitionKind>(cache, key, span);
  auto found = co_await std::move(looking);
  if (!found) co_return platform::unexpected(FluvioClientError::io(std::move(found).error()));
  if (!*found)
    co_return platform::unexpected(
        FluvioClientError::partition_not_found(key.topic, key.partition));
  // The id comes from a copy of the cached object, so leadership may move before the caller
  // connects.
  co_return (*found)->spec.leader;
}

asio::awaitable<ClientResult<transport::RequestSocket>> SpuConnectionPool::create_serial_socket(
    codec::PartitionKey key, platform::log::Span parent) {
  const auto span = parent.child("create_serial_socket", platform::log::Level::Info);
  auto finding = leader_of(key, span);
  auto leader = co_await std::move(finding);
  if (!leader) co_return platform::unexpected(std::move(leader).error());
  auto creating = create_serial_socket_from_leader(*leader, span);
  co_return co_await std::move(creating);
}

asio::awaitable<ClientResult<transport::RequestSocket>>
SpuConnectionPool::create_serial_socket_from_leader(std::int32_t leader_id,
                                                    platform::log::Span parent) {
  const auto span = parent.child("create_serial_socket_from_leader", platform::log::Level::Info,
                                 {{"leader_id", std::to_string(leader_id)}});
  // The guard lives until the inner coroutine has finished. When two callers want the same missing
  // leader, the second waits here and then finds the connection that the first one stored, instead
  // of opening another.
  auto locking = sockets_lock_.lock();
  auto guard = co_await std::move(locking);
  auto creating = serial_socket_locked(leader_id, span);
  co_return co_await std::move(creating);
}

// The caller must hold sockets_lock_. Between the two map_mu_ blocks the map is unlocked for the
// length of a connect, and only the outer lock keeps another caller from connecting to the same
// leader meanwhile.
asio::awaitable<ClientResult<transport::RequestSocket>> SpuConnectionPool::serial_socket_locked(
    std::int32_t leader_id, const platform::log::Span& span) {
  {
    platform::LockGuard l(map_mu_);
    auto it = sockets_.find(leader_id);
    if (it != sockets_.end()) {
      if (!it->second.socket->is_stale())
        co_return transport::RequestSocket(it->second.versions, it->second.socket,
                                           it->second.config);
      // A stale entry goes before the connect, so a failed connect leaves none behind and the next
      // call tries afresh.
      sockets_.erase(it);
    }
  }
  auto connecting = connect_to_leader(leader_id, span);
  auto spu = co_await std::move(connecting);
  if (!spu) co_return platform::unexpected(std::move(spu).error());
  // The handle copies the shared parts before *spu is moved into the map.
  transport::RequestSocket handle(spu->versions, spu->socket, spu->config);
  {
    platform::LockGuard l(map_mu_);
    sockets_.insert_or_assign(leader_id, std::move(*spu));
  }
  co_return handle;
}

asio::awaitable<ClientResult<FetchStreamConnection>> SpuConnectionPool::create_stream_with_version(
    codec::PartitionKey key, codec::StreamFetchRequest request, std::int16_t version,
    platform::log::Span parent, std::shared_ptr<transport::FetchBudget> read_budget) {
  const auto span = parent.child("create_stream_with_version", platform::log::Level::Info);
  auto finding = leader_of(key, span);
  auto leader = co_await std::move(finding);
  if (!leader) co_return platform::unexpected(std::move(leader).error());
  const std::int32_t id = *leader;

  // Held as for every connect, so that the pool still opens one connection
  // at a time and never two fetch connections to one SPU.
  auto locking = sockets_lock_.lock();
  auto guard = co_await std::move(locking);
  std::optional<transport::RequestSocket> handle;
  // The map does not keep a fetch connection alive, so lock() yields null once its last owner is
  // gone. Reuse needs a live socket, not stale, with the same budget object; two requests without
  // a budget also match. Any other entry is dropped and replaced below.
  if (auto it = fetch_sockets_.find(id); it != fetch_sockets_.end()) {
    auto socket = it->second.socket.lock();
    // A connection reads under the budget of the consumer that opened it, so
    // a stream of another consumer gets a connection of its own.
    if (socket && !socket->is_stale() && it->second.budget.lock() == read_budget)
      handle.emplace(it->second.versions, std::move(socket), it->second.config);
    else
      fetch_sockets_.erase(it);
  }
  if (!handle) {
    auto connecting = connect_to_leader(id, span, read_budget);
    auto spu = co_await std::move(connecting);
    if (!spu) co_return platform::unexpected(std::move(spu).error());
    // The handle must take its share of the socket before spu goes out of scope, because the map
    // entry does not own it. It also copies versions and config, which are moved out just after.
    handle.emplace(spu->versions, spu->socket, spu->config);
    fetch_sockets_.insert_or_assign(
        id,
        FetchSocket{std::move(spu->versions), std::move(spu->config), spu->socket, read_budget});
  }
  auto opening = transport::open_fetch_stream(handle->socket(), *handle->config(),
                                              std::move(request), version, span);
  auto stream = co_await std::move(opening);
  if (!stream) {
    // A connection that cannot carry a new stream will not carry the next
    // one either: the next open connects anew.
    fetch_sockets_.erase(id);
    co_return platform::unexpected(FluvioClientError::socket(std::move(stream).error()));
  }
  // The handle is returned with the stream so that the connection stays owned while the caller
  // holds the pair.
  co_return FetchStreamConnection{std::move(*stream), std::move(*handle)};
}

// Makes a new connection without consulting or filling either map; the callers do both under
// sockets_lock_. A missing SPU is waited for as in any look-up, and spu_not_found is returned if
// the cache changed but still has no such id.
asio::awaitable<ClientResult<SpuSocket>> SpuConnectionPool::connect_to_leader(
    std::int32_t leader_id, platform::log::Span parent,
    std::shared_ptr<transport::FetchBudget> read_budget) {
  const auto span = parent.child("connect_to_leader", platform::log::Level::Info,
                                 {{"leader", std::to_string(leader_id)}});
  std::shared_ptr<const SpuCache> spus = metadata_.spus;
  // The SPU cache is keyed by name while partitions refer to leaders by number, so this is a scan
  // over the stored specs.
  Search<codec::SpuKind> by_id = [leader_id](const SpuCache& c) {
    return c.find_first_matching(
        [leader_id](const SpuStoreObject& o) { return o.spec.id == leader_id; });
  };
  auto looking = lookup_and_wait<codec::SpuKind>(spus, std::move(by_id), span);
  auto found = co_await std::move(looking);
  if (!found) co_return platform::unexpected(FluvioClientError::io(std::move(found).error()));
  if (!*found) co_return platform::unexpected(FluvioClientError::spu_not_found(leader_id));
  // Points into found, which must stay alive and unmoved for as long as spu is used.
  const SpuStoreObject& spu = **found;

  // Each SPU gets its own domain in front of the connector's: key "spu-1" and domain "local" give
  // "spu-1.local".
  const std::string domain = spu.key + "." + config_->connector->domain();
  {
    const auto sni =
        span.child("with_prefix_sni_domain", platform::log::Level::Info, {{"prefix", spu.key}});
    BRISK_DEBUG_SF(sni, kPoolTarget, (Fields{{"sni_domain", domain}}), "");
  }
  // A separate configuration is built for each SPU, since config_ is shared and const. Only the
  // connector's domain and the address differ; the other fields set here are copied across, so a
  // new setting has to be added here to reach SPU connections.
  transport::ConnectorConfig derived;
  derived.connector = config_->connector->new_domain(domain);
  derived.client_id = config_->client_id;
  derived.prefer_private_spu_endpoint = config_->prefer_private_spu_endpoint;
  derived.socket_wait = config_->socket_wait;
  derived.address = spu_address(spu.spec, config_->prefer_private_spu_endpoint);
  BRISK_DEBUG_SF(span, kPoolTarget,
                 (Fields{{"leader", std::to_string(spu.spec.id)}, {"addr", derived.address}}),
                 "try connecting to spu");
  auto connecting = transport::connect(std::move(derived));
  auto negotiated = co_await std::move(connecting);
  if (!negotiated)
    co_return platform::unexpected(FluvioClientError::socket(std::move(negotiated).error()));
  // The options must be read before negotiated->config is moved into the result below.
  auto options = negotiated->config->multiplexer_options();
  options.read_budget = std::move(read_budget);
  auto socket = transport::new_multiplexer(std::move(negotiated->socket), std::move(options));
  co_return SpuSocket{std::move(negotiated->versions), std::move(negotiated->config),
                      std::move(socket)};
}

}  // namespace fluvio::core
