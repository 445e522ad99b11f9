// ClusterMetadata: one complete local view of the cluster, three caches
// kept current by three watches over the controller connection, and the
// shutdown signal that stops their watchers.
//
// Threads: a ClusterMetadata is a set of shared handles, copied into the
// client and its pool; the caches and the signal may be used from any
// thread (see store.hpp). Each watcher runs on a strand of its own and is
// the only writer of its cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "fluvio/core/error.hpp"
#include "fluvio/core/store.hpp"
#include "fluvio/core/watcher.hpp"
#include "fluvio/transport/multiplexer.hpp"

namespace fluvio::core {

// The depth of each watch stream's queue.
inline constexpr std::size_t kWatchQueueLen = 10;

struct ClusterMetadata {
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<SpuCache> spus;
  std::shared_ptr<PartitionCache> partitions;
  std::shared_ptr<TopicCache> topics;
  std::shared_ptr<transport::MultiplexerSocket> socket;
  std::int16_t watch_version = 0;

  // Sends the three watch requests (SPU, Partition, Topic, each after the
  // stream of the one before exists) and starts a watcher per stream on the
  // calling coroutine's executor. A failure leaves no watch request
  // unanswered by a watcher: the watchers this call started are shut down.
  // Runs in the span "start" inside `parent`.
  static boost::asio::awaitable<AnyResult<ClusterMetadata>> start(
      std::shared_ptr<transport::MultiplexerSocket> socket, std::int16_t watch_version,
      platform::log::Span parent = {});

  // Sets the flag, then wakes every watcher.
  void notify_shutdown() const { shutdown->set(); }
};

}  // namespace fluvio::core
