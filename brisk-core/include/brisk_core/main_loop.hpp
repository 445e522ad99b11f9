// The daemon's asynchronous body: the two bridge queues, the four tracked
// tasks, the signal thread, and the wait until every task has ended.
//
// Threads: main_loop runs on the bridge runtime (block_on from the main
// thread); the tasks it spawns run there as well, the signal loop on a thread
// of its own that only cancels the token. Everything they share is a queue,
// the token or the tracker, each safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "brisk_core/configuration.hpp"
#include "brisk_core/signal_handler.hpp"
#include "brisk_dbus/dbus_service.hpp"
#include "brisk_fluvio/cluster_link.hpp"
#include "corvale_hems_rpc/client.hpp"
#include "platform/cancellation.hpp"

namespace brisk_core {

// The fixed waits of the main loop and its tasks. The defaults are the
// daemon's; tests shorten them.
struct MainLoopTimings {
  // The pause after the last task has ended.
  std::chrono::milliseconds final_pause{2000};
  // One unit of the configured poll interval.
  std::chrono::milliseconds poll_unit{1000};
  brisk_dbus::DbusServiceOptions dbus;
};

// Spawns the periodic poll, the D-Bus service, the command loop and the
// energy-server loop on the calling coroutine's executor, starts the signal
// thread with `signals`, and returns once all four tasks have ended and the
// final pause has passed. A SIGINT seen here cancels the token as well.
boost::asio::awaitable<void> main_loop(std::shared_ptr<brisk_fluvio::ClusterLink> fluvio,
                                       corvale_hems_rpc::TalvikClient talvik,
                                       std::shared_ptr<const Configuration> configuration,
                                       platform::CancellationToken token, SignalIterator signals,
                                       MainLoopTimings timings = {});

}  // namespace brisk_core
