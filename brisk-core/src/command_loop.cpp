#include "brisk_core/command_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "brisk_core/published_messages.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/spawn.hpp"
#include "platform/strand.hpp"
#include "platform/task_tracker.hpp"
#include "platform/utf8.hpp"
#include "untaken_commands.hpp"

namespace brisk_core {

namespace asio = boost::asio;
using brisk_bridge::CommandTaken;
using brisk_bridge::FluvioEvent;
using brisk_bridge::FluvioOutboxReceiver;
using brisk_bridge::TalvikRequest;
using brisk_bridge::TalvikRequestSender;
using brisk_fluvio::ClusterLink;
using brisk_fluvio::CommandError;
using brisk_fluvio::CommandItem;
using brisk_fluvio::CommandRecord;
using brisk_fluvio::CommandStream;
using brisk_fluvio::FluvioLinkError;
using corvale_hems_rpc::TalvikResponse;

namespace {

using LinkResult = platform::Result<void, FluvioLinkError>;
using Clock = std::chrono::steady_clock;

// What every step of the loop works with.
struct Loop {
  std::shared_ptr<ClusterLink> link;
  std::string serial_number;
  TalvikRequestSender requests;
  FluvioOutboxReceiver outbox;
  platform::CancellationToken token;
  std::chrono::milliseconds shutdown_grace;
  UntakenCommands* untaken;
};

asio::awaitable<void> send_into(std::shared_ptr<ClusterLink> link, std::string topic,
                                std::string text, platform::OneShotSender<LinkResult> done) {
  // Named, not a temporary inside the co_await (g++ 12).
  auto sending = link->send_message(std::move(topic), std::move(text));
  try {
    auto sent = co_await std::move(sending);
    (void)done.send(std::move(sent));
  } catch (const boost::system::system_error& e) {
    // Cancelled once given up: nobody waits for the outcome any more.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

LinkResult publication_failed(std::string why) {
  return LinkResult(platform::unexpected(FluvioLinkError::message_send(std::move(why))));
}

// One publication. Once the token is cancelled it has the shutdown grace left
// to end; then it is given up, cancelled and fails, so that a cluster that
// no longer answers cannot hold the daemon's shutdown up for the minutes of
// its retries, and nothing of it reaches the cluster after the daemon has
// said it gave up.
asio::awaitable<LinkResult> send_message(const Loop& loop, std::string topic, std::string text) {
  auto slot = platform::oneshot<LinkResult>();
  auto ex = co_await asio::this_coro::executor;
  // Its own strand, so that the cancellation is emitted where it runs.
  auto strand = platform::strand_of(ex);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto sending = send_into(loop.link, std::move(topic), std::move(text), std::move(slot.first));
  // The completion keeps the signal alive for as long as the publication
  // may use it, and logs an exception that escapes it. It holds the only
  // strong reference, so the signal and the handler in its slot go on the
  // strand, never here beside the publication's own frame.
  auto completion = [cancel](const std::exception_ptr& e) {
    if (e) platform::detail::log_task_exception(e);
  };
  const std::weak_ptr<asio::cancellation_signal> weak_cancel = cancel;
  auto bound = asio::bind_cancellation_slot(cancel->slot(), std::move(completion));
  cancel.reset();
  asio::co_spawn(strand, std::move(sending), std::move(bound));
  // The branches of both selects, in order: the outcome, then the token
  // and, once it is cancelled, the end of the shutdown grace.
  enum Won : std::size_t { kOutcome, kCancelled, kGraceOver = kCancelled };
  auto r = co_await platform::select(slot.second, loop.token);
  if (r.index() == kCancelled) {
    r = co_await platform::select(slot.second, platform::after(loop.shutdown_grace));
    if (r.index() == kGraceOver) {
      asio::post(strand, [weak_cancel] {
        if (auto c = weak_cancel.lock()) c->emit(asio::cancellation_type::terminal);
      });
      co_return publication_failed("given up at shutdown after " +
                                   std::to_string(loop.shutdown_grace.count()) + " ms");
    }
  }
  auto& outcome = std::get<kOutcome>(r);
  if (outcome) co_return std::move(*outcome);
  co_return publication_failed("the publication ended without a result");
}

// Publishes one energy-server message; every failure is logged here and the
// message dropped.
asio::awaitable<void> publish_response(const Loop& loop, const TalvikResponse& response,
                                       std::string topic) {
  auto text = reply_message(response, loop.serial_number);
  if (!text) co_return;
  auto sent = co_await send_message(loop, std::move(topic), std::move(*text));
  if (!sent) BRISK_ERROR(kFluvioTarget, "Error sending topic msg: {}", sent.error().display());
}

asio::awaitable<void> publish(const Loop& loop, FluvioEvent event) {
  if (auto* reply = std::get_if<FluvioEvent::TalvikMessage>(&event.value)) {
    co_await publish_response(loop, reply->response, brisk_fluvio::kEventTopic);
  } else if (auto* data = std::get_if<FluvioEvent::PeriodicResult>(&event.value)) {
    co_await publish_response(loop, data->response, brisk_fluvio::kDataTopic);
  } else {
    const auto& challenge = std::get<FluvioEvent::CodeChallenge>(event.value).challenge;
    auto text = code_challenge_message(challenge, loop.serial_number);
    if (!text) {
      BRISK_ERROR(kFluvioTarget, "{}", kCodeChallengeRefused);
      co_return;
    }
    auto sent = co_await send_message(loop, brisk_fluvio::kEventTopic, std::move(*text));
    if (!sent) {
      BRISK_ERROR(kFluvioTarget, "Error sending code challenge message to Fluvio: {}",
                  sent.error().display());
    }
  }
}

// A send that waits for room, run beside the loop so that the loop can go on
// emptying the outbox meanwhile; its outcome arrives on `done`.
asio::awaitable<void> send_when_room(TalvikRequestSender requests, TalvikRequest item,
                                     platform::OneShotSender<bool> done) {
  auto sent = co_await requests.send(std::move(item));
  (void)done.send(sent.has_value());
}

// Hands one command to the energy-server loop. While the request queue is
// full, outbox items are still published: the energy-server loop may itself
// be waiting for room in the outbox, and only this loop empties it. Once the
// token is cancelled the wait is given up: the energy-server loop takes
// nothing more, and the command goes unsent (and uncommitted) with its queue.
asio::awaitable<void> forward(const Loop& loop, const CommandRecord& record, std::string text) {
  TalvikRequest item{TalvikRequest::Fluvio{std::move(text), loop.untaken->add(record)}};
  auto tried = loop.requests.try_send(std::move(item));
  bool sent = tried.has_value();
  if (!sent && tried.error().kind == platform::TrySendErrorKind::Full) {
    auto done = platform::oneshot<bool>();
    auto ex = co_await asio::this_coro::executor;
    auto waiting =
        send_when_room(loop.requests, std::move(tried.error().value), std::move(done.first));
    platform::spawn_detached(ex, std::move(waiting), kFluvioTarget,
                             "Waiting for room for a command failed");
    for (;;) {
      if (loop.token.is_cancelled()) co_return;
      enum Won : std::size_t { kSent, kOutboxItem, kCancelled };  // the select's branches
      auto r =
          co_await platform::select(done.second, platform::skip_closed(loop.outbox), loop.token);
      if (r.index() == kCancelled) co_return;
      if (r.index() == kSent) {
        sent = std::get<kSent>(r).value_or(false);
        break;
      }
      co_await publish(loop, std::move(std::get<kOutboxItem>(r)));
    }
  }
  if (!sent) BRISK_ERROR(kFluvioTarget, "Error sending Fluvio request to Talvik: channel closed");
}

asio::awaitable<void> handle_item(const Loop& loop, CommandItem item) {
  if (auto* error = std::get_if<CommandError>(&item)) {
    BRISK_ERROR(kFluvioTarget, "Error getting record from Fluvio: {}", error->text);
    co_return;
  }
  auto& record = std::get<CommandRecord>(item);
  // The record's bytes become the text, moved when they are well-formed: the
  // text may wait for room in the queue for as long as the energy server
  // takes over the command before it, and a large command would otherwise be
  // held twice meanwhile.
  std::string text = [&]() -> std::string {
    std::string value = std::move(record.value);
    if (platform::utf8_valid(value)) return value;
    return platform::utf8_lossy(value);
  }();
  if (platform::log::enabled()) {
    // Made here and handed over whole: formatted, a large command's text
    // would be copied twice more.
    constexpr std::string_view kReceived = "Received Fluvio request: ";
    std::string message;
    message.reserve(kReceived.size() + text.size());
    message.append(kReceived).append(text);
    BRISK_INFO(kFluvioTarget, "{}", std::move(message));
  }
  co_await forward(loop, record, std::move(text));
}

}  // namespace

asio::awaitable<void> fluvio_command_loop(std::shared_ptr<ClusterLink> link,
                                          std::string serial_number, TalvikRequestSender requests,
                                          FluvioOutboxReceiver outbox,
                                          platform::CancellationToken token,
                                          std::chrono::milliseconds shutdown_grace) {
  BRISK_DEBUG(kFluvioTarget, "Creating Fluvio consumer");
  auto opened = co_await link->open_command_stream();
  if (!opened) {
    BRISK_ERROR(kFluvioTarget,
                "Error creating initial Fluvio consumer for commands: {}. Ending program.",
                opened.error().display());
    token.cancel();
    co_return;
  }
  std::unique_ptr<CommandStream> stream = std::move(opened).value();
  BRISK_DEBUG(kFluvioTarget, "Fluvio loop started and consumer created.");

  UntakenCommands untaken(*stream);
  const Loop loop{std::move(link),   std::move(serial_number), std::move(requests),
                  std::move(outbox), std::move(token),         shutdown_grace,
                  &untaken};
  // The token is tested before each wait as well: cancelled during an item,
  // the wait's random start could otherwise pick one more item, and each
  // publication may take the whole shutdown grace.
  while (!loop.token.is_cancelled()) {
    enum Won : std::size_t { kOutboxItem, kCommand, kCancelled };  // the select's branches
    auto r = co_await platform::select(platform::skip_closed(loop.outbox), *stream, loop.token);
    if (r.index() == kCancelled) break;
    if (r.index() == kOutboxItem) {
      co_await publish(loop, std::move(std::get<kOutboxItem>(r)));
    } else {
      co_await handle_item(loop, std::move(std::get<kCommand>(r)));
    }
    untaken.prune();
  }
  BRISK_INFO(kFluvioTarget, "Cancellation token received in Fluvio. Exiting fetch loop.");
  // Every later send on the outbox fails at once (a D-Bus call waiting for
  // room is answered); what it still holds is not published.
  loop.outbox.close();
  std::size_t unpublished = 0;
  while (loop.outbox.try_recv()) ++unpublished;
  // Then releasing the stream commits what was consumed, up to the first
  // command that did not go on to the energy server.
  const auto unsent = co_await untaken.settle(Clock::now() + shutdown_grace);
  if (unsent > 0 || unpublished > 0) {
    BRISK_WARN(kFluvioTarget,
               "Shutdown left {} commands unsent (not committed: they are consumed again at the "
               "next start) and {} messages unpublished",
               unsent, unpublished);
  }
  co_await stream->close();
}

}  // namespace brisk_core
