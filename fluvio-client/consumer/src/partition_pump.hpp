// The pump of one partition: it takes the responses of the partition's
// fetch stream as they arrive, charges them to the stream's budget and
// buffers them in the stream's state with their fetch positions (reported
// when the user takes them, see record_walk), starts the partition's
// offset task at the first response, and ends the partition when its fetch
// stream ends, after the stop-at-end count, or when its connection is lost.
//
// Threads: run_pump() runs on the pump's own strand (StreamState::stops)
// and is stopped there by that strand's signal; what it shares with the
// stream's user goes through StreamState alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "fluvio/consumer/offsets.hpp"
#include "fluvio/consumer/stream.hpp"
#include "fluvio/transport/multiplexer.hpp"
#include "fluvio/transport/versioned_socket.hpp"
#include "platform/task_tracker.hpp"
#include "stream_state.hpp"

namespace fluvio::consumer::detail {

// What a pump takes over of its opened partition.
struct PumpArgs {
  std::size_t index;
  std::uint32_t partition;
  std::optional<std::int64_t> stop_at_end;
  // The fetch stream's own connection, when it has one: open while the
  // pump runs, and let go after the stream.
  std::shared_ptr<transport::MultiplexerSocket> connection;
  FetchStream stream;
  transport::RequestSocket socket;
  OffsetReceiver receiver;
  std::shared_ptr<PositionReports> positions;
};

// The pump under the stream's stop signal `stop`, which is emitted on
// `strand` at release. The offset task is counted in `tasks`, on `ex`.
// What escapes the pump is logged here and goes no further.
boost::asio::awaitable<void> run_pump(std::shared_ptr<StreamState> state, PumpArgs a,
                                      boost::asio::any_io_executor ex, platform::TaskTracker tasks,
                                      boost::asio::any_io_executor strand,
                                      std::shared_ptr<boost::asio::cancellation_signal> stop);

}  // namespace fluvio::consumer::detail
