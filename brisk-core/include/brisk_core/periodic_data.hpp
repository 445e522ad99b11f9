// The periodic power-balance poll: a timer task that starts one independent
// poll per tick, each sending "Energy.GetPowerBalance" through the
// energy-server loop and putting the reply on the outbox.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "brisk_bridge/bridge.hpp"
#include "platform/cancellation.hpp"

namespace brisk_core {

// Ticks at t0, t0 + P, t0 + 2P, ... with P = `interval` * `unit` (the unit is
// one second; tests shorten it). A late tick is delivered at once, every
// missed one, and the schedule stays. Ends on cancellation; an interval of 0
// ends it at once with an error line.
boost::asio::awaitable<void> periodic_timer_task(
    std::uint64_t interval, platform::CancellationToken token, FluvioOutboxSender outbox,
    TalvikRequestSender requests, std::chrono::milliseconds unit = std::chrono::seconds(1));

// One poll; failures are logged, not returned.
boost::asio::awaitable<void> periodic_data_task(FluvioOutboxSender outbox,
                                                TalvikRequestSender requests);

}  // namespace brisk_core
