#include "brisk_core/periodic_data.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"

namespace brisk_core {

namespace asio = boost::asio;
using brisk_bridge::FluvioEvent;
using brisk_bridge::FluvioOutboxSender;
using brisk_bridge::make_periodic_reply_slot;
using brisk_bridge::TalvikRequest;
using brisk_bridge::TalvikRequestSender;
using corvale_hems_rpc::RpcRequest;

namespace {
constexpr const char* kPeriodicDataTarget = "brisk_core::periodic_data";

// What a poll waits for, one step after the other.
enum Phase : std::size_t { RoomToServer, Reply, RoomToCluster, kPhases };

// The polls that are waiting, by what they wait for.
struct PollCounts {
  std::array<std::atomic<std::size_t>, kPhases> in{};
  std::atomic<std::size_t> total{0};
};

// Holds one place while the poll lives (also when the runtime destroys it at
// shutdown), and says which step it is at.
class PollPlace {
 public:
  explicit PollPlace(std::shared_ptr<PollCounts> counts) : counts_(std::move(counts)) {
    counts_->total.fetch_add(1);
    counts_->in[phase_].fetch_add(1);
  }
  PollPlace(PollPlace&& o) noexcept : counts_(std::move(o.counts_)), phase_(o.phase_) {}
  PollPlace(const PollPlace&) = delete;
  PollPlace& operator=(const PollPlace&) = delete;
  PollPlace& operator=(PollPlace&&) = delete;
  ~PollPlace() {
    if (!counts_) return;
    counts_->in[phase_].fetch_sub(1);
    counts_->total.fetch_sub(1);
  }

  void enter(Phase p) {
    if (!counts_) return;
    counts_->in[p].fetch_add(1);
    counts_->in[phase_].fetch_sub(1);
    phase_ = p;
  }

 private:
  std::shared_ptr<PollCounts> counts_;
  Phase phase_ = RoomToServer;
};

// "for the energy server", or, when the polls wait for different things,
// "1 for room in the queue to the energy server and 1 for the energy server".
std::string waited_for(const PollCounts& counts) {
  static constexpr std::array<const char*, kPhases> kWhat = {
      "for room in the queue to the energy server", "for the energy server",
      "for room in the queue to the cluster"};
  std::vector<std::pair<std::size_t, const char*>> parts;
  for (std::size_t p = 0; p < kPhases; ++p) {
    if (const auto n = counts.in[p].load(); n > 0) parts.emplace_back(n, kWhat[p]);
  }
  if (parts.size() == 1) return parts[0].second;
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += std::to_string(parts[i].first) + " " + parts[i].second;
  }
  return text;
}

// One poll, reporting each step to `place` when there is one.
asio::awaitable<void> poll(FluvioOutboxSender outbox, TalvikRequestSender requests,
                           PollPlace* place) {
  auto slot = make_periodic_reply_slot();
  RpcRequest request{std::nullopt, "Energy.GetPowerBalance", std::nullopt};
  TalvikRequest item{TalvikRequest::PeriodicData{std::move(request), std::move(slot.first)}};
  auto sent = co_await requests.send(std::move(item));
  if (!sent) {
    BRISK_ERROR(kPeriodicDataTarget, "{}",
                "Error sending Talvik request: " + sent.error().display());
    co_return;
  }
  if (place) place->enter(Reply);
  // No time limit of its own: the request's time-out is the client's.
  auto reply = co_await slot.second.recv();
  if (!reply) {
    BRISK_ERROR(kPeriodicDataTarget, "{}", "Error receiving Talvik response for periodic request");
    co_return;
  }
  if (place) place->enter(RoomToCluster);
  FluvioEvent event{FluvioEvent::PeriodicResult{std::move(reply->talvik)}};
  auto published = co_await outbox.send(std::move(event));
  if (!published) {
    BRISK_ERROR(kPeriodicDataTarget, "{}",
                "Error sending Talvik response to Fluvio: " + published.error().display());
    co_return;
  }
  BRISK_DEBUG(kPeriodicDataTarget, "Successfully sent periodic data to Fluvio Event");
}

// The place lives in the coroutine's frame, as long as the poll does.
asio::awaitable<void> counted_poll(PollPlace place, FluvioOutboxSender outbox,
                                   TalvikRequestSender requests) {
  co_await poll(std::move(outbox), std::move(requests), &place);
}

}  // namespace

asio::awaitable<void> periodic_data_task(FluvioOutboxSender outbox, TalvikRequestSender requests) {
  co_await poll(std::move(outbox), std::move(requests), nullptr);
}

asio::awaitable<void> periodic_timer_task(std::uint64_t interval, platform::CancellationToken token,
                                          FluvioOutboxSender outbox, TalvikRequestSender requests,
                                          std::chrono::milliseconds unit) {
  if (interval == 0) {
    BRISK_ERROR(kPeriodicDataTarget, "`period` must be non-zero.");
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
  auto waiting = std::make_shared<PollCounts>();
  auto next = std::chrono::steady_clock::now();  // the first tick is due at once
  for (;;) {
    enum Won : std::size_t { kTick, kCancelled };  // the select's branches, in order
    auto r = co_await platform::select(platform::deadline(next), token);
    if (r.index() == kCancelled) {
      BRISK_INFO(kPeriodicDataTarget, "Cancellation token received. Exiting periodic data loop.");
      co_return;
    }
    // A tick that came late is followed at once by the ones it missed.
    next += period;
    // Only the timer task adds places, so a place seen free here stays free.
    const std::size_t busy = waiting->total.load();
    if (busy >= kMaxPollsWaiting) {
      BRISK_WARN(kPeriodicDataTarget, "Skipping this poll: {} earlier polls still wait {}", busy,
                 waited_for(*waiting));
      continue;
    }
    polls.spawn(ex, counted_poll(PollPlace(waiting), outbox, requests));
  }
}

}  // namespace brisk_core
