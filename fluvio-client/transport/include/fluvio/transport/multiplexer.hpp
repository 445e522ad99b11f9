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

#include "fluvio/transport/bytes.hpp"
#include "fluvio/transport/error.hpp"
#include "fluvio/transport/framed_socket.hpp"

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
  std::string display() const;  // "MultiplexerSocket {fd}"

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

  // Entries in the waiter table (for tests of the clean-up).
  std::size_t waiter_count() const;
  void set_next_correlation_id(std::int32_t id);  // tests of the wrap-around

  explicit MultiplexerSocket(std::shared_ptr<detail::MuxShared> shared);

 private:
  std::shared_ptr<detail::MuxShared> s_;
};

std::shared_ptr<MultiplexerSocket> new_multiplexer(FramedSocket socket,
                                                   MultiplexerOptions options = {});

}  // namespace fluvio::transport
