// Core initialisation: configuration, then the bridge runtime, then the
// energy server, then the cluster, each blocking the calling (main) thread.
// It runs in the daemon process after the forks, so every thread of the
// daemon is created here or later.
//
// Threads: init_core and StartedCore's members are called from the main
// thread only, which blocks in them while the runtimes' own threads do the
// work; the wait for the main loop shares its end flag with the loop's
// completion under a lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brisk_core/configuration.hpp"
#include "brisk_core/main_loop.hpp"
#include "brisk_core/signal_handler.hpp"
#include "brisk_fluvio/cluster_link.hpp"
#include "corvale_hems_rpc/client.hpp"
#include "corvale_hems_rpc/error.hpp"
#include "platform/cancellation.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brisk_core {

class CoreInitError {
 public:
  enum class Kind { Configuration, RuntimeCreation, TalvikConnection };

  static CoreInitError configuration(const ConfigurationError& e) {
    return {Kind::Configuration, e.display(), e.debug()};
  }
  static CoreInitError runtime_creation(const platform::IoError& e) {
    return {Kind::RuntimeCreation, e.display(), e.debug()};
  }
  static CoreInitError talvik_connection(const corvale_hems_rpc::RpcClientError& e) {
    return {Kind::TalvikConnection, e.display(), e.debug()};
  }

  Kind kind() const { return kind_; }
  // "Failed to load configuration: ...", "Failed to connect to Talvik: ", ...
  std::string display() const;
  // Configuration(ConfigBuilder("...")), TalvikConnection(ConnectionAttemptsExceeded), ...
  std::string debug() const;

 private:
  CoreInitError(Kind kind, std::string cause_text, std::string cause_debug)
      : kind_(kind), cause_text_(std::move(cause_text)), cause_debug_(std::move(cause_debug)) {}
  Kind kind_;
  std::string cause_text_;
  std::string cause_debug_;
};

// Connects to the cluster at `addr`, retrying until it succeeds; the cluster
// client runs on `cluster_runtime`, its own executor.
using ClusterConnect = std::function<std::shared_ptr<brisk_fluvio::ClusterLink>(
    platform::Runtime& cluster_runtime, const std::string& addr)>;

struct CoreInitOptions {
  ClusterConnect connect_cluster;
  corvale_hems_rpc::ClientTimings talvik_timings;
  // Worker threads of the bridge runtime; 0: one per processor.
  std::size_t workers = 0;
  // Worker threads of the cluster client's executor. Its tasks (connection
  // dispatchers, metadata watchers, producer and offset tasks) mostly wait on
  // sockets and hand data on, so two threads keep it concurrent without a
  // thread, a stack and a malloc arena per processor; 0: one per processor.
  std::size_t cluster_workers = 2;
};

// The started core. Shut the bridge runtime down first (its tasks hold the
// clients), then the cluster's.
struct StartedCore {
  std::unique_ptr<platform::Runtime> runtime;
  std::unique_ptr<platform::Runtime> cluster_runtime;
  std::shared_ptr<const Configuration> configuration;
  std::optional<corvale_hems_rpc::TalvikClient> talvik;
  std::shared_ptr<brisk_fluvio::ClusterLink> fluvio;

  // Runs the main loop on the bridge runtime with the energy-server client
  // and the cluster link, and returns once it has ended. A worker of either
  // runtime that fails cancels the token, so the loops end the orderly way,
  // as on SIGTERM (the publication in flight, the final commit, the pause);
  // the main loop is then waited for up to `after_failure` more, since a
  // task whose handler failed may never end.
  void run_main_loop(platform::CancellationToken token, SignalIterator signals,
                     MainLoopTimings timings = {},
                     std::chrono::milliseconds after_failure = kAfterWorkerFailure);

  // Stops and joins both runtimes, dropping what still runs on them.
  void shutdown();

  // The first failure of a worker of either runtime, or nothing.
  std::optional<platform::IoError> failure() const;

  // As long as a shutdown on SIGTERM takes at most before the final commit:
  // the publication in flight and the commit limit's settling (3 s each),
  // the 2 s pause, and room.
  static constexpr std::chrono::milliseconds kAfterWorkerFailure{10'000};

  // Set up by core_init: woken by the main loop's end and by a worker's
  // failure in either runtime.
  struct Wake;
  std::shared_ptr<Wake> wake;
};

platform::Result<StartedCore, CoreInitError> core_init(
    const std::optional<std::string>& config_path, const std::optional<OverrideMap>& overrides,
    const platform::CancellationToken& token, const CoreInitOptions& options,
    const ConfigurationSources& sources = {});

}  // namespace brisk_core
