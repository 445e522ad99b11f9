// The command loop: the bridge's cluster side. It consumes the command topic
// and hands every command record's text to the energy-server loop, and it is
// the only receiver of the outbox, publishing each event to its topic.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "brisk_bridge/bridge.hpp"
#include "brisk_fluvio/cluster_link.hpp"
#include "platform/cancellation.hpp"

namespace brisk_core {

// Runs until the token is cancelled. When the consumer cannot be opened it
// cancels the token itself (the whole daemon then shuts down) and ends.
boost::asio::awaitable<void> fluvio_command_loop(std::shared_ptr<brisk_fluvio::ClusterLink> link,
                                                 std::string serial_number,
                                                 TalvikRequestSender requests,
                                                 FluvioOutboxReceiver outbox,
                                                 platform::CancellationToken token);

}  // namespace brisk_core
