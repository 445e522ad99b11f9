// The response parser task and the dispatch of each message.
//
// A reply goes straight into its waiting call's slot, which never blocks.
// A notification joins one FIFO of parsed messages, which a single forwarder
// moves on to `notifications` as room appears there: the parser never waits
// for the energy-server loop, so a full `notifications` queue never holds up
// a reply, and a notification that waits costs its own size and nothing more
// (no parked task per message).
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>

#include "corvale_hems_rpc/client.hpp"
#include "platform/event.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"

namespace corvale_hems_rpc {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "corvale_hems_rpc::client";

// Notifications waiting for room in `notifications`, oldest first. The parser
// pushes, the forwarder takes; either may run on any worker thread.
struct NotificationFifo {
  std::mutex mu;
  std::deque<TalvikResponse> waiting;
  bool ended = false;  // the parser has stopped: forward what is left, then end
  platform::CountingEvent more;

  void push(TalvikResponse m) {
    {
      std::lock_guard lk(mu);
      waiting.push_back(std::move(m));
    }
    more.notify();
  }
  void end() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    more.notify();
  }
};

void discard(const TalvikResponse& m) {
  BRISK_ERROR(kTarget, "Notification channel closed, discarding message: {}", m.debug());
}

// Moves the FIFO's messages on one at a time, waiting for room while the
// queue is full; once the queue has no receiver, every message is discarded
// with its line.
asio::awaitable<void> forward_notifications(std::shared_ptr<NotificationFifo> fifo,
                                            platform::Sender<TalvikResponse> notifications) {
  bool closed = false;
  for (;;) {
    std::optional<TalvikResponse> next;
    bool ended = false;
    {
      std::lock_guard lk(fifo->mu);
      if (!fifo->waiting.empty()) {
        next = std::move(fifo->waiting.front());
        fifo->waiting.pop_front();
      }
      ended = fifo->ended;
    }
    if (!next) {
      if (ended) co_return;
      co_await fifo->more.wait();
      continue;
    }
    if (closed) {
      discard(*next);
      continue;
    }
    auto sent = co_await notifications.send(std::move(*next));
    if (!sent) {
      closed = true;
      discard(sent.error().value);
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

asio::awaitable<void> response_parser_task(platform::Receiver<ParseResults> lists,
                                           platform::CancellationToken token,
                                           std::shared_ptr<PendingRequests> pending,
                                           platform::Sender<TalvikResponse> notifications) {
  auto ex = co_await asio::this_coro::executor;
  auto fifo = std::make_shared<NotificationFifo>();
  // The forwarder is not awaited by anyone; the tracker only logs an escape.
  platform::TaskTracker forwarder;
  forwarder.spawn(ex, forward_notifications(fifo, std::move(notifications)));
  for (;;) {
    // A closed and drained queue is left out, so the wait is then for the
    // cancellation alone.
    auto r = co_await platform::select(token, platform::skip_closed(lists));
    if (r.index() == 0) {
      BRISK_INFO(kTarget, "Cancellation token was cancelled. Stopping reader task.");
      fifo->end();
      co_return;
    }
    for (auto& element : std::get<1>(r)) {
      if (auto* err = std::get_if<ResponseParseError>(&element)) {
        BRISK_ERROR(kTarget, "{}", err->display());
        continue;
      }
      dispatch_message(std::move(std::get<TalvikResponse>(element)), *pending, *fifo);
    }
  }
}

}  // namespace corvale_hems_rpc
