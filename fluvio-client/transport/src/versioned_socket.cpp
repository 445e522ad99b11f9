#include "fluvio/transport/versioned_socket.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fluvio/transport/socket_wait.hpp"
#include "log_target.hpp"
#include "platform/spawn.hpp"
#include "platform/strand.hpp"

namespace fluvio::transport {

using platform::IoError;
using platform::IoKind;
using platform::log::Fields;
using platform::log::Level;

namespace {

// The frame inside a struct: a select over an awaitable of a variant would
// merge that variant's alternatives into its own.
struct NextFrame {
  FrameItem item;
};
asio::awaitable<NextFrame> next_frame(FrameStream* stream) {
  NextFrame out;  // not NextFrame{co_await ...}: g++ 12 destroys that temporary twice
  out.item = co_await stream->next();
  co_return out;
}

std::chrono::milliseconds query_wait(const ConnectorConfig& c) {
  if (c.socket_wait) return *c.socket_wait;
  const std::uint64_t secs = socket_wait_time();
  // Beyond any clock's range the wait is as good as unlimited.
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  return std::chrono::milliseconds(std::int64_t(std::min(secs, kMaxSecs)) * 1000);
}

}  // namespace

asio::awaitable<TResult<NegotiatedSocket>> connect(ConnectorConfig config,
                                                   platform::log::Span parent) {
  auto span = parent.child("connect", Level::Info);
  BRISK_DEBUG_SF(span, kLog, (Fields{{"add", config.address}}), "try connection to");
  auto connecting = connect_with_connector(config.address, *config.connector, span);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return platform::unexpected(std::move(socket).error());
  BRISK_INFO_SF(span, kLog, (Fields{{"add", config.address}}), "connect to socket");
  auto shared = std::make_shared<const ConnectorConfig>(std::move(config));
  auto querying = query_versions(std::move(*socket), std::move(shared), span);
  co_return co_await std::move(querying);
}

namespace {

asio::awaitable<TResult<NegotiatedSocket>> query_on_strand(
    FramedSocket socket, std::shared_ptr<const ConnectorConfig> config, platform::log::Span span) {
  using namespace asio::experimental::awaitable_operators;
  codec::RequestMessage<codec::ApiVersionsRequest> msg(
      codec::ApiVersionsRequest{kClientVersion, kClientOs, kClientArch});
  BRISK_DEBUG_SF(span, kLog, (Fields{{"client_version", kClientVersion}}), "querying versions");
  msg.header.api_version = 2;
  msg.header.correlation_id = 1;
  msg.header.client_id = config->client_id;
  auto sending = socket.sink.send_request(msg, span);
  auto sent = co_await std::move(sending);
  if (!sent) co_return platform::unexpected(std::move(sent).error());

  BRISK_TRACE_SF(span, kLog, (Fields{{"api", "18"}}), "waiting for response");
  socket.stream.set_span(span);
  const auto wait = query_wait(*config);
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  enum Won : std::size_t { kFrame, kTimer };  // the race's sides, in order
  auto first = co_await (next_frame(&socket.stream) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == kTimer) {
    co_return platform::unexpected(TransportError::io(IoError::custom(
        IoKind::TimedOut,
        fmt::format("Timed out: {} secs waiting for response. API_KEY=18, CorrelationId=1",
                    wait.count() / 1000))));
  }
  FrameItem item = std::get<kFrame>(std::move(first)).item;
  if (auto* e = std::get_if<IoError>(&item)) {
    BRISK_ERROR_S(span, kLog, "error receiving response: {}", e->debug());
    co_return platform::unexpected(TransportError::io(std::move(*e), "next response"));
  }
  if (std::holds_alternative<FrameEnd>(item)) {
    BRISK_DEBUG_S(span, kLog, "no more response. server has terminated connection");
    co_return platform::unexpected(TransportError::io(
        IoError::custom(IoKind::UnexpectedEof, "server has terminated connection")));
  }
  const Bytes& frame = std::get<Bytes>(item);
  // The first frame is the answer; its correlation id is not compared.
  platform::log::SpanScope scope(span);  // the decoder's trace lines; nothing below suspends
  auto response = codec::decode_api_versions_response(frame, 2);
  if (!response) co_return platform::unexpected(TransportError::io(std::move(response).error()));
  BRISK_TRACE_SF(
      span, kLog,
      (Fields{{"len", std::to_string(frame.size())}, {"response", codec::debug_string(*response)}}),
      "received");
  Versions versions = codec::versions_from_response(std::move(response->response));
  BRISK_DEBUG_S(span, kLog, "versions: {}", codec::debug_pretty(versions));
  socket.stream.set_span({});
  co_return NegotiatedSocket{std::move(socket), std::move(config), std::move(versions)};
}

}  // namespace

asio::awaitable<TResult<NegotiatedSocket>> query_versions(
    FramedSocket socket, std::shared_ptr<const ConnectorConfig> config,
    platform::log::Span parent) {
  auto span = parent.child("connect", Level::Info);
  // The read races a timer: both must run on one strand, so that the
  // winner's cancellation of the other never meets it running on another
  // thread. Result is not default-constructible, hence the optional.
  auto strand = platform::strand_of(co_await asio::this_coro::executor);
  auto op =
      platform::as_optional(query_on_strand(std::move(socket), std::move(config), std::move(span)));
  auto spawned = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  auto r = co_await std::move(spawned);
  co_return std::move(*r);
}

std::optional<std::int16_t> lookup_version(const Versions& versions, std::int16_t api_key,
                                           std::int16_t client_min, std::int16_t client_max) {
  for (const auto& e : versions.api_versions) {
    if (e.api_key == api_key && e.max_version >= client_min && e.min_version <= client_max)
      return std::min(e.max_version, client_max);
  }
  return std::nullopt;
}

bool is_retryable_error(const TransportError& e) {
  if (!e.is_io()) return false;
  switch (e.source()->kind) {
    case IoKind::ConnectionRefused:
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::NotConnected:
    case IoKind::AddrNotAvailable:
    case IoKind::TimedOut:
    case IoKind::Interrupted:
    case IoKind::UnexpectedEof:
    case IoKind::Other: return true;
    default: return false;
  }
}

asio::awaitable<TResult<ResponseStream<codec::ProduceRequest>>> RequestSocket::send_async(
    codec::ProduceRequest body, platform::log::Span parent) const {
  auto outer = parent.child_lazy("send_async", Level::Trace, [] { return Fields{}; });
  auto socket = socket_;
  if (socket->is_stale()) co_return platform::unexpected(TransportError::socket_stale());
  auto msg = new_request(std::move(body), version_for<codec::ProduceRequest>());
  auto inner = outer.child_lazy("send_async", Level::Info, [&] {
    return Fields{{"self", socket->display()}};
  });
  auto creating = socket->create_stream(std::move(msg), 1, inner);
  auto stream = co_await std::move(creating);
  // The producer reads the stream in its own operation, not in this one.
  if (stream) stream->set_span(parent);
  co_return stream;
}

asio::awaitable<TResult<codec::ProduceResponse>> RequestSocket::send_receive_with_retry(
    codec::ProduceRequest body, RetryDelays delays, platform::log::Span parent, Renew renew) const {
  auto span = parent.child_lazy("send_receive_with_retry", Level::Trace, [&] {
    return Fields{{"retries", delays.debug()}};
  });
  RequestSocket current = *this;
  // Built once; every attempt sends a copy under its own correlation id.
  auto msg = new_request(std::move(body), version_for<codec::ProduceRequest>());
  // The failure of the last attempt, when this one is a retry.
  std::optional<TransportError> failed;
  for (;;) {
    // Looked at before every attempt: a connection that went stale during
    // the last one (closed, timed out, a failed write) would only swallow
    // the request and hold the attempt for the whole socket wait.
    if (current.socket_->is_stale()) {
      std::optional<RequestSocket> fresh;
      if (renew) {
        auto renewing = renew();
        fresh = co_await std::move(renewing);
      }
      if (!fresh || fresh->socket_->is_stale())
        co_return platform::unexpected(TransportError::socket_stale());
      current = std::move(*fresh);
      // Another connection may be to a peer of another version.
      msg.header.api_version = current.version_for<codec::ProduceRequest>().value_or(
          codec::ProduceRequest::kDefaultVersion);
      msg.header.client_id = current.config_->client_id;
    }
    // Said only once the retry is sure to be made: a renewal that fails
    // above ends the exchange without one.
    if (failed) BRISK_WARN_SF(span, kLog, (Fields{{"err", failed->debug()}}), "retrying");
    auto socket = current.socket_;
    auto attempt = socket->send_and_receive(msg, span);
    auto r = co_await std::move(attempt);
    if (r || !is_retryable_error(r.error())) co_return r;
    const auto delay = delays.next();
    if (!delay) co_return r;
    asio::steady_timer timer(co_await asio::this_coro::executor, *delay);
    co_await timer.async_wait(asio::use_awaitable);
    failed = std::move(r).error();
  }
}

asio::awaitable<TResult<ResponseStream<codec::StreamFetchRequest>>> open_fetch_stream(
    std::shared_ptr<MultiplexerSocket> socket, const ConnectorConfig& config,
    codec::StreamFetchRequest request, std::int16_t version, platform::log::Span parent) {
  codec::RequestMessage<codec::StreamFetchRequest> m(std::move(request));
  m.header.client_id = config.client_id;
  m.header.api_version = version;
  auto creating = socket->create_stream(std::move(m), kFetchStreamQueueLen, parent);
  auto stream = co_await std::move(creating);
  // The consumer reads the stream long after this operation, outside it.
  if (stream) stream->set_span({});
  co_return stream;
}

}  // namespace fluvio::transport
