// The consumer stream's side of its fetch budget: what a buffered item
// costs, and moving a frame's charge over to the item made of it. The
// budget itself (transport::FetchBudget) counts and waits; this says what
// the stream charges to it.
//
// Threads: free functions on their arguments; charge_item() runs in the
// pump, the budget being safe to share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "fluvio/codec/stream_fetch.hpp"
#include "fluvio/transport/fetch_budget.hpp"

namespace fluvio::consumer::detail {

// What an item costs beyond the bytes it holds: the item's own slot and the
// response's fixed fields. An error item costs this alone.
inline constexpr std::size_t kItemOverhead = 128;

// What a decoded response holds: the frame it was decoded from (its record
// bytes are slices of it), in a block at most an eighth larger, and what
// the decoder made beside it. The batch list is trimmed to its size first.
std::size_t decoded_cost(codec::StreamFetchResponse& r, std::size_t frame_bytes);

// Charges `bytes` to `budget` for an item about to be buffered. A frame
// read under this budget was charged before it was read, at least what it
// costs decoded: the item keeps that charge, less the excess. A frame read
// otherwise (a connection without the budget) is charged here, waiting for
// room while the caller holds it. False: that wait was given up (the pump
// is being stopped), and nothing stays charged.
boost::asio::awaitable<bool> charge_item(const std::shared_ptr<transport::FetchBudget>& budget,
                                         std::optional<transport::FetchCharge> frame,
                                         std::size_t bytes);

}  // namespace fluvio::consumer::detail
