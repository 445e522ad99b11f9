// The response parser task and the dispatch of each message.
//
// A reply goes straight into its waiting call's slot, which never blocks.
// A notification joins one FIFO of parsed messages, which a single forwarder
// moves on to `notifications` as the bound allows: the parser never waits
// for the energy-server loop, so a full `notifications` queue never holds up
// a reply, and a notification that waits costs its own size and nothing more
// (no parked task per message).
//
// The bound (NotificationBacklog) covers a notification on its whole way to
// publication, not only in the FIFO: each message passed on carries a share
// of it (BacklogShare), given back when the message goes, once published or
// dropped. The forwarder passes the oldest message on only while what is
// already on its way leaves room for it, so a bridge that publishes slowly
// holds no more than the bound however large the messages are; a server
// that notifies faster than that would otherwise grow the queues behind the
// FIFO (some 170 messages of whatever size) or the FIFO itself until the
// device runs out of memory. Beyond the bound the oldest waiting messages
// go, since the newest say most about the server's state; each burst of drops
// is reported once, with its count, rather than a line per message, which
// would only flood the journal as well. The parser reports, so the line comes
// even while nothing downstream moves.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "corvale_hems_rpc/client.hpp"
#include "parsed_lane.hpp"
#include "platform/event.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"
#include "platform/thread_annotations.hpp"

namespace corvale_hems_rpc {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "corvale_hems_rpc::client";

using Clock = std::chrono::steady_clock;

// A burst of drops that goes on and on is still reported this often.
constexpr auto kBurstReportEvery = std::chrono::seconds(60);

// What malloc adds to each allocation (glibc: a size word, 16-byte chunks).
constexpr std::size_t kAllocOverhead = 16;

std::size_t string_cost(const std::string& s) {
  // Short texts live inside the string object itself.
  return s.capacity() > 15 ? s.capacity() + 1 + kAllocOverhead : 0;
}

// The heap behind one JSON value (its own 16 bytes are counted by its owner).
// The reader refuses nesting beyond 127 levels, so the recursion is shallow.
std::size_t json_cost(const nlohmann::json& j) {
  using Value = nlohmann::json;
  std::size_t cost = 0;
  if (j.is_object()) {
    const auto& members = j.get_ref<const Value::object_t&>();
    cost += sizeof(Value::object_t) + kAllocOverhead;
    for (const auto& [key, value] : members) {
      // A tree node: its links and colour, then the key and the value.
      cost += 4 * sizeof(void*) + sizeof(std::string) + sizeof(Value) + kAllocOverhead;
      cost += string_cost(key) + json_cost(value);
    }
  } else if (j.is_array()) {
    const auto& items = j.get_ref<const Value::array_t&>();
    cost += sizeof(Value::array_t) + kAllocOverhead;
    cost += items.capacity() * sizeof(Value) + kAllocOverhead;
    for (const auto& item : items) cost += json_cost(item);
  } else if (j.is_string()) {
    cost += sizeof(std::string) + kAllocOverhead + string_cost(j.get_ref<const Value::string_t&>());
  } else if (j.is_binary()) {
    cost += sizeof(Value::binary_t) + kAllocOverhead +
            j.get_ref<const Value::binary_t&>().capacity() + kAllocOverhead;
  }
  return cost;
}

struct Waiting {
  TalvikResponse message;
  std::size_t cost;
};

void report_drops(std::size_t dropped) {
  BRISK_WARN(kTarget,
             "Notifications arrive faster than they are passed on: dropped the {} oldest of them",
             dropped);
}

// Notifications waiting to be passed on, oldest first, and the count and
// cost of those already passed on and not yet gone.
//
// Threads: the parser pushes, reports and stops; the forwarder takes and
// abandons; shares are given back wherever their messages go. Any of them
// may run on any worker thread at once: every member but `more` and the
// bound is under mu_, which no method holds across a suspension nor while
// it notifies, logs or frees a message.
class NotificationFifo : public std::enable_shared_from_this<NotificationFifo> {
 public:
  explicit NotificationFifo(NotificationBacklog bound) : bound_(bound) {}

  // Notified by a push, a share given back and the stop.
  platform::CountingEvent more;

  void push(TalvikResponse m) BRISK_EXCLUDES(mu_) {
    const std::size_t cost = waiting_cost(m);
    std::vector<Waiting> gone;  // freed after the lock is released
    {
      platform::LockGuard lk(mu_);
      if (stopped_) return;
      if (abandoned_) {
        ++abandoned_count_;
        return;
      }
      waiting_.push_back(Waiting{std::move(m), cost});
      bytes_ += cost;
      // The newest always stays, however large.
      while (waiting_.size() > 1 && (waiting_.size() + away_count_ > bound_.messages ||
                                     bytes_ + away_bytes_ > bound_.bytes)) {
        bytes_ -= waiting_.front().cost;
        gone.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      if (!gone.empty()) {
        const auto now = Clock::now();
        if (dropped_ == 0) burst_reported_ = now;
        dropped_ += gone.size();
        last_drop_ = now;
      }
    }
    more.notify();
  }

  struct Taken {
    std::optional<TalvikResponse> next;
    bool stopped = false;
  };

  // The oldest message, if what is already on its way leaves room for it
  // (or nothing is on its way: a message larger than the bound goes alone).
  Taken take() BRISK_EXCLUDES(mu_) {
    Taken t;
    platform::LockGuard lk(mu_);
    t.stopped = stopped_;
    if (waiting_.empty()) return t;
    const std::size_t cost = waiting_.front().cost;
    if (away_count_ > 0 && (away_count_ + 1 > bound_.messages || away_bytes_ + cost > bound_.bytes))
      return t;
    t.next = std::move(waiting_.front().message);
    bytes_ -= cost;
    waiting_.pop_front();
    away_bytes_ += cost;
    ++away_count_;
    // The share holds the FIFO, which holds no share: no cycle.
    auto self = shared_from_this();
    t.next->share.held = std::shared_ptr<void>(nullptr, [self, cost](void*) { self->back(cost); });
    return t;
  }

  struct Report {
    std::size_t dropped = 0;               // drops of a burst to report now
    std::optional<Clock::time_point> due;  // when the burst's line is due
  };

  // A burst of drops has its line once drops have stopped for a while or,
  // for a burst that goes on, every so often.
  Report report() BRISK_EXCLUDES(mu_) {
    Report r;
    platform::LockGuard lk(mu_);
    if (dropped_ == 0) return r;
    const auto now = Clock::now();
    if (now - last_drop_ >= bound_.burst_quiet || now - burst_reported_ >= kBurstReportEvery) {
      r.dropped = dropped_;
      dropped_ = 0;
      burst_reported_ = now;
    } else {
      r.due = std::min(last_drop_ + bound_.burst_quiet, burst_reported_ + kBurstReportEvery);
    }
    return r;
  }

  // `notifications` has no receiver any more (the client handle is gone, as
  // at shutdown): nothing will be taken again, so nothing is kept; what
  // waits and what comes later is counted for one line at the end.
  void abandon() BRISK_EXCLUDES(mu_) {
    std::deque<Waiting> left;
    {
      platform::LockGuard lk(mu_);
      abandoned_ = true;
      left.swap(waiting_);
      bytes_ = 0;
      abandoned_count_ += left.size();
    }
  }

  // The parser has stopped: what still waits is dropped, with one line for
  // all of it, and the forwarder ends.
  void stop() BRISK_EXCLUDES(mu_) {
    std::deque<Waiting> left;
    std::size_t unreported = 0, abandoned = 0;
    {
      platform::LockGuard lk(mu_);
      stopped_ = true;
      left.swap(waiting_);
      bytes_ = 0;
      unreported = dropped_;
      dropped_ = 0;
      abandoned = abandoned_count_;
    }
    more.notify();
    if (unreported > 0) report_drops(unreported);
    if (!left.empty()) {
      BRISK_WARN(kTarget, "Discarding {} notifications still waiting at shutdown", left.size());
    }
    if (abandoned > 0) {
      BRISK_WARN(kTarget, "Discarded {} notifications after the notification channel closed",
                 abandoned);
    }
  }

 private:
  // A message passed on has gone (published or dropped).
  void back(std::size_t cost) BRISK_EXCLUDES(mu_) {
    {
      platform::LockGuard lk(mu_);
      away_bytes_ -= cost;
      --away_count_;
    }
    more.notify();
  }

  const NotificationBacklog bound_;
  platform::Mutex mu_;  // never held across a suspension
  std::deque<Waiting> waiting_ BRISK_GUARDED_BY(mu_);
  std::size_t bytes_ BRISK_GUARDED_BY(mu_) = 0;       // of those waiting
  std::size_t away_bytes_ BRISK_GUARDED_BY(mu_) = 0;  // of those passed on and not yet gone
  std::size_t away_count_ BRISK_GUARDED_BY(mu_) = 0;
  bool stopped_ BRISK_GUARDED_BY(mu_) = false;
  bool abandoned_ BRISK_GUARDED_BY(mu_) = false;
  std::size_t abandoned_count_ BRISK_GUARDED_BY(mu_) = 0;
  std::size_t dropped_ BRISK_GUARDED_BY(mu_) = 0;  // of the current burst, not yet reported
  Clock::time_point last_drop_ BRISK_GUARDED_BY(mu_);
  Clock::time_point burst_reported_ BRISK_GUARDED_BY(mu_);  // the burst's start, or its last line
};

void discard(const TalvikResponse& m) {
  BRISK_ERROR(kTarget, "Notification channel closed, discarding message: {}", m.debug());
}

// Moves the FIFO's messages on one at a time, as the bound allows, waiting
// for room while the queue is full. The message that finds the queue without
// a receiver is discarded with its line; the FIFO keeps nothing from then on.
asio::awaitable<void> forward_notifications(std::shared_ptr<NotificationFifo> fifo,
                                            platform::Sender<TalvikResponse> notifications) {
  for (;;) {
    auto taken = fifo->take();
    if (!taken.next) {
      if (taken.stopped) co_return;
      co_await fifo->more.wait();
      continue;
    }
    auto sent = co_await notifications.send(std::move(*taken.next));
    if (!sent) {
      discard(sent.error().value);
      fifo->abandon();
    }
  }
}

// Hands one message to its waiting call, or else to the FIFO.
void dispatch_message(TalvikResponse message, PendingRequests& pending, NotificationFifo& fifo) {
  BRISK_DEBUG(kTarget, "Response: {} | Pending list: {}", message.debug(), pending.debug());
  if (auto slot = pending.remove(message.id)) {
    auto put = slot->send(std::move(message));
    if (!put)
      BRISK_ERROR(kTarget, "Pending channel closed, discarding message: {}", put.error().debug());
    return;
  }
  fifo.push(std::move(message));
}

}  // namespace

std::size_t waiting_cost(const TalvikResponse& m) {
  std::size_t cost = sizeof(Waiting);
  if (m.notification) cost += string_cost(*m.notification);
  if (m.error) cost += string_cost(*m.error);
  if (m.params) cost += json_cost(*m.params);
  return cost;
}

std::size_t detail::pass_cost(const ParseResults& pass) {
  std::size_t cost = 0;
  for (const auto& element : pass) {
    if (const auto* m = std::get_if<TalvikResponse>(&element)) cost += waiting_cost(*m);
  }
  return cost;
}

asio::awaitable<void> response_parser_task(platform::Receiver<ParseResults> lists,
                                           platform::CancellationToken token,
                                           std::shared_ptr<PendingRequests> pending,
                                           platform::Sender<TalvikResponse> notifications,
                                           NotificationBacklog backlog,
                                           std::shared_ptr<detail::ParsedLane> lane) {
  auto ex = co_await asio::this_coro::executor;
  auto fifo = std::make_shared<NotificationFifo>(backlog);
  // The forwarder is not awaited by anyone; the tracker only logs an escape.
  platform::TaskTracker forwarder;
  forwarder.spawn(ex, forward_notifications(fifo, std::move(notifications)));
  for (;;) {
    auto report = fifo->report();
    if (report.dropped > 0) report_drops(report.dropped);
    // A closed and drained queue is left out, so the wait is then for the
    // cancellation alone; a burst's line that is due wakes the parser too.
    const auto due = report.due.value_or(Clock::now() + std::chrono::hours(24));
    enum Won : std::size_t { kCancelled, kPass, kReportDue };  // the select's branches
    auto r =
        co_await platform::select(token, platform::skip_closed(lists), platform::deadline(due));
    if (r.index() == kReportDue) continue;
    if (r.index() == kCancelled) {
      // Closed before the line says so: from then on the connection's
      // reader is refused at once, not only once this frame has gone.
      lists.close();
      BRISK_INFO(kTarget, "Cancellation token was cancelled. Stopping reader task.");
      // The energy-server loop ends on the same cancellation: nobody would
      // take what still waits.
      fifo->stop();
      co_return;
    }
    auto& pass = std::get<kPass>(r);
    const std::size_t cost = lane ? detail::pass_cost(pass) : 0;
    for (auto& element : pass) {
      if (auto* err = std::get_if<ResponseParseError>(&element)) {
        BRISK_ERROR(kTarget, "{}", err->display());
        continue;
      }
      dispatch_message(std::move(std::get<TalvikResponse>(element)), *pending, *fifo);
    }
    if (lane) lane->release(cost);
  }
}

}  // namespace corvale_hems_rpc
