// What a multiplexed connection is opened with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "fluvio/transport/fetch_budget.hpp"

namespace fluvio::transport {

struct MultiplexerOptions {
  // How long a serial exchange waits for its reply; unset: socket_wait_time().
  std::optional<std::chrono::milliseconds> socket_wait;
  // When set, every frame is charged to it before its body is read (see
  // FrameStream): the charge of a stream's response goes to the stream's
  // reader (ResponseStream::take_charge), that of any other frame back to
  // the budget once the frame is handed over or dropped.
  std::shared_ptr<FetchBudget> read_budget = nullptr;
};

}  // namespace fluvio::transport
