// The SPU connection pool: the client's connections to partition leaders,
// found through the pool's own metadata stores. At most two per SPU, whatever
// the number of partitions: the cached one for serial requests (produce
// requests, offset queries) and one that carries every fetch stream to that
// SPU, so that fetch data nobody reads never stands in front of a produce
// answer.
//
// Threads: every member may be called from any task. The map's lock is
// held across the check of the map, a connect and a stream open, so these
// are serialised pool-wide; look-ups of partitions happen before it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "fluvio/codec/stream_fetch.hpp"
#include "fluvio/core/async_mutex.hpp"
#include "fluvio/core/error.hpp"
#include "fluvio/core/metadata.hpp"
#include "fluvio/transport/versioned_socket.hpp"
#include "platform/thread_annotations.hpp"

namespace fluvio::core {

inline constexpr const char* kPoolTarget = "fluvio::spu";
// The depth of a fetch stream's queue.
inline constexpr std::size_t kFetchQueueLen = transport::kFetchStreamQueueLen;

struct SpuSocket {
  transport::Versions versions;
  std::shared_ptr<const transport::ConnectorConfig> config;
  std::shared_ptr<transport::MultiplexerSocket> socket;
};

using FetchStream = transport::ResponseStream<codec::StreamFetchRequest>;

// A fetch stream and a request handle on the connection that carries it.
// A leader may know the stream's session on that connection only, so the
// stream's position reports and commits go through `socket`. The stream
// does not keep its connection open; the holders of `socket` (or of its
// multiplexer) do.
struct FetchStreamConnection {
  FetchStream stream;
  transport::RequestSocket socket;
};

class SpuConnectionPool {
 public:
  // Starts the pool's own three watches on the controller connection.
  static boost::asio::awaitable<AnyResult<std::shared_ptr<SpuConnectionPool>>> start(
      std::shared_ptr<const transport::ConnectorConfig> config,
      std::shared_ptr<transport::MultiplexerSocket> controller, std::int16_t watch_version,
      platform::log::Span parent = {});
  // Gives the shutdown signal of the pool's stores: their watchers end.
  ~SpuConnectionPool();
  SpuConnectionPool(const SpuConnectionPool&) = delete;
  SpuConnectionPool& operator=(const SpuConnectionPool&) = delete;

  const ClusterMetadata& metadata() const { return metadata_; }
  const std::shared_ptr<const transport::ConnectorConfig>& config() const { return config_; }

  // Each operation runs inside the caller's spans, `parent`.

  // Whether partition 0 of the topic is in the pool's store; Io when the
  // look-up times out.
  boost::asio::awaitable<ClientResult<bool>> topic_known(std::string topic,
                                                         platform::log::Span parent = {});
  // A request handle on the connection to the partition's leader.
  boost::asio::awaitable<ClientResult<transport::RequestSocket>> create_serial_socket(
      codec::PartitionKey key, platform::log::Span parent = {});
  // A request handle on the cached connection to the SPU, or on a new one
  // when there is none or the cached one is stale.
  boost::asio::awaitable<ClientResult<transport::RequestSocket>> create_serial_socket_from_leader(
      std::int32_t leader_id, platform::log::Span parent = {});
  // A fetch stream at `version` on the leader's fetch connection: one per
  // SPU, shared by every fetch stream to it and apart from the cached
  // connection of serial requests. A fetch stream whose reader stops taking
  // responses holds up its connection once its queue is full; on the fetch
  // connection that throttles only the fetch streams and their offset
  // reports and commits, never a produce request or an offset query. The
  // pool does not keep the fetch connection open: it closes once the last
  // stream's holder lets it go, and a stale or closed one is replaced by the
  // next stream open. With `read_budget`, the connection reads every frame
  // under it (transport::MultiplexerOptions::read_budget); streams opened
  // with another budget get a fetch connection of their own.
  boost::asio::awaitable<ClientResult<FetchStreamConnection>> create_stream_with_version(
      codec::PartitionKey key, codec::StreamFetchRequest request, std::int16_t version,
      platform::log::Span parent = {}, std::shared_ptr<transport::FetchBudget> read_budget = {});
  // A new connection to the SPU with that id, not cached.
  boost::asio::awaitable<ClientResult<SpuSocket>> connect_to_leader(
      std::int32_t leader_id, platform::log::Span parent = {},
      std::shared_ptr<transport::FetchBudget> read_budget = {});

  // Cached connections of serial requests (for tests).
  std::size_t connection_count() const BRISK_EXCLUDES(map_mu_);

  SpuConnectionPool(std::shared_ptr<const transport::ConnectorConfig> config,
                    ClusterMetadata metadata);

 private:
  // With the map locked.
  boost::asio::awaitable<ClientResult<transport::RequestSocket>> serial_socket_locked(
      std::int32_t leader_id, const platform::log::Span& span);
  boost::asio::awaitable<ClientResult<std::int32_t>> leader_of(const codec::PartitionKey& key,
                                                               const platform::log::Span& span);

  std::shared_ptr<const transport::ConnectorConfig> config_;
  ClusterMetadata metadata_;
  AsyncMutex sockets_lock_;
  // The map itself, for connection_count(); changed under sockets_lock_ too.
  mutable platform::Mutex map_mu_;
  std::unordered_map<std::int32_t, SpuSocket> sockets_ BRISK_GUARDED_BY(map_mu_);
  // The fetch connection of each SPU, held by its streams' holders only.
  struct FetchSocket {
    transport::Versions versions;
    std::shared_ptr<const transport::ConnectorConfig> config;
    std::weak_ptr<transport::MultiplexerSocket> socket;
    std::weak_ptr<transport::FetchBudget> budget;  // the one it reads under
  };
  std::unordered_map<std::int32_t, FetchSocket> fetch_sockets_;  // under sockets_lock_
};

// The address to reach an SPU at: its local endpoint when preferred and
// present, else the first public address's hostname, else its ip, else an
// empty host; then ":" and the port.
std::string spu_address(const codec::SpuSettings& spu, bool prefer_private_spu_endpoint);

}  // namespace fluvio::core
