// Framed socket: one TCP connection to a cluster peer, with a write half that
// sends whole request frames and a read half that yields whole response
// frames (a big-endian int32 byte count, then that many bytes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fluvio/transport/bytes.hpp"
#include "fluvio/transport/error.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace fluvio::transport {

namespace asio = boost::asio;

// The keep-alive settings every cluster connection gets.
inline constexpr int kKeepAliveIdleSecs = 7200;
inline constexpr int kKeepAliveIntervalSecs = 75;
inline constexpr int kKeepAliveProbes = 9;

struct Connection {
  std::shared_ptr<asio::ip::tcp::socket> socket;  // both halves
  int fd = -1;
};

// A connection factory. The connection is made on the executor of the
// calling coroutine.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual asio::awaitable<platform::Result<Connection, platform::IoError>> connect(
      std::string addr) = 0;
  virtual std::unique_ptr<Connector> new_domain(std::string_view domain) const = 0;
  virtual std::string domain() const = 0;
};

// Plain TCP: resolves "host:port" (IPv6 literals in brackets), tries every
// resolved address in turn and sets the keep-alive options.
class TcpConnector final : public Connector {
 public:
  asio::awaitable<platform::Result<Connection, platform::IoError>> connect(
      std::string addr) override;
  std::unique_ptr<Connector> new_domain(std::string_view) const override;
  std::string domain() const override { return "localhost"; }
};

// The write half. Every frame is encoded whole before anything of it is
// written, and after a failed write the sink refuses every later frame with
// that error: a partial frame on the wire would break the framing of all
// that follows.
class FrameSink {
 public:
  FrameSink(std::shared_ptr<asio::ip::tcp::socket> socket, int fd);

  // Writes one complete frame (count included).
  asio::awaitable<TResult<void>> write_frame(std::span<const std::uint8_t> frame);
  // Encodes with `encode` into the reused write buffer, then writes. An
  // encoding failure writes nothing.
  template <class Encode>
  asio::awaitable<TResult<void>> send_encoded(Encode encode) {
    buf_.clear();
    auto r = encode(buf_);
    if (!r) {
      buf_.clear();
      co_return platform::unexpected(TransportError::io(std::move(r).error()));
    }
    co_return co_await write_frame(buf_);
  }

  int fd() const { return fd_; }
  std::string display() const;  // "fd({fd})"
  const std::shared_ptr<asio::ip::tcp::socket>& socket() const { return socket_; }

 private:
  std::shared_ptr<asio::ip::tcp::socket> socket_;
  std::vector<std::uint8_t> buf_;
  int fd_;
  std::optional<platform::IoError> failed_;
};

struct FrameEnd {};
// One item of the read half: a frame (the bytes after its count), an I/O
// error, or the end of the stream.
using FrameItem = std::variant<Bytes, platform::IoError, FrameEnd>;

// The read half. Frames are slices of a shared read buffer; the buffer grows
// only as bytes actually arrive, never by what a frame's count announces.
class FrameStream {
 public:
  static constexpr std::size_t kInitialCapacity = 8192;

  FrameStream(std::shared_ptr<asio::ip::tcp::socket> socket, int fd);

  asio::awaitable<FrameItem> next();
  // A frame (or a bad count) already in the buffer, without reading.
  std::optional<FrameItem> poll_buffered();
  int fd() const { return fd_; }

 private:
  // Makes room for at least one more byte after the buffered ones, keeping
  // the unconsumed bytes; `need` is what the pending frame needs in all.
  void make_room(std::size_t need);

  std::shared_ptr<asio::ip::tcp::socket> socket_;
  // Bytes land in the part of the chunk no frame has been cut from yet, so
  // handed-out frames never change.
  Bytes chunk_;
  std::uint8_t* base_ = nullptr;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  int fd_;
  bool ended_ = false;
};

struct FramedSocket {
  FrameSink sink;
  FrameStream stream;
};

FramedSocket new_framed_socket(Connection conn);

// Connects through `connector`; a failure is Io with msg
// "{error}, can't connect to {addr}".
asio::awaitable<TResult<FramedSocket>> connect_with_connector(std::string addr,
                                                              Connector& connector);

}  // namespace fluvio::transport
