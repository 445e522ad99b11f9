/*
 * Fills batches in memory and carries each batch's outcome back to the holders of its records'
 * metadata. A batch starts with a one-shot channel whose sender stays in it, while the receiver
 * goes into the shared BatchOutcome. push_record() decides by size whether a record is stored,
 * handed back or refused. A delivered result either is ready or points to a DeferredResponse,
 * which reads its stream once for all who ask.
 */
#include "fluvio/producer/batch.hpp"

#include <algorithm>
#include <limits>

#include "platform/saturating.hpp"

namespace fluvio::producer {

namespace {

// A batch reserves room for at most this many records up front.
constexpr std::uint64_t kMaxReservedRecords = 256;

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t batch_elapsed_ms(std::int64_t create_time_ms) {
  const std::int64_t now = now_ms();
  // The wall clock can be set back, and the unsigned subtraction below would then wrap to a huge
  // value.
  if (now <= create_time_ms) return 0;
  // Both are wall-clock readings of this process: the difference fits.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(create_time_ms);
}

boost::asio::awaitable<std::shared_ptr<const transport::TResult<codec::ProduceResponse>>>
first_produce_result(transport::ResponseStream<codec::ProduceRequest> stream) {
  using Out = transport::TResult<codec::ProduceResponse>;
  auto first = co_await stream.next();
  { auto released = std::move(stream); }
  // An ended stream becomes an error value, so the returned pointer is never null;
  // DeferredResponse::get() relies on that to tell a finished read from a pending one.
  if (!first)
    co_return std::make_shared<const Out>(
        platform::unexpected(transport::TransportError::socket_closed()));
  co_return std::make_shared<const Out>(std::move(*first));
}

boost::asio::awaitable<DeferredResponse::Outcome> DeferredResponse::get() {
  std::optional<transport::ResponseStream<codec::ProduceRequest>> mine;
  {
    platform::LockGuard l(mu_);
    if (outcome_) co_return outcome_;
    if (stream_) {
      mine = std::move(stream_);
      // A moved-from optional still holds a value; without the reset the next caller would take
      // the emptied stream instead of waiting.
      stream_.reset();
    }
  }
  if (!mine) {
    // Another holder is reading the response.
    co_await ready_.wait();
    platform::LockGuard l(mu_);
    co_return outcome_;
  }
  auto reading = first_produce_result(std::move(*mine));
  auto outcome = co_await std::move(reading);
  {
    platform::LockGuard l(mu_);
    outcome_ = outcome;
  }
  // Set only after outcome_ is stored, so that a woken waiter finds it.
  ready_.set();
  co_return outcome;
}

boost::asio::awaitable<std::optional<BatchResult>> BatchOutcome::result() {
  // The outer optional says whether the channel was read, the inner one whether a result came.
  // Keeping both lets the metadata of every record in the batch ask in turn.
  if (!resolved_) {
    auto receiving = rx_.recv();
    resolved_ = co_await std::move(receiving);
  }
  co_return *resolved_;
}

MemoryBatch::MemoryBatch(std::uint64_t write_limit_, std::uint64_t hard_limit_,
                         Compression compression_, std::chrono::steady_clock::time_point created)
    : MemoryBatch(write_limit_, hard_limit_, compression_, created,
                  platform::oneshot<BatchResult>()) {}

// Two clocks are kept: wall-clock create_time_ms is the base of the records' timestamp deltas,
// while the caller's steady `created` may lie earlier.
MemoryBatch::MemoryBatch(
    std::uint64_t write_limit_, std::uint64_t hard_limit_, Compression compression_,
    std::chrono::steady_clock::time_point created,
    std::pair<platform::OneShotSender<BatchResult>, platform::OneShotReceiver<BatchResult>> result)
    : write_limit(write_limit_),
      hard_limit(hard_limit_),
      create_time_ms(now_ms()),
      compression(compression_),
      result_sender(std::move(result.first)),
      outcome(std::make_shared<BatchOutcome>(std::move(result.second), created)) {}

platform::Result<PushOutcome, ProducerError> push_record(MemoryBatch& batch, codec::Record record) {
  // The deltas are set before the size is measured. A record handed back gets new ones from the
  // next batch.
  record.offset_delta = static_cast<std::int64_t>(batch.records.size());
  record.timestamp_delta = static_cast<std::int64_t>(std::min<std::uint64_t>(
      batch_elapsed_ms(batch.create_time_ms), std::numeric_limits<std::int64_t>::max()));
  const std::uint64_t record_size = codec::record_write_size(record);
  const std::uint64_t size = platform::sat_add(batch.encoded_size(), record_size);
  // With a hard limit of 1048576, an empty batch (61 bytes) takes a record of up to 1048515 bytes.
  if (size > batch.hard_limit) {
    batch.is_full = true;
    return platform::unexpected(ProducerError::record_too_large(size, batch.hard_limit));
  }
  if (!batch.records.empty()) {
    // With a write limit of 16384 and 16200 bytes encoded, a 184-byte record is stored and fills
    // the batch; one of 185 is handed back.
    if (size > batch.write_limit) {
      batch.is_full = true;
      return PushOutcome{HandedBack{std::move(record)}};
    }
    if (size == batch.write_limit) batch.is_full = true;
  } else if (size > batch.write_limit) {
    batch.is_full = true;  // an empty batch takes any record under the hard limit
  }
  if (batch.records.empty()) {
    // Room for as many records of this size as the write limit lets in, so
    // that filling the batch does not move its records again and again.
    const std::uint64_t fit = batch.write_limit / std::max<std::uint64_t>(record_size, 1);
    batch.records.reserve(std::clamp<std::uint64_t>(fit, 1, kMaxReservedRecords));
  }
  batch.current_size = platform::sat_add(batch.current_size, record_size);
  batch.records.push_back(std::move(record));
  return PushOutcome{Pushed{batch.records.size() - 1}};
}

std::shared_ptr<platform::Event> BatchQueue::listen_for_room() {
  auto e = std::make_shared<platform::Event>();
  waiters_.push_back(e);
  return e;
}

// Each event serves one wait: woken senders compete for the room, and the losers register a fresh
// event.
void BatchQueue::wake_waiters() {
  for (auto& e : waiters_) e->set();
  waiters_.clear();
}

}  // namespace fluvio::producer
