#include "brisk_core/talvik.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "platform/log.hpp"
#include "platform/oneshot.hpp"
#include "platform/select.hpp"
#include "platform/spawn.hpp"

namespace brisk_core {

namespace asio = boost::asio;
using brisk_bridge::CommandTaken;
using brisk_bridge::FluvioEvent;
using brisk_bridge::FluvioOutboxSender;
using brisk_bridge::PeriodicReply;
using brisk_bridge::TalvikRequest;
using brisk_bridge::TalvikRequestReceiver;
using corvale_hems_rpc::RpcRequest;
using corvale_hems_rpc::TalvikClient;
using corvale_hems_rpc::TalvikResponse;

namespace {

constexpr const char* kTalvikTarget = "brisk_core::talvik";

// A command this large leaves the allocator holding free memory (its text,
// its parsed form, the text written) that the daemon will not need again
// soon: once no command waits, the free pages go back to the system, so that
// after a burst of large commands the daemon returns near its idle size.
constexpr std::size_t kGiveBackAfter = std::size_t{256} << 10;

using Reply = platform::Result<TalvikResponse, corvale_hems_rpc::RpcClientError>;

using TakenSlot = std::optional<platform::OneShotSender<CommandTaken>>;

asio::awaitable<void> call_into(std::shared_ptr<const TalvikClient> client, RpcRequest request,
                                TakenSlot taken, platform::OneShotSender<Reply> done) {
  auto reply =
      co_await corvale_hems_rpc::talvik_request(*client, std::move(request), std::move(taken));
  (void)done.send(std::move(reply));
}

// One call, or nothing once the token is cancelled: the client's reader and
// writer end on the same token, so from then on no reply can arrive and the
// call would only wait out its time-out (30 s, with every later item the
// same) before the daemon could shut down. An abandoned call runs on by
// itself until its time-out; it holds the client.
asio::awaitable<std::optional<Reply>> call_unless_cancelled(
    const std::shared_ptr<const TalvikClient>& client, RpcRequest request,
    const platform::CancellationToken& token, TakenSlot taken = std::nullopt) {
  auto slot = platform::oneshot<Reply>();
  auto ex = co_await asio::this_coro::executor;
  auto calling = call_into(client, std::move(request), std::move(taken), std::move(slot.first));
  platform::spawn_detached(ex, std::move(calling), kTalvikTarget, "Energy-server call failed");
  enum Won : std::size_t { kReply, kCancelled };  // the select's branches, in order
  auto r = co_await platform::select(slot.second, token);
  if (r.index() == kCancelled) co_return std::nullopt;
  co_return std::move(std::get<kReply>(r));
}

asio::awaitable<void> forward(const FluvioOutboxSender& outbox, TalvikResponse message) {
  FluvioEvent event{FluvioEvent::TalvikMessage{std::move(message)}};
  auto sent = co_await outbox.send(std::move(event));
  if (!sent) {
    BRISK_ERROR(kTalvikTarget, "Error sending fluvio response from talvik to fluvio: {}",
                sent.error().display());
  }
}

asio::awaitable<void> handle_periodic(const std::shared_ptr<const TalvikClient>& client,
                                      TalvikRequest::PeriodicData item,
                                      const platform::CancellationToken& token) {
  auto outcome = co_await call_unless_cancelled(client, std::move(item.request), token);
  // Abandoned: the slot goes unfilled.
  if (!outcome) co_return;
  Reply reply = std::move(*outcome);
  if (!reply) {
    // The slot goes unfilled; the poll's wait ends with an error.
    BRISK_ERROR(kTalvikTarget, "Error sending periodic data request to talvik: {}",
                reply.error().display());
    co_return;
  }
  auto put = item.slot.send(PeriodicReply{std::move(reply).value()});
  if (!put) {
    BRISK_ERROR(kTalvikTarget,
                "Error sending periodic data response from talvik to periodic data: {}",
                put.error().debug());
  }
}

asio::awaitable<void> handle_command(const std::shared_ptr<const TalvikClient>& client,
                                     const FluvioOutboxSender& outbox,
                                     TalvikRequest::Fluvio command,
                                     const platform::CancellationToken& token) {
  // The text goes once parsed: the call holds the parsed form for as long
  // as the energy server takes to answer, and with large commands a second
  // copy of each would be most of what the daemon holds.
  auto request = [&] {
    const std::string text = std::move(command.text);
    return corvale_hems_rpc::parse_rpc_request(text);
  }();
  if (!request) {
    // Dropped for good: consuming it again would only fail the same way.
    if (command.taken) (void)command.taken->send(CommandTaken{});
    BRISK_ERROR(kTalvikTarget, "Error parsing Fluvio request: {}", request.error().display());
    co_return;
  }
  // The slot goes with the text to the client's writer, which fills it once
  // it takes the text: a text still queued when the writer stops at the
  // cancellation is never written, and its command must not be committed.
  auto outcome = co_await call_unless_cancelled(client, std::move(request).value(), token,
                                                std::move(command.taken));
  if (!outcome) co_return;
  Reply reply = std::move(*outcome);
  if (!reply) {
    BRISK_ERROR(kTalvikTarget, "Error sending fluvio request to talvik: {}",
                reply.error().display());
    co_return;
  }
  co_await forward(outbox, std::move(reply).value());
}

}  // namespace

asio::awaitable<void> talvik_loop(TalvikClient talvik, TalvikRequestReceiver requests,
                                  FluvioOutboxSender outbox, platform::CancellationToken token) {
  // Shared with calls abandoned at cancellation, which finish on their own.
  auto client = std::make_shared<const TalvikClient>(std::move(talvik));
  bool give_back = false;
  for (;;) {
    if (give_back && requests.len() == 0) {
      give_back = false;
      (void)::malloc_trim(0);
    }
    // A fair wait: a fresh random start branch at every poll. A queue that is
    // closed and empty is left out; the token can always fire.
    enum Won : std::size_t { kRequest, kNotification, kCancelled };  // the select's branches
    auto r = co_await platform::select(platform::skip_closed(requests),
                                       platform::skip_closed(client->notifications), token);
    // An item taken in the same instant as the cancellation is left: the
    // client's writer stops on the token, so a command sent now might never
    // reach the server, and its slot, left unfilled, keeps its offset from
    // being committed.
    if (r.index() == kCancelled || token.is_cancelled()) {
      BRISK_INFO(kTalvikTarget, "Cancellation token received in Talvik. Exiting fetch loop.");
      co_return;
    }
    if (r.index() == kNotification) {
      co_await forward(outbox, std::move(std::get<kNotification>(r)));
      continue;
    }
    TalvikRequest item = std::move(std::get<kRequest>(r));
    // Made whole and handed over: a large command's text is not copied again.
    BRISK_DEBUG(kTalvikTarget, "{}", item.debug_after("Received request: "));
    if (auto* periodic = std::get_if<TalvikRequest::PeriodicData>(&item.value)) {
      co_await handle_periodic(client, std::move(*periodic), token);
    } else {
      auto& command = std::get<TalvikRequest::Fluvio>(item.value);
      give_back = give_back || command.text.size() >= kGiveBackAfter;
      co_await handle_command(client, outbox, std::move(command), token);
    }
  }
}

}  // namespace brisk_core
