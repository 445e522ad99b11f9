// The periodic power-balance poll: a timer task that starts one independent
// poll per tick, each sending "Energy.GetPowerBalance" through the
// energy-server loop and putting the reply on the outbox.
//
// Threads: the timer task and each poll it starts are coroutines of their
// own on the bridge runtime, resuming on any of its workers; they share
// nothing but the queues' handles and the count of polls waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "brisk_bridge/bridge.hpp"
#include "platform/cancellation.hpp"

namespace brisk_core {

// How many polls may wait for the energy server at once: one with the server
// and one queued behind it, so a server slower than the interval is still
// polled back to back. An energy server that stops answering would otherwise
// gather one poll per tick, each holding its task and its place in the
// energy-server loop's lane (up to 30 s each, ahead of every command), and
// the whole pile would be published at once when it answers again.
inline constexpr std::size_t kMaxPollsWaiting = 2;

// Ticks at t0, t0 + P, t0 + 2P, ... with P = `interval` * `unit` (the unit is
// one second; tests shorten it). A late tick is delivered at once, every
// missed one, and the schedule stays. A tick that finds kMaxPollsWaiting
// polls still waiting starts none and logs a warning. Ends on cancellation;
// an interval of 0 ends it at once with an error line.
boost::asio::awaitable<void> periodic_timer_task(
    std::uint64_t interval, platform::CancellationToken token,
    brisk_bridge::FluvioOutboxSender outbox, brisk_bridge::TalvikRequestSender requests,
    std::chrono::milliseconds unit = std::chrono::seconds(1));

// One poll; failures are logged, not returned.
boost::asio::awaitable<void> periodic_data_task(brisk_bridge::FluvioOutboxSender outbox,
                                                brisk_bridge::TalvikRequestSender requests);

}  // namespace brisk_core
