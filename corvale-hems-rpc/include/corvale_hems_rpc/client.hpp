// The JSON-RPC client of the energy server: connect_talvik creates the
// client, starts its connection and response parser tasks and performs the
// "JSONRPC.Hello" handshake; talvik_request carries one call and its reply.
//
// Queues: talvik_request puts each request's text on outgoing_requests (the
// current connection's writer takes it); each reader pass goes on
// forward_responses to the response parser, which hands replies to the
// waiting calls' slots and everything else to notifications.
//
// Threads: a TalvikClient is shared, read-only, by the calls made through it,
// which may run on any worker of the runtime at once; each call puts its
// text on the queue and registers its slot in `pending`, both safe from any
// thread. The connection task, its reader and writer (on the connection's
// strand) and the response parser are coroutines of their own on the same
// runtime; they share the pending table (under its lock), the queues and the
// notification backlog (under its lock, in dispatch.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvale_hems_rpc/error.hpp"
#include "corvale_hems_rpc/full_request.hpp"
#include "corvale_hems_rpc/pending.hpp"
#include "corvale_hems_rpc/rpc/response.hpp"
#include "corvale_hems_rpc/rpc/response_stream.hpp"
#include "corvale_hems_rpc/talvik.hpp"
#include "platform/backoff.hpp"
#include "platform/cancellation.hpp"
#include "platform/oneshot.hpp"
#include "platform/queue.hpp"
#include "platform/result.hpp"

namespace corvale_hems_rpc {

namespace detail {
class ParsedLane;
}  // namespace detail

// How many notifications may be on their way from the energy server to
// their publication at once, wherever they wait: in the client, in
// `notifications`, with the energy-server loop, in the bridge's outbox or in
// the publication under way. Each counts from the moment it is parsed until
// it has been published or dropped; a notification is passed on from the
// client only while those already on their way leave room for it, and beyond
// the bound the oldest still in the client are dropped. 4096 messages hold
// well over a 30 s stall of the loop (a request timing out) at the rate a
// real server notifies, and still drain in about ten seconds at the rate the
// daemon publishes; 4 MiB of memory (counted as the messages' own
// allocations, not their text) keeps a flood of large ones from taking a
// small device's memory. The newest message always stays, however large: a
// message larger than the bound waits alone, beside at most the one already
// on its way. (Besides: the publication under way holds the message's text
// as it is published, about its size once more, and a message just parsed
// waits for the dispatch in a lane of 1 MiB, or alone when larger.) Drops are reported with one
// line per burst, a burst ending once no drop has come for `burst_quiet` (a
// burst that goes on is reported once a minute), whether or not anything is
// passed on meanwhile.
struct NotificationBacklog {
  std::size_t messages = 4096;
  std::size_t bytes = std::size_t{4} << 20;
  std::chrono::milliseconds burst_quiet{1000};
};

// The fixed waits and bounds of the client. The defaults are the production
// values; tests shorten them.
struct ClientTimings {
  // How long a call waits for its reply, from the moment its text was queued.
  std::chrono::milliseconds request_timeout{30'000};
  // The handshake waits unit * 2^n after its n-th failure (1, 2, 4 ... 512 s).
  std::chrono::milliseconds handshake_wait_unit{1'000};
  // The connection task's back-off restarts from this delay after each connect.
  platform::Duration reconnect_start = platform::ReconnectBackoff::kStart;
  NotificationBacklog notification_backlog;
  // How much of one value from the server the reader holds.
  ValueLimits value_limits;
};

// Put into a request's slot once a connection's writer has taken its text
// to write it. A slot dropped unfilled means the text was never taken: it
// was still queued when the writer stopped, or it never got into the queue.
struct TextTaken {};

// One request's text on its way to the writer.
struct OutgoingText {
  // Most texts go without a slot, so a text alone converts.
  OutgoingText(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  OutgoingText(std::string t, std::optional<platform::OneShotSender<TextTaken>> s)
      : text(std::move(t)), taken(std::move(s)) {}

  std::string text;
  std::optional<platform::OneShotSender<TextTaken>> taken;
};

// Queue capacities of the client.
inline constexpr std::size_t kClientQueueCapacity = 100;

class TalvikClient {
 public:
  TalvikClient(TalvikClient&&) = default;
  TalvikClient& operator=(TalvikClient&&) = default;
  TalvikClient(const TalvikClient&) = delete;
  TalvikClient& operator=(const TalvikClient&) = delete;

  // Access token sent with each request; nothing sets it, so it stays absent.
  std::optional<std::string> token;
  std::shared_ptr<PendingRequests> pending;
  platform::Sender<OutgoingText> requests;
  platform::Receiver<TalvikResponse> notifications;
  ClientTimings timings;

 private:
  friend struct ClientParts;
  TalvikClient(std::shared_ptr<PendingRequests> p, platform::Sender<OutgoingText> r,
               platform::Receiver<TalvikResponse> n, ClientTimings t)
      : pending(std::move(p)), requests(std::move(r)), notifications(std::move(n)), timings(t) {}
};

// Creates the client on the calling coroutine's executor and retries the
// handshake up to ten times. Its only error is ConnectionAttemptsExceeded.
boost::asio::awaitable<platform::Result<TalvikClient, RpcClientError>> connect_talvik(
    std::string addr, platform::CancellationToken token, ClientTimings timings = {});

// One call: the reply with the request's id (whatever its status), or
// Timeout / QueueSendError. The client must outlive the call. `taken`, when
// given, is filled once a writer takes the call's text to write it.
boost::asio::awaitable<platform::Result<TalvikResponse, RpcClientError>> talvik_request(
    const TalvikClient& client, RpcRequest request,
    std::optional<platform::OneShotSender<TextTaken>> taken = std::nullopt);

// One handshake attempt.
boost::asio::awaitable<platform::Result<void, RpcClientError>> talvik_handshake(
    const TalvikClient& client);

// The ids the process-wide request counter gives out come from here: the
// previous value of an atomic fetch-and-add that starts at 1.
std::uint64_t take_request_id();

// --- the client's tasks, exposed for tests that drive one of them alone ---

// What a reader or writer task ended with.
enum class HalfOutcome { Success, Failure };

// The long-running connection task: connects, runs a writer and a reader,
// reconnects with the back-off after any failure, and ends once both halves
// of a connection ended in success. With a `lane`, the reader waits while
// the parser has more than the lane's bytes still to dispatch. Each reader
// holds one value within `limits`.
boost::asio::awaitable<void> connection_task(std::string addr, platform::ReconnectBackoff backoff,
                                             platform::CancellationToken token,
                                             platform::Receiver<OutgoingText> requests,
                                             platform::Sender<ParseResults> results,
                                             std::int32_t attempt,
                                             std::shared_ptr<detail::ParsedLane> lane = nullptr,
                                             ValueLimits limits = {});

// Takes the reader's lists, logs their parse errors, hands each reply to its
// waiting call and queues every other message, in order, for notifications,
// keeping no more than `backlog` of them waiting; ends on cancellation, when
// what still waits is dropped.
boost::asio::awaitable<void> response_parser_task(
    platform::Receiver<ParseResults> lists, platform::CancellationToken token,
    std::shared_ptr<PendingRequests> pending, platform::Sender<TalvikResponse> notifications,
    NotificationBacklog backlog = {}, std::shared_ptr<detail::ParsedLane> lane = nullptr);

// What one waiting message costs in memory, as `NotificationBacklog::bytes`
// counts it: its allocations with the allocator's overhead.
std::size_t waiting_cost(const TalvikResponse& message);

}  // namespace corvale_hems_rpc
