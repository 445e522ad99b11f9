/*
 * Turns a cluster config into a connected client. The path is to connect and negotiate versions,
 * pick a watch version, check the platform version, multiplex the socket and start the metadata
 * watches. Both compatibility checks come before the first watch request. The SPU pool is not part
 * of connecting: it is requested separately and runs over the same controller socket with the same
 * watch version.
 */
#include "fluvio/core/client.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace fluvio::core {

namespace asio = boost::asio;
using platform::log::Fields;

platform::SemVer minimum_platform_version() { return platform::SemVer{0, 9, 0, {}, {}}; }

// Takes the highest version both sides speak, from the first matching entry whose range overlaps
// the client's. If the client spoke 5 to 10, a cluster offering 3 to 8 would give 8, and one
// offering 11 to 12 would give nothing.
std::optional<std::int16_t> choose_watch_version(const transport::Versions& versions) {
  for (const auto& k : versions.api_versions) {
    if (k.api_key != static_cast<std::int16_t>(codec::ObjectApiWatchRequest::kApiKey)) continue;
    if (k.max_version >= kClientWatchMin && k.min_version <= kClientWatchMax)
      return std::min(k.max_version, kClientWatchMax);
  }
  return std::nullopt;
}

asio::awaitable<AnyResult<std::shared_ptr<FluvioClient>>> connect_cluster(
    ClusterConnectConfig config) {
  transport::ConnectorConfig connector;
  connector.address = config.address;
  connector.client_id = config.client_id ? *config.client_id : kDefaultClientId;
  connector.connector = std::make_unique<transport::TcpConnector>();
  connector.prefer_private_spu_endpoint = config.prefer_private_spu_endpoint;
  connector.socket_wait = config.socket_wait;

  BRISK_INFO_F(kClientTarget, (Fields{{"version", kClientPackageVersion}}),
               "Connecting to Fluvio cluster");
  auto connecting = transport::connect(std::move(connector));
  auto negotiated = co_await std::move(connecting);
  if (!negotiated) co_return platform::unexpected(AnyError::transport(negotiated.error()));
  BRISK_DEBUG(kClientTarget, "connected to cluster");

  // From here on a failure releases the framed socket with `negotiated`,
  // which closes the connection.
  const std::string platform = negotiated->versions.platform_version.to_string();
  const auto watch_version = choose_watch_version(negotiated->versions);
  // Tested before the minimum version, so a cluster that fails both checks is reported with this
  // message.
  if (!watch_version)
    co_return platform::unexpected(AnyError::msg(
        "Fluvio Client " + std::string(kClientVersionText) + " and Cluster " + platform +
        " versions are not compatible. Please use a client compatible with " + platform));

  BRISK_DEBUG_F(kClientTarget, (Fields{{"platform", platform}}), "checking platform version");
  // The minimum itself passes: 0.9.0 is accepted, 0.8.5 is refused.
  if (negotiated->versions.platform_version < minimum_platform_version())
    co_return platform::unexpected(AnyError::client(FluvioClientError::minimum_platform_version(
        negotiated->versions.platform_version, minimum_platform_version())));

  auto config_ptr = negotiated->config;
  // Only the socket leaves `negotiated` here; its versions are still needed for the client below.
  auto socket =
      transport::new_multiplexer(std::move(negotiated->socket), config_ptr->multiplexer_options());
  auto starting = ClusterMetadata::start(socket, *watch_version);
  auto metadata = co_await std::move(starting);
  if (!metadata) co_return platform::unexpected(std::move(metadata).error());
  co_return std::make_shared<FluvioClient>(std::move(socket), std::move(config_ptr),
                                           std::move(negotiated->versions), std::move(*metadata),
                                           *watch_version);
}

asio::awaitable<AnyResult<std::shared_ptr<SpuConnectionPool>>> get_or_start_spu_pool(
    FluvioClient& client, platform::log::Span parent) {
  using R = AnyResult<std::shared_ptr<SpuConnectionPool>>;
  auto config = client.config_;
  auto socket = client.socket_;
  const std::int16_t version = client.watch_version_;
  // The initialiser owns its copies and does not refer to the client. The cell it fills lives in
  // the client, so the client must outlive this await.
  auto getting = client.spu_pool_.get_or_try_init_with<R>([config, socket, version, parent]() {
    return SpuConnectionPool::start(config, socket, version, parent);
  });
  co_return co_await std::move(getting);
}

}  // namespace fluvio::core
