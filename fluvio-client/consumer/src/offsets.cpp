#include "fluvio/consumer/offsets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "fluvio/codec/codec.hpp"
#include "fluvio/codec/offsets.hpp"
#include "platform/log.hpp"

namespace fluvio::consumer {

using platform::log::Fields;

std::string_view offset_commit_mode_debug(OffsetCommitMode mode) {
  switch (mode) {
    case OffsetCommitMode::None: return "None";
    case OffsetCommitMode::Manual: return "Manual";
    case OffsetCommitMode::Auto: return "Auto";
  }
  return "None";
}

void OffsetLocalStore::raise_seen(std::int64_t offset) {
  auto current = seen_.load();
  while (current < offset && !seen_.compare_exchange_weak(current, offset)) {
  }
}

void OffsetLocalStore::raise_flushed(std::int64_t offset) {
  auto current = flushed_.load();
  while (current < offset && !flushed_.compare_exchange_weak(current, offset)) {
  }
}

FlushOnDrop::~FlushOnDrop() {
  BRISK_INFO(kStreamTarget, "offsets flushed on drop, with: {}", store_->debug());
}

std::string OffsetLocalStore::debug() const {
  return fmt::format("OffsetLocalStore {{ seen: {}, comitted: {}, flushed: {} }}", seen(),
                     comitted(), flushed());
}

std::uint64_t now_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {

// A period with a fraction of a second needs one whole second more, since
// the elapsed time is counted in whole seconds.
std::uint64_t whole_seconds_up(std::chrono::nanoseconds period) {
  if (period.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(period.count());
  constexpr std::uint64_t kNsPerSec = 1'000'000'000;
  return ns / kNsPerSec + (ns % kNsPerSec != 0 ? 1 : 0);
}

}  // namespace

OffsetManager::OffsetManager(OffsetCommitMode mode, std::chrono::nanoseconds flush_period,
                             OffsetSender sender, Clock clock)
    : mode_(mode), period_secs_(whole_seconds_up(flush_period)), clock_(std::move(clock)) {
  if (mode_ != OffsetCommitMode::None) sender_.emplace(std::move(sender));
}

OffsetManager::~OffsetManager() {
  if (mode_ == OffsetCommitMode::Auto) {
    store_->set_comitted(committable());
    // The line goes with the final commit when one is queued, and is logged
    // once it is done with; otherwise (nothing to commit, or refused) the
    // one left here logs it now.
    auto line = std::make_shared<FlushOnDrop>(store_);
    if (auto r = queue_flush(&line); !r)
      BRISK_WARN(kStreamTarget, "flush on drop failed: {}", r.error().display());
  }
  // The sender goes with the manager: once the stream's sender is gone as
  // well, the offset task drains what is queued and ends.
}

bool OffsetManager::flush_due(std::uint64_t now) const {
  // Unsigned and wrapping on purpose: a clock that went back makes the
  // difference huge, which only means "due".
  const std::uint64_t elapsed = now - last_flush_.load();
  return elapsed >= period_secs_;
}

void OffsetManager::note_record(std::int64_t offset) {
  switch (mode_) {
    case OffsetCommitMode::None: return;
    case OffsetCommitMode::Manual: store_->raise_seen(offset); return;
    case OffsetCommitMode::Auto: break;
  }
  store_->set_comitted(committable());
  store_->raise_seen(offset);
  if (!flush_due(clock_())) return;
  if (auto r = request_offset_flush(); !r)
    BRISK_WARN(kStreamTarget, "auto flush failed: {}", r.error().display());
  last_flush_.store(clock_());
}

std::int64_t OffsetManager::committable() const {
  return std::min(store_->seen(), commit_limit_.load());
}

void OffsetManager::limit_commits(std::optional<std::int64_t> last) {
  commit_limit_.store(last.value_or(std::numeric_limits<std::int64_t>::max()));
}

platform::Result<void, OffsetFlushError> OffsetManager::queue_flush(
    std::shared_ptr<FlushOnDrop>* on_drop) {
  const auto comitted = store_->comitted();
  if (queued_.load() >= comitted) return {};
  if (!sender_) return platform::unexpected(OffsetFlushError{"sending into a closed channel"});
  Flush flush{comitted, store_, on_drop ? std::move(*on_drop) : nullptr};
  auto sent = sender_->try_send(std::move(flush));
  if (!sent) {
    // A refused message comes back whole: the line it carried goes back to
    // the caller, to follow its warning.
    if (on_drop) *on_drop = std::move(std::get<Flush>(sent.error().value).on_drop);
    const bool full = sent.error().kind == platform::TrySendErrorKind::Full;
    return platform::unexpected(
        OffsetFlushError{full ? "sending into a full channel" : "sending into a closed channel"});
  }
  queued_.store(comitted);
  return {};
}

bool PositionReports::offer(std::int64_t offset) {
  platform::LockGuard l(m_);
  const bool was_pending = pending_.has_value();
  pending_ = offset;
  return !was_pending;
}

void PositionReports::withdraw() {
  platform::LockGuard l(m_);
  pending_.reset();
}

std::optional<std::int64_t> PositionReports::take() {
  platform::LockGuard l(m_);
  return std::exchange(pending_, std::nullopt);
}

namespace {

// The requests of a fetch stream's session go on the connection that
// carries the stream: the leader knows the session there only. A report or
// commit whose answer came too late marks that connection stale, which
// keeps new users off it; but the stream still runs on it, and a leader
// that paces the stream sends nothing more until the next report. So the
// session's requests still go out on it for as long as it is read; only a
// connection that has ended refuses them at once.
template <class R>
boost::asio::awaitable<transport::TResult<typename R::Response>> session_exchange(
    const transport::RequestSocket& socket, R body) {
  const auto& mux = socket.socket();
  if (!mux->is_stale() || mux->is_closed()) {
    auto sending = socket.send_receive(std::move(body));
    co_return co_await std::move(sending);
  }
  auto msg = socket.new_request(std::move(body), socket.template version_for<R>());
  auto exchanging = mux->send_and_receive(std::move(msg));
  co_return co_await std::move(exchanging);
}

// One UpdateOffsets exchange. A failed one is logged and the task goes on:
// the next report still goes out, so that a leader that paces the stream
// resumes instead of waiting in silence for a report that never comes.
boost::asio::awaitable<void> report_position(const transport::RequestSocket& socket,
                                             std::int64_t offset, std::uint32_t stream_id,
                                             const std::string& sid) {
  const std::string n = std::to_string(offset);
  BRISK_DEBUG_F(kConsumerTarget, (Fields{{"fetch_last_value", n}, {"stream_id", sid}}),
                "received end fetch");
  BRISK_DEBUG_F(kConsumerTarget, (Fields{{"offset", n}, {"session_id", sid}}),
                "sending back offset to spu");
  codec::UpdateOffsetsRequest request;
  request.offsets.push_back(codec::OffsetUpdate{offset, stream_id});
  BRISK_DEBUG_F(kConsumerTarget, (Fields{{"request", codec::debug_string(request)}}),
                "Sending offset update request:");
  auto sending = session_exchange(socket, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) BRISK_ERROR(kConsumerTarget, "error sending offset: {}", reply.error().display());
  // The per-stream statuses are not examined.
}

boost::asio::awaitable<void> commit_offset(const transport::RequestSocket& socket, Flush& flush,
                                           std::uint32_t stream_id, const std::string& sid) {
  const std::int64_t offset = flush.offset;
  BRISK_DEBUG_F(kConsumerTarget, (Fields{{"offset", std::to_string(offset)}, {"stream_id", sid}}),
                "flush offset request");
  auto sending = session_exchange(socket, codec::UpdateConsumerOffsetRequest{offset, stream_id});
  auto reply = co_await std::move(sending);
  // A failed commit is not retried: `flushed` moved when it was queued, and
  // the next flush carries a later offset anyway. Nobody waits for the
  // outcome; a refusal is logged, since after it the leader keeps an older
  // offset than the log would otherwise let one believe.
  if (!reply) {
    BRISK_ERROR(kConsumerTarget, "offset flush request error: {}", reply.error().display());
  } else if (reply->error_code.is_error()) {
    BRISK_ERROR_F(kConsumerTarget, (Fields{{"offset", std::to_string(offset)}, {"stream_id", sid}}),
                  "offset flush refused: {}", reply->error_code.display());
  } else if (flush.store) {
    flush.store->raise_flushed(offset);
  }
  flush.on_drop.reset();  // the release's line, if it is this commit's, now
}

}  // namespace

boost::asio::awaitable<void> offset_update_task(transport::RequestSocket socket, OffsetReceiver rx,
                                                std::uint32_t stream_id,
                                                std::shared_ptr<PositionReports> positions) {
  const std::string sid = std::to_string(stream_id);
  for (;;) {
    auto receiving = rx.recv();
    auto msg = co_await std::move(receiving);
    if (!msg) {
      BRISK_DEBUG(kConsumerTarget, "stream to server channel closed: {}", "RecvError");
      break;
    }
    // A report to send once the flushes queued now have gone.
    std::optional<std::int64_t> report;
    bool fetch_ended = false;  // after the report still pending, if any
    for (;;) {
      if (auto* last = std::get_if<LastOffset>(&*msg)) {
        if (!positions) {
          // Without the shared slot every message is its own report, in order.
          auto reporting = report_position(socket, last->offset, stream_id, sid);
          co_await std::move(reporting);
        } else {
          // The newest position stands for every report not sent yet.
          report = positions->take().value_or(last->offset);
        }
      } else if (auto* flush = std::get_if<Flush>(&*msg)) {
        auto committing = commit_offset(socket, *flush, stream_id, sid);
        co_await std::move(committing);
      } else {
        fetch_ended = true;
        break;
      }
      // With a report pending, the flushes already queued go first.
      if (!report) break;
      auto queued = rx.try_recv();
      if (!queued) break;
      msg.emplace(*queued);
    }
    if (report) {
      // Taken before the end was: it still goes out.
      auto reporting = report_position(socket, *report, stream_id, sid);
      co_await std::move(reporting);
    }
    if (fetch_ended) {
      BRISK_DEBUG(kConsumerTarget, "fetch last is end, terminating");
      break;
    }
  }
  BRISK_DEBUG_F(kConsumerTarget, (Fields{{"stream_id", sid}}), "offset fetch update loop end");
  // Closing before the handles go lets every later flush fail at once with
  // "sending into a closed channel".
  rx.close();
}

}  // namespace fluvio::consumer
