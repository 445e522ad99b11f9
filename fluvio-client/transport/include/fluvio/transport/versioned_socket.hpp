// Version negotiation and the versioned socket. Every connection begins
// with the version query; the peer's answer (`Versions`) then picks the
// version of every request sent through a `RequestSocket`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fluvio/codec/api_versions.hpp"
#include "fluvio/codec/produce.hpp"
#include "fluvio/codec/stream_fetch.hpp"
#include "fluvio/transport/framed_socket.hpp"
#include "fluvio/transport/multiplexer.hpp"
#include "fluvio/transport/retry.hpp"

namespace fluvio::transport {

using codec::Versions;

// The fixed body of the version query.
inline constexpr const char* kClientVersion = "0.15.1";
inline constexpr const char* kClientOs = "linux";
inline constexpr const char* kClientArch = "x86_64";

struct ConnectorConfig {
  std::string address;
  std::string client_id;
  std::unique_ptr<Connector> connector;
  bool prefer_private_spu_endpoint = false;
  // The wait of the version query and of serial exchanges on connections
  // made with this config; unset: socket_wait_time() (FLV_SOCKET_WAIT).
  std::optional<std::chrono::milliseconds> socket_wait;

  MultiplexerOptions multiplexer_options() const {
    MultiplexerOptions o;
    o.socket_wait = socket_wait;
    return o;
  }
};

struct NegotiatedSocket {
  FramedSocket socket;
  std::shared_ptr<const ConnectorConfig> config;
  Versions versions;
};

// TCP connect, then the version query. The query is bounded by the socket
// wait and fails as a time-out, so that a peer that accepts and never
// answers is retried like any failed attempt.
// Both run inside a span `connect` (the query's inside the connect's).
boost::asio::awaitable<TResult<NegotiatedSocket>> connect(ConnectorConfig config,
                                                          platform::log::Span parent = {});
boost::asio::awaitable<TResult<NegotiatedSocket>> query_versions(
    FramedSocket socket, std::shared_ptr<const ConnectorConfig> config,
    platform::log::Span parent = {});

// The first entry for `api_key` whose range overlaps [client_min,
// client_max] gives the smaller of its maximum and client_max; none when no
// entry is usable (the caller decides what then).
std::optional<std::int16_t> lookup_version(const Versions& versions, std::int16_t api_key,
                                           std::int16_t client_min, std::int16_t client_max);

// Io errors whose kind says the connection failed, not the request.
bool is_retryable_error(const TransportError& e);

class RequestSocket {
 public:
  RequestSocket(Versions versions, std::shared_ptr<MultiplexerSocket> socket,
                std::shared_ptr<const ConnectorConfig> config)
      : versions_(std::move(versions)), socket_(std::move(socket)), config_(std::move(config)) {}

  const Versions& versions() const { return versions_; }
  const std::shared_ptr<MultiplexerSocket>& socket() const { return socket_; }
  const std::shared_ptr<const ConnectorConfig>& config() const { return config_; }

  // The message at the request type's default version, or at `version`,
  // with the config's client id.
  template <class R>
  codec::RequestMessage<R> new_request(R body, std::optional<std::int16_t> version) const {
    codec::RequestMessage<R> m(std::move(body));
    m.header.client_id = config_->client_id;
    if (version) m.header.api_version = *version;
    return m;
  }

  // The version for R from the peer's list, or R's default.
  template <class R>
  std::optional<std::int16_t> version_for() const {
    return lookup_version(versions_, static_cast<std::int16_t>(R::kApiKey), R::kMinVersion,
                          R::kMaxVersion);
  }

  // Each runs inside its span, inside `parent`: send_receive (TRACE),
  // send_async (TRACE, and INFO with self inside it), send_receive_with_retry
  // (TRACE, retries).
  //
  // One exchange; SocketStale (nothing written) on a stale connection.
  template <class R>
  boost::asio::awaitable<TResult<typename R::Response>> send_receive(
      R body, platform::log::Span parent = {}) const;
  // A response stream with room for one response; its attempts run inside
  // `parent`.
  boost::asio::awaitable<TResult<ResponseStream<codec::ProduceRequest>>> send_async(
      codec::ProduceRequest body, platform::log::Span parent = {}) const;
  // A fresh connection's handle for the next attempt of a retrying
  // exchange whose connection has gone stale; nullopt when none can be had.
  using Renew = std::function<boost::asio::awaitable<std::optional<RequestSocket>>()>;
  // Exchanges retried on connection failures after each of `delays`. A
  // stale connection never answers again, so no attempt is written to one:
  // the attempt goes over the connection `renew` gives, or, without one,
  // fails at once with SocketStale (never retried).
  boost::asio::awaitable<TResult<codec::ProduceResponse>> send_receive_with_retry(
      codec::ProduceRequest body, RetryDelays delays, platform::log::Span parent = {},
      Renew renew = {}) const;

 private:
  Versions versions_;
  std::shared_ptr<MultiplexerSocket> socket_;
  std::shared_ptr<const ConnectorConfig> config_;
};

// The queue of a fetch stream: its reader takes every response as it comes
// (it keeps them under its own bound), so a longer queue would only hold
// more responses outside that bound.
inline constexpr std::size_t kFetchStreamQueueLen = 1;

// A fetch stream (queue of kFetchStreamQueueLen) on a leader connection at
// the given version; the stale flag is not looked at. It is opened inside
// `parent`; its reads are made outside every span, since its reader takes
// them later.
boost::asio::awaitable<TResult<ResponseStream<codec::StreamFetchRequest>>> open_fetch_stream(
    std::shared_ptr<MultiplexerSocket> socket, const ConnectorConfig& config,
    codec::StreamFetchRequest request, std::int16_t version, platform::log::Span parent = {});

// ---------------------------------------------------------------------------
// Coroutine calls are made into named awaitables first: g++ 12 mishandles
// argument temporaries inside a co_await expression (it relocates them
// bitwise, which breaks short strings).

template <class R>
boost::asio::awaitable<TResult<typename R::Response>> RequestSocket::send_receive(
    R body, platform::log::Span parent) const {
  auto span = parent.child_lazy("send_receive", platform::log::Level::Trace,
                                [] { return platform::log::Fields{}; });
  auto socket = socket_;
  if (socket->is_stale()) co_return platform::unexpected(TransportError::socket_stale());
  auto msg = new_request(std::move(body), version_for<R>());
  auto exchanging = socket->send_and_receive(std::move(msg), span);
  co_return co_await std::move(exchanging);
}

}  // namespace fluvio::transport
