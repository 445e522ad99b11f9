#include "brisk_core/periodic_data.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <climits>
#include <memory>

#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"

namespace brisk_core {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "brisk_core::periodic_data";

// Counts the polls that are waiting; each poll holds one place until it ends
// (also when the runtime destroys it at shutdown).
class PollPlace {
 public:
  explicit PollPlace(std::shared_ptr<std::atomic<std::size_t>> waiting)
      : waiting_(std::move(waiting)) {}
  PollPlace(PollPlace&& o) noexcept : waiting_(std::move(o.waiting_)) {}
  PollPlace(const PollPlace&) = delete;
  PollPlace& operator=(const PollPlace&) = delete;
  PollPlace& operator=(PollPlace&&) = delete;
  ~PollPlace() {
    if (waiting_) waiting_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> waiting_;
};

// The place lives in the coroutine's frame, as long as the poll does.
asio::awaitable<void> counted_poll([[maybe_unused]] PollPlace place, FluvioOutboxSender outbox,
                                   TalvikRequestSender requests) {
  co_await periodic_data_task(std::move(outbox), std::move(requests));
}

}  // namespace

asio::awaitable<void> periodic_data_task(FluvioOutboxSender outbox, TalvikRequestSender requests) {
  auto slot = make_periodic_reply_slot();
  RpcRequest request{std::nullopt, "Energy.GetPowerBalance", std::nullopt};
  TalvikRequest item{TalvikRequest::PeriodicData{std::move(request), std::move(slot.first)}};
  auto sent = co_await requests.send(std::move(item));
  if (!sent) {
    BRISK_ERROR(kTarget, "{}", "Error sending Talvik request: " + sent.error().display());
    co_return;
  }
  // No time limit of its own: the request's time-out is the client's.
  auto reply = co_await slot.second.recv();
  if (!reply) {
    BRISK_ERROR(kTarget, "{}", "Error receiving Talvik response for periodic request");
    co_return;
  }
  FluvioEvent event{FluvioEvent::PeriodicResult{std::move(reply->talvik)}};
  auto published = co_await outbox.send(std::move(event));
  if (!published) {
    BRISK_ERROR(kTarget, "{}",
                "Error sending Talvik response to Fluvio: " + published.error().display());
    co_return;
  }
  BRISK_DEBUG(kTarget, "Successfully sent periodic data to Fluvio Event");
}

asio::awaitable<void> periodic_timer_task(std::uint64_t interval, platform::CancellationToken token,
                                          FluvioOutboxSender outbox, TalvikRequestSender requests,
                                          std::chrono::milliseconds unit) {
  if (interval == 0) {
    BRISK_ERROR(kTarget, "`period` must be non-zero.");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // Polls are not tracked by anyone; the tracker only logs an escaping error.
  platform::TaskTracker polls;
  // An interval too long for the clock is as good as never: cap it far out.
  const std::int64_t unit_ns =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(unit).count());
  const auto ticks = static_cast<std::int64_t>(
      std::min<std::uint64_t>(interval, std::uint64_t(INT64_MAX / 4 / unit_ns)));
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(unit_ns * ticks));
  auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
  auto next = std::chrono::steady_clock::now();  // the first tick is due at once
  for (;;) {
    enum Won : std::size_t { kTick, kCancelled };  // the select's branches, in order
    auto r = co_await platform::select(platform::deadline(next), token);
    if (r.index() == kCancelled) {
      BRISK_INFO(kTarget, "Cancellation token received. Exiting periodic data loop.");
      co_return;
    }
    // A tick that came late is followed at once by the ones it missed.
    next += period;
    // Only the timer task adds places, so a place seen free here stays free.
    const std::size_t busy = waiting->load();
    if (busy >= kMaxPollsWaiting) {
      BRISK_WARN(kTarget, "Skipping this poll: {} earlier polls still wait for the energy server",
                 busy);
      continue;
    }
    waiting->fetch_add(1);
    polls.spawn(ex, counted_poll(PollPlace(waiting), outbox, requests));
  }
}

}  // namespace brisk_core
