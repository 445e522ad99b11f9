#include "brisk_core/command_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "brisk_core/published_messages.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/utf8.hpp"

namespace brisk_core {

namespace asio = boost::asio;
using brisk_fluvio::ClusterLink;
using brisk_fluvio::CommandError;
using brisk_fluvio::CommandItem;
using brisk_fluvio::CommandRecord;
using brisk_fluvio::CommandStream;

namespace {

constexpr const char* kTarget = "brisk_core::fluvio";

// Publishes one energy-server message; every failure is logged here and the
// message dropped.
asio::awaitable<void> publish_response(ClusterLink& link, const TalvikResponse& response,
                                       std::string topic, const std::string& serial_number) {
  auto text = reply_message(response, serial_number);
  if (!text) co_return;
  auto sent = co_await link.send_message(std::move(topic), std::move(*text));
  if (!sent) BRISK_ERROR(kTarget, "Error sending topic msg: {}", sent.error().display());
}

asio::awaitable<void> publish(ClusterLink& link, FluvioEvent event,
                              const std::string& serial_number) {
  if (auto* reply = std::get_if<FluvioEvent::TalvikMessage>(&event.value)) {
    co_await publish_response(link, reply->response, brisk_fluvio::kEventTopic, serial_number);
  } else if (auto* data = std::get_if<FluvioEvent::PeriodicResult>(&event.value)) {
    co_await publish_response(link, data->response, brisk_fluvio::kDataTopic, serial_number);
  } else {
    const auto& challenge = std::get<FluvioEvent::CodeChallenge>(event.value).challenge;
    auto text = code_challenge_message(challenge, serial_number);
    if (!text) {
      BRISK_ERROR(kTarget, "{}", kCodeChallengeRefused);
      co_return;
    }
    auto sent = co_await link.send_message(brisk_fluvio::kEventTopic, std::move(*text));
    if (!sent) {
      BRISK_ERROR(kTarget, "Error sending code challenge message to Fluvio: {}",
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

// Hands one command's text to the energy-server loop. While the request queue
// is full, outbox items are still published: the energy-server loop may itself
// be waiting for room in the outbox, and only this loop empties it.
asio::awaitable<void> forward(const TalvikRequestSender& requests,
                              const FluvioOutboxReceiver& outbox, ClusterLink& link,
                              const std::string& serial_number, std::string text) {
  TalvikRequest item{TalvikRequest::Fluvio{std::move(text)}};
  auto tried = requests.try_send(std::move(item));
  bool sent = tried.has_value();
  if (!sent && tried.error().kind == platform::TrySendErrorKind::Full) {
    auto [done_tx, done_rx] = platform::oneshot<bool>();
    auto ex = co_await asio::this_coro::executor;
    auto waiting = send_when_room(requests, std::move(tried.error().value), std::move(done_tx));
    asio::co_spawn(ex, std::move(waiting), asio::detached);
    for (;;) {
      auto r = co_await platform::select(done_rx, platform::skip_closed(outbox));
      if (r.index() == 0) {
        sent = std::get<0>(r).value_or(false);
        break;
      }
      co_await publish(link, std::move(std::get<1>(r)), serial_number);
    }
  }
  if (!sent) BRISK_ERROR(kTarget, "Error sending Fluvio request to Talvik: channel closed");
}

asio::awaitable<void> handle_item(const TalvikRequestSender& requests,
                                  const FluvioOutboxReceiver& outbox, ClusterLink& link,
                                  const std::string& serial_number, CommandItem item) {
  if (auto* error = std::get_if<CommandError>(&item)) {
    BRISK_ERROR(kTarget, "Error getting record from Fluvio: {}", error->text);
    co_return;
  }
  std::string text = platform::utf8_lossy(std::get<CommandRecord>(item).value);
  BRISK_INFO(kTarget, "Received Fluvio request: {}", text);
  co_await forward(requests, outbox, link, serial_number, std::move(text));
}

}  // namespace

asio::awaitable<void> fluvio_command_loop(std::shared_ptr<ClusterLink> link,
                                          std::string serial_number, TalvikRequestSender requests,
                                          FluvioOutboxReceiver outbox,
                                          platform::CancellationToken token) {
  BRISK_DEBUG(kTarget, "Creating Fluvio consumer");
  auto opened = co_await link->open_command_stream();
  if (!opened) {
    BRISK_ERROR(kTarget, "Error creating initial Fluvio consumer for commands: {}. Ending program.",
                opened.error().display());
    token.cancel();
    co_return;
  }
  std::unique_ptr<CommandStream> stream = std::move(opened).value();
  BRISK_DEBUG(kTarget, "Fluvio loop started and consumer created.");

  for (;;) {
    auto r = co_await platform::select(platform::skip_closed(outbox), *stream, token);
    if (r.index() == 2) {
      BRISK_INFO(kTarget, "Cancellation token received in Fluvio. Exiting fetch loop.");
      break;
    }
    if (r.index() == 0) {
      co_await publish(*link, std::move(std::get<0>(r)), serial_number);
    } else {
      co_await handle_item(requests, outbox, *link, serial_number, std::move(std::get<1>(r)));
    }
  }
  // Every later send on the outbox fails at once (a D-Bus call waiting for
  // room is answered); then releasing the stream commits what was consumed.
  outbox.close();
  co_await stream->close();
}

}  // namespace brisk_core
