// Multiplexer socket: any number of concurrent requests share one
// connection. A writer task puts their frames on the wire one at a time; a
// dispatcher task reads every response frame and hands its body (the bytes
// after the correlation id) to the waiter registered under that id: a
// serial waiter (one reply) or a stream queue (any number of replies).
//
// Threads: the dispatcher and the writer run on a strand of the socket's
// executor; every public member may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fluvio/codec/codec.hpp"
#include "fluvio/codec/envelope.hpp"
#include "fluvio/transport/bytes.hpp"
#include "fluvio/transport/error.hpp"
#include "fluvio/transport/framed_socket.hpp"
#include "platform/log.hpp"

namespace fluvio::transport {

namespace detail {
struct MuxShared;
class StreamQueue;
}  // namespace detail

struct MultiplexerOptions {
  // How long a serial exchange waits for its reply; unset: socket_wait_time().
  std::optional<std::chrono::milliseconds> socket_wait;
};

// The byte side of a response stream: the queue the dispatcher fills. It
// does not keep the connection alive. Releasing it closes the queue.
class RawStream {
 public:
  RawStream(std::shared_ptr<detail::StreamQueue> queue, std::int32_t correlation_id);
  RawStream(RawStream&&) noexcept = default;
  RawStream& operator=(RawStream&&) noexcept;
  ~RawStream();

  // nullopt: the end of the stream (queue closed and drained). Otherwise a
  // response body, or nullopt inside: the close marker (the connection's
  // read side ended).
  boost::asio::awaitable<std::optional<std::optional<Bytes>>> next();
  std::int32_t correlation_id() const { return id_; }

 private:
  void release();
  std::shared_ptr<detail::StreamQueue> q_;
  std::int32_t id_;
};

// The decoded responses of one streaming request of type R, each decoded at
// the version the request was sent at.
template <class R>
class ResponseStream {
 public:
  using Response = typename R::Response;

  ResponseStream(RawStream raw, codec::RequestHeader header)
      : raw_(std::move(raw)), header_(std::move(header)) {}

  // nullopt: the end of the stream. Otherwise a response; Io for a body
  // that does not decode (the stream goes on); SocketClosed once the
  // connection's read side has ended.
  boost::asio::awaitable<std::optional<TResult<Response>>> next();

  std::int32_t correlation_id() const { return raw_.correlation_id(); }
  const codec::RequestHeader& header() const { return header_; }

 private:
  RawStream raw_;
  codec::RequestHeader header_;
};

class MultiplexerSocket : public std::enable_shared_from_this<MultiplexerSocket> {
 public:
  static std::shared_ptr<MultiplexerSocket> create(FramedSocket socket,
                                                   MultiplexerOptions options = {});
  // The last release: the dispatcher ends (even while it is busy handing a
  // frame over), serial waiters are woken empty and stream queues close.
  ~MultiplexerSocket();
  MultiplexerSocket(const MultiplexerSocket&) = delete;
  MultiplexerSocket& operator=(const MultiplexerSocket&) = delete;

  bool is_stale() const;
  void set_stale();
  std::int32_t next_correlation_id();
  int fd() const;
  std::string display() const;             // "MultiplexerSocket {fd}"
  std::string dispatcher_display() const;  // "MultiplexDisp({fd})"

  // One request, one reply: `frame` is the whole request frame, encoded
  // with `correlation_id` (taken from next_correlation_id()). Yields the
  // reply body. Times out after the socket wait, which makes the socket
  // stale for good. However the exchange ends, abandoned included, its
  // waiter entry goes.
  boost::asio::awaitable<TResult<Bytes>> exchange(std::uint16_t api_key,
                                                  std::int32_t correlation_id,
                                                  std::vector<std::uint8_t> frame);
  // One request, many replies, through a queue of `queue_len` bodies. Fails
  // at once with SocketClosed when the dispatcher has already ended.
  boost::asio::awaitable<TResult<RawStream>> open_stream(std::uint16_t api_key,
                                                         std::int32_t correlation_id,
                                                         std::size_t queue_len,
                                                         std::vector<std::uint8_t> frame);

  // The message-level forms: the correlation id is taken here and written
  // into the header; replies are decoded at the header's api_version.
  template <class R>
  boost::asio::awaitable<TResult<typename R::Response>> send_and_receive(
      codec::RequestMessage<R> msg);
  template <class R>
  boost::asio::awaitable<TResult<ResponseStream<R>>> create_stream(codec::RequestMessage<R> msg,
                                                                   std::size_t queue_len);

  // Entries in the waiter table (for tests of the clean-up).
  std::size_t waiter_count() const;
  void set_next_correlation_id(std::int32_t id);  // tests of the wrap-around

  explicit MultiplexerSocket(std::shared_ptr<detail::MuxShared> shared);

 private:
  std::shared_ptr<detail::MuxShared> s_;
};

std::shared_ptr<MultiplexerSocket> new_multiplexer(FramedSocket socket,
                                                   MultiplexerOptions options = {});

// The producer's reading of a produce stream: its first result, with the
// close marker and the end both counting as SocketClosed. The stream is
// released before the result is handed over.
template <class R>
boost::asio::awaitable<std::shared_ptr<const TResult<typename R::Response>>> first_produce_result(
    ResponseStream<R> stream);

// ---------------------------------------------------------------------------

namespace detail {
platform::log::Fields response_fields(std::size_t len, codec::ApiVersion version);
}  // namespace detail

template <class R>
boost::asio::awaitable<std::optional<TResult<typename R::Response>>> ResponseStream<R>::next() {
  auto item = co_await raw_.next();
  if (!item) co_return std::nullopt;
  if (!*item) co_return TResult<Response>(platform::unexpected(TransportError::socket_closed()));
  const Bytes& body = **item;
  const bool log = platform::log::enabled();
  if (log)
    BRISK_DEBUG_F(kLogTarget, detail::response_fields(body.size(), header_.api_version),
                  "response len>>>");
  codec::Reader reader(body);
  auto decoded = codec::decode_from<Response>(reader, header_.api_version);
  if (!decoded)
    co_return TResult<Response>(
        platform::unexpected(TransportError::io(std::move(decoded).error())));
  if (log)
    BRISK_TRACE(kLogTarget, "Received response bytes: {},  {}", body.size(),
                codec::debug_pretty(*decoded));
  co_return TResult<Response>(std::move(*decoded));
}

template <class R>
boost::asio::awaitable<TResult<typename R::Response>> MultiplexerSocket::send_and_receive(
    codec::RequestMessage<R> msg) {
  const std::int32_t id = next_correlation_id();
  msg.header.correlation_id = id;
  std::vector<std::uint8_t> frame;
  if (auto e = codec::encode_request_frame(msg, 0, frame); !e)
    co_return platform::unexpected(TransportError::io(std::move(e).error()));
  auto exchanging = exchange(R::kApiKey, id, std::move(frame));
  auto body = co_await std::move(exchanging);
  if (!body) co_return platform::unexpected(std::move(body).error());
  codec::Reader reader(*body);
  auto decoded = codec::decode_from<typename R::Response>(reader, msg.header.api_version);
  if (!decoded) co_return platform::unexpected(TransportError::io(std::move(decoded).error()));
  if (platform::log::enabled())
    BRISK_TRACE(kLogTarget, "receive serial socket id: {}, response: {}", id,
                codec::debug_pretty(*decoded));
  co_return std::move(*decoded);
}

template <class R>
boost::asio::awaitable<TResult<ResponseStream<R>>> MultiplexerSocket::create_stream(
    codec::RequestMessage<R> msg, std::size_t queue_len) {
  const std::int32_t id = next_correlation_id();
  msg.header.correlation_id = id;
  if (platform::log::enabled())
    BRISK_TRACE_F(kLogTarget,
                  (platform::log::Fields{{"correlation_id", std::to_string(id)},
                                         {"request", codec::debug_string(msg)}}),
                  "new correlation id");
  std::vector<std::uint8_t> frame;
  if (auto e = codec::encode_request_frame(msg, 0, frame); !e)
    co_return platform::unexpected(TransportError::io(std::move(e).error()));
  auto opening = open_stream(R::kApiKey, id, queue_len, std::move(frame));
  auto raw = co_await std::move(opening);
  if (!raw) co_return platform::unexpected(std::move(raw).error());
  co_return ResponseStream<R>(std::move(*raw), std::move(msg.header));
}

template <class R>
boost::asio::awaitable<std::shared_ptr<const TResult<typename R::Response>>> first_produce_result(
    ResponseStream<R> stream) {
  using Out = TResult<typename R::Response>;
  auto first = co_await stream.next();
  { auto released = std::move(stream); }
  if (!first)
    co_return std::make_shared<const Out>(platform::unexpected(TransportError::socket_closed()));
  co_return std::make_shared<const Out>(std::move(*first));
}

}  // namespace fluvio::transport
