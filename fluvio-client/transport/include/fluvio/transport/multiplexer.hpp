// Multiplexer socket: any number of concurrent requests share one
// connection. A writer puts their frames on the wire in the order they were
// handed over; a dispatcher task reads every response frame and hands its body (the bytes
// after the correlation id) to the waiter registered under that id: a
// serial waiter (one reply) or a stream queue (any number of replies).
//
// Threads: the dispatcher and the writer run on a strand of the socket's
// executor; every public member may be called from any thread. A reply
// resumes its caller on the dispatcher's thread when the caller's executor
// may run there, as a socket read resumes its reader.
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
#include "fluvio/transport/fetch_budget.hpp"
#include "fluvio/transport/framed_socket.hpp"
#include "fluvio/transport/multiplexer_options.hpp"
#include "fluvio/transport/stream_item.hpp"
#include "platform/log.hpp"
#include "platform/waiter.hpp"

namespace fluvio::transport {

namespace detail {
struct MuxShared;
class StreamQueue;
}  // namespace detail

// The byte side of a response stream: the queue the dispatcher fills. It
// does not keep the connection alive. Releasing it closes the queue.
class RawStream {
 public:
  RawStream(std::shared_ptr<detail::StreamQueue> queue, std::int32_t correlation_id);
  RawStream(RawStream&&) noexcept = default;
  RawStream& operator=(RawStream&&) noexcept;
  ~RawStream();

  // Waits for the next item: a body, the close marker (the connection's
  // read side ended) or the end (queue closed and drained); never Empty.
  // `span`: where the wait is logged.
  boost::asio::awaitable<StreamItem> next(const platform::log::Span& span = {});
  // The same without waiting: Empty when nothing is there yet.
  StreamItem try_next();
  // For a select() branch: true when try_next() has something now;
  // otherwise `w` fires when it may have.
  bool watch(const platform::WaiterPtr& w);
  void unwatch(const platform::WaiterPtr& w);
  std::int32_t correlation_id() const { return id_; }
  // The charge of the body last taken, on a connection with a read budget;
  // one not taken goes back to the budget at the next take or the release.
  std::optional<FetchCharge> take_charge() { return std::exchange(charge_, std::nullopt); }
  // The byte count of the body last taken.
  std::size_t last_body_size() const { return last_size_; }

 private:
  void release();
  std::shared_ptr<detail::StreamQueue> q_;
  std::int32_t id_;
  std::optional<FetchCharge> charge_;
  std::size_t last_size_ = 0;
};

// The decoded responses of one streaming request of type R, each decoded at
// the version the request was sent at. Every attempt to get the next result
// runs inside the span `poll_next` (api_key, correlation_id), inside the
// span the stream was created in (see set_span).
//
// A stream can be a branch of platform::select: only the branch that wins
// takes a response, so racing a stream against a token or a timer loses
// nothing.
//
//   auto r = co_await platform::select(stream, shutdown_token);
//   if (r.index() == 0) { auto& item = std::get<0>(r); /* as next() yields */ }
template <class R>
class ResponseStream {
 public:
  using Response = typename R::Response;
  // nullopt: the end of the stream. Otherwise a response; Io for a body
  // that does not decode (the stream goes on); SocketClosed once the
  // connection's read side has ended.
  using Item = std::optional<TResult<Response>>;

  ResponseStream(RawStream raw, codec::RequestHeader header, const platform::log::Span& parent = {})
      : raw_(std::move(raw)), header_(std::move(header)) {
    set_span(parent);
  }

  boost::asio::awaitable<Item> next();

  // Puts later attempts inside `parent` (a consumer that is not the
  // stream's creator).
  void set_span(const platform::log::Span& parent);
  const platform::log::Span& span() const { return span_; }

  std::int32_t correlation_id() const { return raw_.correlation_id(); }
  const codec::RequestHeader& header() const { return header_; }
  // What the connection's read budget charged for the response last taken
  // (see RawStream), and that response's size on the wire.
  std::optional<FetchCharge> take_charge() { return raw_.take_charge(); }
  std::size_t last_body_size() const { return raw_.last_body_size(); }

  class Branch {
   public:
    using value_type = Item;
    explicit Branch(ResponseStream& s) : s_(&s) {}
    std::optional<value_type> try_take() {
      StreamItem item = s_->raw_.try_next();
      if (item.kind == StreamItem::Kind::Empty) return std::nullopt;
      return s_->decode(item);
    }
    bool watch(const platform::WaiterPtr& w, const boost::asio::any_io_executor&) {
      if (s_->raw_.watch(w)) return true;
      BRISK_TRACE_S(s_->span_, kLogTarget, "Waiting for async response");
      return false;
    }
    void unwatch(const platform::WaiterPtr& w) { s_->raw_.unwatch(w); }

   private:
    ResponseStream* s_;
  };
  // What platform::select takes from the stream.
  Branch select_branch() { return Branch(*this); }

 private:
  Item decode(const StreamItem& item) const;

  RawStream raw_;
  codec::RequestHeader header_;
  platform::log::Span span_;
};

class MultiplexerSocket : public std::enable_shared_from_this<MultiplexerSocket> {
 public:
  // The dispatcher runs inside the span `dispatcher_loop` (self), inside
  // `parent`.
  static std::shared_ptr<MultiplexerSocket> create(FramedSocket socket,
                                                   MultiplexerOptions options = {},
                                                   const platform::log::Span& parent = {});
  // The last release: the dispatcher ends (even while it is busy handing a
  // frame over), serial waiters are woken empty and stream queues close.
  ~MultiplexerSocket();
  MultiplexerSocket(const MultiplexerSocket&) = delete;
  MultiplexerSocket& operator=(const MultiplexerSocket&) = delete;

  bool is_stale() const;
  void set_stale();
  // The read side has ended (closed or released): nothing is answered any
  // more. A stale connection that is not closed is still read.
  bool is_closed() const;
  std::int32_t next_correlation_id();
  int fd() const;
  std::string display() const;             // "MultiplexerSocket {fd}"
  std::string dispatcher_display() const;  // "MultiplexDisp({fd})"
  std::string sink_display() const;        // "fd({fd})", the write half's text form

  // A cleared buffer to encode a request frame into: frames written earlier
  // give their buffers back, so a steady flow of requests allocates none.
  std::vector<std::uint8_t> take_frame_buffer();

  // One request, one reply: `frame` is the whole request frame, encoded
  // with `correlation_id` (taken from next_correlation_id()). Yields the
  // reply body. Times out after the socket wait, which makes the socket
  // stale for good. However the exchange ends, abandoned included, its
  // waiter entry goes.
  boost::asio::awaitable<TResult<Bytes>> exchange(std::uint16_t api_key,
                                                  std::int32_t correlation_id,
                                                  std::vector<std::uint8_t> frame,
                                                  platform::log::Span span = {});
  // One request, many replies, through a queue of `queue_len` bodies. Fails
  // at once with SocketClosed when the dispatcher has already ended.
  boost::asio::awaitable<TResult<RawStream>> open_stream(std::uint16_t api_key,
                                                         std::int32_t correlation_id,
                                                         std::size_t queue_len,
                                                         std::vector<std::uint8_t> frame,
                                                         platform::log::Span span = {});

  // The message-level forms: the correlation id is taken here and written
  // into the header; replies are decoded at the header's api_version.
  // send_and_receive runs inside the span `send_and_receive` (self),
  // create_stream inside `create_stream` (queue_len, api); the stream's
  // later attempts run inside `parent`.
  template <class R>
  boost::asio::awaitable<TResult<typename R::Response>> send_and_receive(
      codec::RequestMessage<R> msg, platform::log::Span parent = {});
  template <class R>
  boost::asio::awaitable<TResult<ResponseStream<R>>> create_stream(codec::RequestMessage<R> msg,
                                                                   std::size_t queue_len,
                                                                   platform::log::Span parent = {});

  // Entries in the waiter table (for tests of the clean-up).
  std::size_t waiter_count() const;
  void set_next_correlation_id(std::int32_t id);  // tests of the wrap-around

  explicit MultiplexerSocket(std::shared_ptr<detail::MuxShared> shared);

 private:
  // The work of the destructor.
  void release();
  std::shared_ptr<detail::MuxShared> s_;
};

std::shared_ptr<MultiplexerSocket> new_multiplexer(FramedSocket socket,
                                                   MultiplexerOptions options = {},
                                                   const platform::log::Span& parent = {});

// ---------------------------------------------------------------------------

namespace detail {
platform::log::Fields response_fields(std::size_t len, codec::ApiVersion version);
}  // namespace detail

template <class R>
void ResponseStream<R>::set_span(const platform::log::Span& parent) {
  span_ = parent.child_lazy("poll_next", platform::log::Level::Info, [&] {
    return platform::log::Fields{{"api_key", std::to_string(header_.api_key)},
                                 {"correlation_id", std::to_string(raw_.correlation_id())}};
  });
}

template <class R>
auto ResponseStream<R>::decode(const StreamItem& item) const -> Item {
  if (item.kind == StreamItem::Kind::End || item.kind == StreamItem::Kind::Empty)
    return std::nullopt;
  if (item.kind == StreamItem::Kind::Closed)
    return TResult<Response>(platform::unexpected(TransportError::socket_closed()));
  const Bytes& body = item.body;
  BRISK_DEBUG_SF(span_, kLogTarget, detail::response_fields(body.size(), header_.api_version),
                 "response len>>>");
  platform::log::SpanScope scope(span_);  // the decoder's trace lines
  codec::Reader reader(body);
  auto decoded = codec::decode_from<Response>(reader, header_.api_version);
  if (!decoded)
    return TResult<Response>(platform::unexpected(TransportError::io(std::move(decoded).error())));
  if (platform::log::enabled()) {
    // A fetch response carries up to a megabyte of records: its debug form
    // is written once, behind the line's head, and becomes the message as
    // it is.
    codec::DebugOut text(true);
    text.write(fmt::format("Received response bytes: {},  ", body.size()));
    codec::debug_to(text, *decoded);
    BRISK_TRACE_S(span_, kLogTarget, "{}", text.take());
  }
  return TResult<Response>(std::move(*decoded));
}

template <class R>
boost::asio::awaitable<typename ResponseStream<R>::Item> ResponseStream<R>::next() {
  auto popping = raw_.next(span_);
  auto item = co_await std::move(popping);
  co_return decode(item);
}

namespace detail {
// Encodes `msg` into `frame` inside the span `send_request` (self, req).
template <class R>
platform::Result<void, platform::IoError> encode_in_span(const platform::log::Span& parent,
                                                         const std::string& self,
                                                         const codec::RequestMessage<R>& msg,
                                                         std::vector<std::uint8_t>& frame) {
  auto span = request_span(parent, self, msg);
  platform::log::SpanScope scope(span);
  return codec::encode_request_frame(msg, 0, frame);
}
}  // namespace detail

template <class R>
boost::asio::awaitable<TResult<typename R::Response>> MultiplexerSocket::send_and_receive(
    codec::RequestMessage<R> msg, platform::log::Span parent) {
  auto span = parent.child_lazy("send_and_receive", platform::log::Level::Info, [&] {
    return platform::log::Fields{{"self", display()}};
  });
  const std::int32_t id = next_correlation_id();
  msg.header.correlation_id = id;
  std::vector<std::uint8_t> frame = take_frame_buffer();
  if (auto e = detail::encode_in_span(span, sink_display(), msg, frame); !e)
    co_return platform::unexpected(TransportError::io(std::move(e).error()));
  auto exchanging = exchange(R::kApiKey, id, std::move(frame), span);
  auto body = co_await std::move(exchanging);
  if (!body) co_return platform::unexpected(std::move(body).error());
  platform::log::SpanScope scope(span);  // the decoder's trace lines; nothing below suspends
  codec::Reader reader(*body);
  auto decoded = codec::decode_from<typename R::Response>(reader, msg.header.api_version);
  if (!decoded) co_return platform::unexpected(TransportError::io(std::move(decoded).error()));
  BRISK_TRACE_S(span, kLogTarget, "receive serial socket id: {}, response: {}", id,
                codec::debug_pretty(*decoded));
  co_return std::move(*decoded);
}

template <class R>
boost::asio::awaitable<TResult<ResponseStream<R>>> MultiplexerSocket::create_stream(
    codec::RequestMessage<R> msg, std::size_t queue_len, platform::log::Span parent) {
  auto span = parent.child_lazy("create_stream", platform::log::Level::Info, [&] {
    return platform::log::Fields{{"queue_len", std::to_string(queue_len)},
                                 {"api", std::to_string(R::kApiKey)}};
  });
  const std::int32_t id = next_correlation_id();
  msg.header.correlation_id = id;
  BRISK_TRACE_SF(span, kLogTarget,
                 (platform::log::Fields{{"correlation_id", std::to_string(id)},
                                        {"request", codec::debug_string(msg)}}),
                 "new correlation id");
  std::vector<std::uint8_t> frame = take_frame_buffer();
  if (auto e = detail::encode_in_span(span, sink_display(), msg, frame); !e)
    co_return platform::unexpected(TransportError::io(std::move(e).error()));
  auto opening = open_stream(R::kApiKey, id, queue_len, std::move(frame), span);
  auto raw = co_await std::move(opening);
  if (!raw) co_return platform::unexpected(std::move(raw).error());
  co_return ResponseStream<R>(std::move(*raw), std::move(msg.header), parent);
}

}  // namespace fluvio::transport
