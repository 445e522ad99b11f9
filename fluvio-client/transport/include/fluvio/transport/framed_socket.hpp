// Framed socket: one TCP connection to a cluster peer, with a write half that
// sends whole request frames and a read half that yields whole response
// frames (a big-endian int32 byte count, then that many bytes).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fluvio/codec/envelope.hpp"
#include "fluvio/transport/bytes.hpp"
#include "fluvio/transport/error.hpp"
#include "fluvio/transport/fetch_budget.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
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
  // `span`: the operation the connect runs in, for its log records.
  virtual asio::awaitable<platform::Result<Connection, platform::IoError>> connect(
      std::string addr, platform::log::Span span) = 0;
  virtual std::unique_ptr<Connector> new_domain(std::string_view domain) const = 0;
  virtual std::string domain() const = 0;
};

// Plain TCP: resolves "host:port" (IPv6 literals in brackets), tries every
// resolved address in turn and sets the keep-alive options.
class TcpConnector final : public Connector {
 public:
  asio::awaitable<platform::Result<Connection, platform::IoError>> connect(
      std::string addr, platform::log::Span span) override;
  std::unique_ptr<Connector> new_domain(std::string_view) const override;
  std::string domain() const override { return "localhost"; }
};

// The span `send_request` (TRACE): `self` is the sink's text form, `req` the
// request message's debug form. Made only while a log sink is installed.
template <class R>
platform::log::Span request_span(const platform::log::Span& parent, const std::string& self,
                                 const codec::RequestMessage<R>& msg) {
  return parent.child_lazy("send_request", platform::log::Level::Trace, [&] {
    return platform::log::Fields{{"self", self}, {"req", codec::debug_string(msg)}};
  });
}

// The write half. Every frame is encoded whole before anything of it is
// written, and after a failed write the sink refuses every later frame with
// that error: a partial frame on the wire would break the framing of all
// that follows.
class FrameSink {
 public:
  FrameSink(std::shared_ptr<asio::ip::tcp::socket> socket, int fd);

  // Writes one complete frame (count included).
  asio::awaitable<TResult<void>> write_frame(std::span<const std::uint8_t> frame);
  // Encodes the message as one frame into the reused write buffer and
  // writes it, inside the span `send_request` (self, req).
  template <class R>
  asio::awaitable<TResult<void>> send_request(const codec::RequestMessage<R>& msg,
                                              platform::log::Span parent = {}) {
    auto span = request_span(parent, display(), msg);
    auto encode = [&](std::vector<std::uint8_t>& out) {
      platform::log::SpanScope scope(span);  // the encoder's trace lines
      return codec::encode_request_frame(msg, 0, out);
    };
    auto sending = send_encoded(encode);
    co_return co_await std::move(sending);
  }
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

// The read half. Frames are slices of the read buffer, handed out without
// a copy. The buffer grows only as bytes arrive (never past the end of the
// frame being read, and by what a frame's count announces only up to
// kKeepCapacity, which a frame that small gets at once), without
// zero-filling, in place while no frame shares it: memory stays near the
// bytes received plus one read, or one block.
//
// A block that frames still share cannot grow in place, so reading goes on
// in another one. Blocks whose frames have all been released return to a
// small pool of the stream and are read into again, rather than each frame
// costing fresh memory (and its page faults); the pool keeps at most
// kPoolBytes of idle blocks, each at most kKeepCapacity.
//
// With a budget (set_budget), the stream reads a frame's count alone, takes
// the frame's cost from the budget, waiting for room, and only then reads
// the body, into a block of the frame's own (an idle one of the pool at
// most an eighth larger than the frame, else a new one of its size):
// nothing is read ahead and no block is shared between frames, so every
// frame in memory is counted from the moment it is read, and only the
// pool's idle blocks are not. The charge of the frame just handed out is
// take_charge()'s.
class FrameStream {
 public:
  static constexpr std::size_t kInitialCapacity = 8192;
  // Beyond this, a block left empty is given back rather than kept.
  static constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
  // The idle blocks one stream keeps for reuse, in bytes of capacity.
  static constexpr std::size_t kPoolBytes = std::size_t{2} << 20;

  FrameStream(std::shared_ptr<asio::ip::tcp::socket> socket, int fd);
  FrameStream(FrameStream&&) noexcept = default;
  FrameStream& operator=(FrameStream&&) noexcept = default;

  // The next frame, I/O error or end. With `stop`: looked at before every
  // read, and once it is true the call yields the end at once (a frame
  // still arriving is left unread).
  asio::awaitable<FrameItem> next(const std::atomic<bool>* stop = nullptr);
  // A frame (or a bad count) already in the buffer, without reading.
  std::optional<FrameItem> poll_buffered();
  // Before the first read.
  void set_budget(std::shared_ptr<FetchBudget> budget) { budget_ = std::move(budget); }
  const std::shared_ptr<FetchBudget>& budget() const { return budget_; }
  // Called with true when next() begins to wait for budget room (the
  // connection is then not read) and with false when that wait ends.
  void set_budget_wait_hook(std::function<void(bool waiting)> hook) {
    budget_wait_hook_ = std::move(hook);
  }
  // The charge of the frame next() last handed out (empty without a budget).
  std::optional<FetchCharge> take_charge() { return std::exchange(handed_, std::nullopt); }
  // Gives up a wait for the budget: next() then yields the end. Called on
  // the strand that runs next().
  void cancel_budget_wait() {
    if (park_) park_->fire(boost::asio::error::operation_aborted);
  }
  int fd() const { return fd_; }
  // The span the frame decoder's trace lines are made in.
  void set_span(platform::log::Span span) { span_ = std::move(span); }
  // Bytes the read buffer holds room for (for tests of its growth).
  std::size_t capacity() const { return block_ ? block_->cap : 0; }

 private:
  // A malloc'd block: realloc can grow it in place or by remapping, and
  // nothing is zero-filled. Frames cut from it share it.
  struct Block {
    std::uint8_t* p = nullptr;
    std::size_t cap = 0;
    ~Block();
  };
  class BlockPool;
  // A block of at least `want` bytes: an idle one of the pool, else a new one.
  std::shared_ptr<Block> fresh_block(std::size_t want);
  // For a counted frame: an idle block at most an eighth larger, else a new
  // one of exactly `want`.
  std::shared_ptr<Block> fitting_block(std::size_t want);
  // `b` in a handle that gives it back to the pool when its last frame goes.
  std::shared_ptr<Block> pooled(Block* b);
  // Room for at least one more byte after the buffered ones; `frame_end`:
  // where the frame being read ends (0: its count is not all there yet).
  bool make_room(std::size_t frame_end);
  asio::awaitable<FrameItem> next_counted(const std::atomic<bool>* stop);

  std::shared_ptr<asio::ip::tcp::socket> socket_;
  std::shared_ptr<Block> block_;
  // Shared with the blocks' deleters, which may run on any thread: the
  // last frame of a block is released wherever its records were consumed.
  std::shared_ptr<BlockPool> pool_;
  std::size_t begin_ = 0, end_ = 0;  // the unconsumed bytes of the block
  int fd_;
  bool ended_ = false;
  platform::log::Span span_;
  // With a budget: the count being read, the charge and block of the
  // frame being read, the charge of the frame handed out, and the waiter
  // of a wait for room.
  std::shared_ptr<FetchBudget> budget_;
  std::uint8_t head_[4] = {};
  std::size_t head_got_ = 0;
  std::optional<FetchCharge> charge_;
  std::shared_ptr<Block> body_;
  std::size_t body_got_ = 0;
  std::optional<FetchCharge> handed_;
  platform::WaiterPtr park_;
  std::function<void(bool)> budget_wait_hook_;
};

struct FramedSocket {
  FrameSink sink;
  FrameStream stream;
};

FramedSocket new_framed_socket(Connection conn);

// Connects through `connector`; a failure is Io with msg
// "{error}, can't connect to {addr}".
// Runs inside the span `connect_with_connector` (addr).
asio::awaitable<TResult<FramedSocket>> connect_with_connector(std::string addr,
                                                              Connector& connector,
                                                              platform::log::Span parent = {});

}  // namespace fluvio::transport
