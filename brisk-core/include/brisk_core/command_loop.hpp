// The command loop: the bridge's cluster side. It consumes the command topic
// and hands every command record's text to the energy-server loop, and it is
// the only receiver of the outbox, publishing each event to its topic.
//
// Threads: the loop is one coroutine on the bridge runtime, resuming on any
// of its workers; it alone takes from the outbox and reads the command
// stream. Each publication runs on a strand of its own, where its
// cancellation is emitted; the cluster link hands the work on to the cluster
// client's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "brisk_bridge/bridge.hpp"
#include "brisk_fluvio/cluster_link.hpp"
#include "platform/cancellation.hpp"

namespace brisk_core {

// How long a publication may still take once the token is cancelled, and
// how long the cluster client then gets for the final offset commit: a
// cluster that has stopped answering is given up on after it, so that
// SIGTERM ends the daemon within some ten seconds whatever the cluster does
// (systemd's stop time-out is 90 s; its SIGKILL would lose the final commit).
inline constexpr std::chrono::milliseconds kShutdownGrace{3000};

// Runs until the token is cancelled. When the consumer cannot be opened it
// cancels the token itself (the whole daemon then shuts down) and ends.
// Offsets are committed only up to the first command that has not gone on to
// the energy server; at the end one WARN line counts the commands left unsent
// (consumed again at the next start) and the outbox items left unpublished.
boost::asio::awaitable<void> fluvio_command_loop(
    std::shared_ptr<brisk_fluvio::ClusterLink> link, std::string serial_number,
    brisk_bridge::TalvikRequestSender requests, brisk_bridge::FluvioOutboxReceiver outbox,
    platform::CancellationToken token, std::chrono::milliseconds shutdown_grace = kShutdownGrace);

}  // namespace brisk_core
