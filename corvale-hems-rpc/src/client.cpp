// Client creation, the handshake and the request path.
#include "corvale_hems_rpc/client.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvale_hems_rpc/hello.hpp"
#include "parsed_lane.hpp"
#include "platform/log.hpp"
#include "platform/oneshot.hpp"
#include "platform/select.hpp"
#include "spawn.hpp"

namespace corvale_hems_rpc {

namespace asio = boost::asio;
using detail::kClientTarget;
using platform::unexpected;

namespace {
// One counter for the whole process, shared by every client.
std::atomic<std::uint64_t> request_id_counter{1};
}  // namespace

std::uint64_t take_request_id() { return request_id_counter.fetch_add(1); }

struct ClientParts {
  static TalvikClient make(std::shared_ptr<PendingRequests> p, platform::Sender<OutgoingText> r,
                           platform::Receiver<TalvikResponse> n, ClientTimings t) {
    return TalvikClient(std::move(p), std::move(r), std::move(n), t);
  }
};

asio::awaitable<platform::Result<TalvikResponse, RpcClientError>> talvik_request(
    const TalvikClient& client, RpcRequest request,
    std::optional<platform::OneShotSender<TextTaken>> taken) {
  // Everything the call needs from the client is taken before it first waits.
  auto pending = client.pending;
  auto requests = client.requests;
  const auto timeout = client.timings.request_timeout;

  const std::uint64_t counted = take_request_id();
  const std::uint64_t id = request.id.value_or(counted);
  FullRpcRequest full{id, std::move(request.method), std::move(request.params), client.token};

  // Named pairs, not structured bindings: g++ 12 keeps a binding's hidden
  // object out of the coroutine frame, so it must not live across a co_await.
  auto slot_pair = platform::oneshot<TalvikResponse>();
  auto& reply = slot_pair.second;
  auto inserted = pending->insert(id, std::move(slot_pair.first));
  if (!inserted.tag) {
    // The earlier call keeps its entry; this call's wait ends at once below.
    BRISK_ERROR(kClientTarget, "Failed to insert request into pending list: ({}, {})", id,
                inserted.rejected->debug());
    inserted.rejected.reset();
  }
  auto forget = [&] {
    if (inserted.tag) pending->remove_own(id, *inserted.tag);
  };

  OutgoingText text(full.to_json(), std::move(taken));
  auto queued = co_await requests.send(std::move(text));
  if (!queued) {
    forget();
    co_return unexpected(RpcClientError::queue_send_error("sending on a closed channel"));
  }

  enum Won : std::size_t { kReply, kTimeout };  // the select's branches, in order
  auto r = co_await platform::select(reply, platform::after(timeout));
  if (r.index() == kReply) {
    if (auto& v = std::get<kReply>(r)) co_return std::move(*v);
    BRISK_ERROR(kClientTarget, "Failed to receive response for request: {}. Sender got dropped.",
                full.debug());
    forget();
    co_return unexpected(RpcClientError::timeout());
  }
  // The deadline passed. If the entry is still ours no reply can come any
  // more; if the dispatch took it in this very instant, its reply is in the
  // slot (or about to be) and is returned instead of being lost.
  if (inserted.tag && !pending->remove_own(id, *inserted.tag)) {
    // (Not an if-declaration: g++ 12 mishandles a co_await in a condition.)
    std::optional<TalvikResponse> late = co_await reply.recv();
    if (late) co_return std::move(*late);
    BRISK_ERROR(kClientTarget, "Failed to receive response for request: {}. Sender got dropped.",
                full.debug());
    co_return unexpected(RpcClientError::timeout());
  }
  BRISK_ERROR(kClientTarget, "Timeout while waiting for response for request: {}", full.debug());
  co_return unexpected(RpcClientError::timeout());
}

asio::awaitable<platform::Result<void, RpcClientError>> talvik_handshake(
    const TalvikClient& client) {
  BRISK_INFO(kClientTarget, "Sending initial handshake");
  auto request = new_rpc_request("JSONRPC.Hello", nlohmann::json{{"locale", "de_DE"}});
  if (!request) co_return unexpected(RpcClientError::invalid_request(std::move(request).error()));
  auto reply = co_await talvik_request(client, std::move(request).value());
  if (!reply) co_return unexpected(std::move(reply).error());
  if (reply->status != ResponseStatus::Success || !reply->params) {
    co_return unexpected(RpcClientError::response(std::move(reply).value()));
  }
  auto hello = read_hello(*reply->params);
  if (!hello) co_return unexpected(RpcClientError::json(std::move(hello).error()));
  BRISK_INFO(kClientTarget, "Initial handshake response received");
  // There is no setup or login flow: a server that asks for one is refused
  // with its reply, and the handshake is tried again.
  if (hello->initial_setup_required) {
    BRISK_INFO(kClientTarget, "Initial setup required. Performing initial setup.");
    co_return unexpected(RpcClientError::response(std::move(reply).value()));
  }
  if (hello->authentication_required) {
    BRISK_INFO(kClientTarget, "Authentication required. Performing authentication.");
    co_return unexpected(RpcClientError::response(std::move(reply).value()));
  }
  co_return platform::Result<void, RpcClientError>();
}

asio::awaitable<platform::Result<TalvikClient, RpcClientError>> connect_talvik(
    std::string addr, platform::CancellationToken token, ClientTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto notify = platform::bounded_queue<TalvikResponse>(kClientQueueCapacity);
  auto forward = platform::bounded_queue<ParseResults>(kClientQueueCapacity);
  auto out = platform::bounded_queue<OutgoingText>(kClientQueueCapacity);
  auto pending = std::make_shared<PendingRequests>();
  TalvikClient client =
      ClientParts::make(pending, std::move(out.first), std::move(notify.second), timings);
  BRISK_INFO(kClientTarget, "Talvik Client was created.");

  auto lane = std::make_shared<detail::ParsedLane>();
  detail::spawn_detached(
      ex,
      connection_task(
          addr,
          platform::ReconnectBackoff{timings.reconnect_start, platform::ReconnectBackoff::kFactor},
          token, std::move(out.second), std::move(forward.first), 0, lane, timings.value_limits));
  detail::spawn_detached(
      ex, response_parser_task(std::move(forward.second), token, std::move(pending),
                               std::move(notify.first), timings.notification_backlog, lane));

  // The handshake does not wait for the connection: its request waits in the
  // queue until a writer takes it.
  std::uint32_t failed = 0;
  for (;;) {
    auto r = co_await talvik_handshake(client);
    if (r) {
      BRISK_INFO(kClientTarget, "Initial handshake was successful");
      co_return std::move(client);
    }
    BRISK_ERROR(kClientTarget, "Initial talvik handshake failed: {}", r.error().debug());
    const std::uint64_t wait = std::uint64_t{1} << failed;
    failed += 1;
    BRISK_WARN(kClientTarget, "Next connection attempt (number {}) in {} seconds...", failed, wait);
    asio::steady_timer timer(ex, timings.handshake_wait_unit * wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (failed > RpcClientError::kConnectionAttempts - 1) {
      co_return unexpected(RpcClientError::connection_attempts_exceeded());
    }
  }
}

}  // namespace corvale_hems_rpc
