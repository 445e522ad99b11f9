#include "partition_pump.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "fluvio/codec/codec.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"
#include "saturating.hpp"
#include "stream_budget.hpp"

namespace fluvio::consumer {

namespace asio = boost::asio;
using platform::log::Fields;

std::optional<std::int64_t> next_fetch_offset(const codec::StreamFetchResponse& response) {
  const auto& p = response.partition;
  if (p.next_filter_offset > 0) return p.next_filter_offset;
  if (p.records.batches.empty()) return std::nullopt;
  const auto& last = p.records.batches.back();
  if (last.header.last_offset_delta < 0) return last.base_offset;
  return detail::sat_add(detail::sat_add(last.base_offset, last.header.last_offset_delta), 1);
}

namespace detail {
namespace {

std::string some_or_none(const std::optional<std::int64_t>& v) {
  return platform::debug_opt(v, [](std::int64_t n) { return std::to_string(n); });
}

// The records a response accounts for in the stop-at-end count.
std::int64_t response_records(const codec::StreamFetchResponse& r) {
  std::int64_t n = 0;
  for (const auto& b : r.partition.records.batches) {
    const std::int64_t delta = b.header.last_offset_delta;
    n = sat_add(n, delta < 0 ? 0 : delta + 1);
  }
  return n;
}

// Logs what escapes a task; it goes no further.
void log_task_end(const std::exception_ptr& e, const char* task) {
  if (e)
    platform::log_escaped(e, kConsumerTarget, fmt::format("{} failed", task), {},
                          platform::OnAbort::Quiet);
}

// The partition stream of one partition, with the stop-at-end limit, feeding
// the shared buffer instead of waiting to be polled.
asio::awaitable<void> pump(std::shared_ptr<StreamState> state, PumpArgs a, asio::any_io_executor ex,
                           platform::TaskTracker tasks) {
  struct EndMark {  // however the pump ends, the stream's user learns it
    StreamState* s;
    std::size_t i;
    bool fetch_ended = false;
    ~EndMark() { s->end(i, fetch_ended); }
  } end_mark{state.get(), a.index};

  std::optional<std::int64_t> remaining = a.stop_at_end;
  auto limited = [&] { return remaining && *remaining <= 0; };
  // Called only while some remain: it stops at 0.
  auto count_down = [&](const codec::StreamFetchResponse& r) {
    if (remaining) *remaining -= std::min(*remaining, response_records(r));
  };

  // Looked at on the pump's strand right before each wait for the fetch
  // stream: a release after the look emits its stop once the wait has begun.
  // The connection reads a response off the socket only when the budget
  // has room for it, so the pump takes every response as it comes. Its
  // position is not reported here but when the user takes it (see
  // StreamState::Buffered): a leader that paces the stream sends the next
  // response only after that report.
  if (limited() || state->is_released()) co_return;
  auto first_next = a.stream.next();
  auto first = co_await std::move(first_next);
  if (!first || !*first) {
    BRISK_INFO(kConsumerTarget, "stream ended");
    co_return;
  }
  codec::StreamFetchResponse response = std::move(**first);
  std::size_t cost = decoded_cost(response, a.stream.last_body_size());
  {
    auto charging = charge_item(state->budget, a.stream.take_charge(), cost);
    if (!co_await std::move(charging)) co_return;
  }
  const std::uint32_t stream_id = response.stream_id;
  const auto last_offset = next_fetch_offset(response);
  BRISK_TRACE(kConsumerTarget, "first stream response: {}", codec::debug_string(response));
  BRISK_DEBUG_F(kConsumerTarget,
                (Fields{{"stream_id", std::to_string(stream_id)},
                        {"last_offset", some_or_none(last_offset)}}),
                "first stream response");

  tasks.spawn(
      ex, offset_update_task(std::move(a.socket), std::move(a.receiver), stream_id, a.positions));

  count_down(response);
  if (!state->push(a.index, std::move(response), cost, last_offset)) co_return;

  for (;;) {
    if (limited() || state->is_released()) co_return;
    auto next = a.stream.next();
    auto item = co_await std::move(next);
    if (!item) {
      end_mark.fetch_ended = true;
      co_return;
    }
    if (!*item) {
      const auto& e = item->error();
      BRISK_ERROR_F(kConsumerTarget, (Fields{{"e", e.debug()}}), "error in stream");
      const bool closed = e.kind() == transport::TransportError::Kind::SocketClosed;
      auto charging = charge_item(state->budget, a.stream.take_charge(), kItemOverhead);
      if (!co_await std::move(charging)) co_return;
      if (!state->push(a.index, codec::ErrorCode::other(e.display()), kItemOverhead)) co_return;
      if (closed) {
        // Nothing ever follows the connection's end on this stream: end the
        // partition, so that its offset task ends too and the stream's user
        // sees the end instead of waiting for ever.
        end_mark.fetch_ended = true;
        co_return;
      }
      continue;
    }
    codec::StreamFetchResponse r = std::move(**item);
    cost = decoded_cost(r, a.stream.last_body_size());
    {
      auto charging = charge_item(state->budget, a.stream.take_charge(), cost);
      if (!co_await std::move(charging)) co_return;
    }
    const auto position = next_fetch_offset(r);
    count_down(r);
    if (!state->push(a.index, std::move(r), cost, position)) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_pump(std::shared_ptr<StreamState> state, PumpArgs a,
                               asio::any_io_executor ex, platform::TaskTracker tasks,
                               asio::any_io_executor strand,
                               std::shared_ptr<asio::cancellation_signal> stop) {
  try {
    auto pumping = asio::co_spawn(strand, pump(std::move(state), std::move(a), ex, tasks),
                                  asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    co_await std::move(pumping);
  } catch (...) {
    log_task_end(std::current_exception(), "partition stream");
  }
}

}  // namespace detail
}  // namespace fluvio::consumer
