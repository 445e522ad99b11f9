// The energy-server loop: the only user of the JSON-RPC client. It turns each
// request from talvik_requests into one exchange with the energy server and
// routes the reply (a command's to the outbox, a poll's to its slot), and
// forwards every notification of the server to the outbox.
//
// Threads: the loop is one coroutine on the bridge runtime, resuming on any
// of its workers; it alone takes from the request queue and from the
// client's notifications. The calls it starts run as tasks of their own on
// the same runtime and report back through one-shot slots.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "brisk_bridge/bridge.hpp"
#include "corvale_hems_rpc/client.hpp"
#include "platform/cancellation.hpp"

namespace brisk_core {

// Handles one item at a time until the token is cancelled; never fails.
boost::asio::awaitable<void> talvik_loop(corvale_hems_rpc::TalvikClient client,
                                         brisk_bridge::TalvikRequestReceiver requests,
                                         brisk_bridge::FluvioOutboxSender outbox,
                                         platform::CancellationToken token);

}  // namespace brisk_core
