// The daemon's link to a real cluster: connect_fluvio connects the cluster
// client (retrying without end), and the link publishes and consumes through
// it, every client operation running on the client's own executor.
//
// Threads: see cluster_link.hpp. connect_fluvio blocks the calling thread,
// never one of `cluster_runtime`'s; the link is then used from the bridge
// runtime and hands every client operation to the cluster executor.
#pragma once

#include <memory>
#include <string>

#include "brisk_fluvio/cluster_link.hpp"
#include "fluvio/core/client.hpp"
#include "platform/runtime.hpp"

namespace brisk_fluvio {

// The settings of every connect attempt: plain TCP, the default client id.
fluvio::core::ClusterConnectConfig connect_config(const std::string& addr);

// Connects to the controller at `addr`, blocking the calling thread (never a
// thread of `cluster_runtime`) through the waits between attempts. The
// client and everything it starts run on `cluster_runtime`.
std::shared_ptr<ClusterLink> connect_fluvio(platform::Runtime& cluster_runtime,
                                            const std::string& addr);

// A link over an already connected client.
std::shared_ptr<ClusterLink> make_fluvio_link(std::shared_ptr<fluvio::core::FluvioClient> client,
                                              boost::asio::any_io_executor cluster_executor);

}  // namespace brisk_fluvio
