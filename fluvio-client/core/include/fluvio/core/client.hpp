// The client handle: connect_cluster opens the controller connection,
// checks the cluster's watch API and platform version, and starts the
// client's own metadata stores; the SPU pool is made on first use.
//
// Threads: a FluvioClient is shared by every task of its users; its
// accessors read what never changes after the connect, and
// get_or_start_spu_pool() may be awaited by any number of tasks at once
// (the pool's cell has its own locks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fluvio/core/async_mutex.hpp"
#include "fluvio/core/error.hpp"
#include "fluvio/core/metadata.hpp"
#include "fluvio/core/spu_pool.hpp"
#include "fluvio/transport/versioned_socket.hpp"

namespace fluvio::core {

inline constexpr const char* kClientTarget = "fluvio::client";
inline constexpr const char* kClientPackageVersion = "0.25.0";
inline constexpr const char* kClientVersionText = "0.15.2";
inline constexpr std::int16_t kClientWatchMin = 15;
inline constexpr std::int16_t kClientWatchMax = 18;
inline constexpr const char* kDefaultClientId = "fluvio";
// The oldest platform this client talks to.
platform::SemVer minimum_platform_version();

enum class TlsMode { Disabled };

struct ClusterConnectConfig {
  std::string address;  // host:port of the controller
  TlsMode tls_mode = TlsMode::Disabled;
  std::optional<std::string> client_id;  // unset: "fluvio"
  bool prefer_private_spu_endpoint = false;
  // How long the version query and serial exchanges wait on this client's
  // connections; unset: FLV_SOCKET_WAIT.
  std::optional<std::chrono::milliseconds> socket_wait;
};

class FluvioClient {
 public:
  FluvioClient(std::shared_ptr<transport::MultiplexerSocket> socket,
               std::shared_ptr<const transport::ConnectorConfig> config,
               transport::Versions versions, ClusterMetadata metadata, std::int16_t watch_version)
      : socket_(std::move(socket)),
        config_(std::move(config)),
        versions_(std::move(versions)),
        metadata_(std::move(metadata)),
        watch_version_(watch_version) {}

  const std::shared_ptr<transport::MultiplexerSocket>& socket() const { return socket_; }
  const std::shared_ptr<const transport::ConnectorConfig>& config() const { return config_; }
  const transport::Versions& versions() const { return versions_; }
  const ClusterMetadata& metadata() const { return metadata_; }
  std::int16_t watch_version() const { return watch_version_; }
  // The pool if it has been made.
  std::shared_ptr<SpuConnectionPool> spu_pool() const { return spu_pool_.get(); }

 private:
  friend boost::asio::awaitable<AnyResult<std::shared_ptr<SpuConnectionPool>>>
  get_or_start_spu_pool(FluvioClient& client, platform::log::Span parent);

  std::shared_ptr<transport::MultiplexerSocket> socket_;
  std::shared_ptr<const transport::ConnectorConfig> config_;
  transport::Versions versions_;
  ClusterMetadata metadata_;
  AsyncOnceCell<SpuConnectionPool> spu_pool_;
  std::int16_t watch_version_;
};

// Runs on the executor the client's tasks are to run on (the connection's
// dispatcher and the watchers start there).
boost::asio::awaitable<AnyResult<std::shared_ptr<FluvioClient>>> connect_cluster(
    ClusterConnectConfig config);

// The client's pool, started by the first call that succeeds; concurrent
// first calls start one pool.
boost::asio::awaitable<AnyResult<std::shared_ptr<SpuConnectionPool>>> get_or_start_spu_pool(
    FluvioClient& client, platform::log::Span parent = {});

// The watch version usable with the peer's API list: the first entry for
// key 1004 whose range meets 15..18 gives min(its maximum, 18).
std::optional<std::int16_t> choose_watch_version(const transport::Versions& versions);

}  // namespace fluvio::core
