// The response parser task and the dispatch of each message.
#include <boost/asio/this_coro.hpp>

#include "corvale_hems_rpc/client.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"

namespace corvale_hems_rpc {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "corvale_hems_rpc::client";
}

asio::awaitable<void> response_parser_task(platform::Receiver<ParseResults> lists,
                                           platform::CancellationToken token,
                                           std::shared_ptr<PendingRequests> pending,
                                           platform::Sender<TalvikResponse> notifications) {
  auto ex = co_await asio::this_coro::executor;
  // Dispatches are not awaited by anyone; the tracker only logs their escapes.
  platform::TaskTracker dispatches;
  for (;;) {
    // A closed and drained queue is left out, so the wait is then for the
    // cancellation alone.
    auto r = co_await platform::select(token, platform::skip_closed(lists));
    if (r.index() == 0) {
      BRISK_INFO(kTarget, "Cancellation token was cancelled. Stopping reader task.");
      co_return;
    }
    for (auto& element : std::get<1>(r)) {
      if (auto* err = std::get_if<ResponseParseError>(&element)) {
        BRISK_ERROR(kTarget, "{}", err->display());
        continue;
      }
      // Messages of one list are dispatched concurrently, so a reply never
      // waits behind a notification that waits for room.
      dispatches.spawn(ex, dispatch_message(std::move(std::get<TalvikResponse>(element)), pending,
                                            notifications));
    }
  }
}

asio::awaitable<void> dispatch_message(TalvikResponse message,
                                       std::shared_ptr<PendingRequests> pending,
                                       platform::Sender<TalvikResponse> notifications) {
  BRISK_DEBUG(kTarget, "Response: {} | Pending list: {}", message.debug(), pending->debug());
  if (auto slot = pending->remove(message.id)) {
    auto put = slot->send(std::move(message));
    if (!put)
      BRISK_ERROR(kTarget, "Pending channel closed, discarding message: {}", put.error().debug());
    co_return;
  }
  auto sent = co_await notifications.send(std::move(message));
  if (!sent) {
    BRISK_ERROR(kTarget, "Notification channel closed, discarding message: {}",
                sent.error().value.debug());
  }
}

}  // namespace corvale_hems_rpc
