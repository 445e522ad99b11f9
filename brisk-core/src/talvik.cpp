#include "brisk_core/talvik.hpp"

#include "platform/log.hpp"
#include "platform/select.hpp"

namespace brisk_core {

namespace asio = boost::asio;
using corvale_hems_rpc::TalvikClient;

namespace {

constexpr const char* kTarget = "brisk_core::talvik";

asio::awaitable<void> forward(const FluvioOutboxSender& outbox, TalvikResponse message) {
  FluvioEvent event{FluvioEvent::TalvikMessage{std::move(message)}};
  auto sent = co_await outbox.send(std::move(event));
  if (!sent) {
    BRISK_ERROR(kTarget, "Error sending fluvio response from talvik to fluvio: {}",
                sent.error().display());
  }
}

asio::awaitable<void> handle_periodic(const TalvikClient& client,
                                      TalvikRequest::PeriodicData item) {
  auto reply = co_await corvale_hems_rpc::talvik_request(client, std::move(item.request));
  if (!reply) {
    // The slot goes unfilled; the poll's wait ends with an error.
    BRISK_ERROR(kTarget, "Error sending periodic data request to talvik: {}",
                reply.error().display());
    co_return;
  }
  auto put = item.slot.send(PeriodicReply{std::move(reply).value()});
  if (!put) {
    BRISK_ERROR(kTarget, "Error sending periodic data response from talvik to periodic data: {}",
                put.error().debug());
  }
}

asio::awaitable<void> handle_command(const TalvikClient& client, const FluvioOutboxSender& outbox,
                                     std::string text) {
  auto request = corvale_hems_rpc::parse_rpc_request(text);
  if (!request) {
    BRISK_ERROR(kTarget, "Error parsing Fluvio request: {}", request.error().display());
    co_return;
  }
  auto reply = co_await corvale_hems_rpc::talvik_request(client, std::move(request).value());
  if (!reply) {
    BRISK_ERROR(kTarget, "Error sending fluvio request to talvik: {}", reply.error().display());
    co_return;
  }
  co_await forward(outbox, std::move(reply).value());
}

}  // namespace

asio::awaitable<void> talvik_loop(TalvikClient client, TalvikRequestReceiver requests,
                                  FluvioOutboxSender outbox, platform::CancellationToken token) {
  for (;;) {
    // A fair wait: a fresh random start branch at every poll. A queue that is
    // closed and empty is left out; the token can always fire.
    auto r = co_await platform::select(platform::skip_closed(requests),
                                       platform::skip_closed(client.notifications), token);
    if (r.index() == 2) {
      BRISK_INFO(kTarget, "Cancellation token received in Talvik. Exiting fetch loop.");
      co_return;
    }
    if (r.index() == 1) {
      co_await forward(outbox, std::move(std::get<1>(r)));
      continue;
    }
    TalvikRequest item = std::move(std::get<0>(r));
    BRISK_DEBUG(kTarget, "Received request: {}", item.debug());
    if (auto* periodic = std::get_if<TalvikRequest::PeriodicData>(&item.value)) {
      co_await handle_periodic(client, std::move(*periodic));
    } else {
      co_await handle_command(client, outbox,
                              std::move(std::get<TalvikRequest::Fluvio>(item.value).text));
    }
  }
}

}  // namespace brisk_core
