#include "fluvio/transport/framed_socket.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fluvio/codec/envelope.hpp"
#include "log_target.hpp"
#include "platform/host_port.hpp"
#include "platform/log.hpp"
#include "platform/thread_annotations.hpp"

namespace fluvio::transport {

using platform::IoError;
using platform::IoKind;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

platform::Result<void, IoError> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return platform::unexpected(IoError::from_errno(errno));
  return {};
}

platform::Result<void, IoError> set_keepalive(int fd) {
  BRISK_TRY(set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
  BRISK_TRY(set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSecs));
  BRISK_TRY(set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSecs));
  BRISK_TRY(set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes));
  return {};
}

}  // namespace

asio::awaitable<platform::Result<Connection, IoError>> TcpConnector::connect(
    std::string addr, platform::log::Span span) {
  BRISK_DEBUG_S(span, kLog, "connect to tcp addr: {}", addr);
  BRISK_DEBUG_SF(span, kLog,
                 (platform::log::Fields{
                     {"socket_opts",
                      fmt::format("SocketOpts {{ keepalive: Some(TcpKeepalive {{ time: {}s, "
                                  "interval: {}s, retries: {} }}), nodelay: None }}",
                                  kKeepAliveIdleSecs, kKeepAliveIntervalSecs, kKeepAliveProbes)}}),
                 "");
  auto ex = co_await asio::this_coro::executor;
  const auto split = platform::split_host_port(addr);
  const std::string host(split ? split->host : std::string_view());
  const std::string port(split ? split->port : std::string_view());
  const IoError none =
      IoError::custom(IoKind::InvalidInput, "could not connect to any of the addresses");
  // An empty host (or no "host:port" at all) names no peer: an SPU that
  // announces no address. The
  // resolver would answer it with this machine's loopback addresses and
  // connect to whatever listens there on that port.
  if (host.empty()) co_return platform::unexpected(none);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, nothrow);
  if (rec) {
    if (rec == asio::error::host_not_found || rec == asio::error::no_data ||
        rec == asio::error::host_not_found_try_again)
      co_return platform::unexpected(none);
    co_return platform::unexpected(IoError::from_error_code(rec));
  }
  if (results.empty()) co_return platform::unexpected(none);
  auto sock = std::make_shared<tcp::socket>(ex);
  boost::system::error_code last;
  for (const auto& entry : results) {
    boost::system::error_code ec;
    sock->close(ec);
    auto [cec] = co_await sock->async_connect(entry.endpoint(), nothrow);
    if (!cec) {
      last = {};
      break;
    }
    last = cec;
  }
  if (last) {
    sock->close();
    co_return platform::unexpected(IoError::from_error_code(last));
  }
  const int fd = sock->native_handle();
  if (auto r = set_keepalive(fd); !r) co_return platform::unexpected(std::move(r).error());
  co_return Connection{std::move(sock), fd};
}

std::unique_ptr<Connector> TcpConnector::new_domain(std::string_view) const {
  return std::make_unique<TcpConnector>();
}

FrameSink::FrameSink(std::shared_ptr<tcp::socket> socket, int fd)
    : socket_(std::move(socket)), fd_(fd) {
  buf_.reserve(FrameStream::kInitialCapacity);
}

std::string FrameSink::display() const { return fmt::format("fd({})", fd_); }

asio::awaitable<TResult<void>> FrameSink::write_frame(std::span<const std::uint8_t> frame) {
  if (failed_) co_return platform::unexpected(TransportError::io(*failed_));
  auto [ec, n] =
      co_await asio::async_write(*socket_, asio::buffer(frame.data(), frame.size()), nothrow);
  if (!ec && n != frame.size())
    failed_ = IoError::custom(IoKind::WriteZero, "failed to write frame to transport");
  else if (ec)
    failed_ = IoError::from_error_code(ec);
  if (failed_) co_return platform::unexpected(TransportError::io(*failed_));
  co_return TResult<void>{};
}

// Idle blocks, kept up to kPoolBytes of capacity. Blocks come back from
// their deleters, on whatever thread released their last frame.
class FrameStream::BlockPool {
 public:
  ~BlockPool() BRISK_NO_THREAD_SAFETY_ANALYSIS {  // the last holder is gone
    for (Block* b : idle_) delete b;
  }
  // The largest idle block, or nullptr.
  Block* take() BRISK_EXCLUDES(mu_) {
    platform::LockGuard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto largest = std::max_element(idle_.begin(), idle_.end(),
                                    [](Block* a, Block* b) { return a->cap < b->cap; });
    Block* b = *largest;
    *largest = idle_.back();
    idle_.pop_back();
    held_ -= b->cap;
    return b;
  }
  // The smallest idle block of at least `want` bytes and at most an eighth
  // more, or nullptr.
  Block* take_fit(std::size_t want) BRISK_EXCLUDES(mu_) {
    platform::LockGuard lock(mu_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if ((*it)->cap >= want && (*it)->cap <= want + want / 8 &&
          (best == idle_.end() || (*it)->cap < (*best)->cap))
        best = it;
    if (best == idle_.end()) return nullptr;
    Block* b = *best;
    *best = idle_.back();
    idle_.pop_back();
    held_ -= b->cap;
    return b;
  }
  void give_back(Block* b) BRISK_EXCLUDES(mu_) {
    {
      platform::LockGuard lock(mu_);
      if (b->cap <= kKeepCapacity && held_ + b->cap <= kPoolBytes) {
        held_ += b->cap;
        idle_.push_back(b);
        return;
      }
    }
    delete b;
  }

 private:
  platform::Mutex mu_;
  std::vector<Block*> idle_ BRISK_GUARDED_BY(mu_);
  std::size_t held_ BRISK_GUARDED_BY(mu_) = 0;
};

FrameStream::FrameStream(std::shared_ptr<tcp::socket> socket, int fd)
    : socket_(std::move(socket)), pool_(std::make_shared<BlockPool>()), fd_(fd) {}

FrameStream::Block::~Block() { std::free(p); }

std::shared_ptr<FrameStream::Block> FrameStream::fresh_block(std::size_t want) {
  Block* b = pool_->take();
  if (b == nullptr) b = new Block;
  if (b->cap < want) {
    void* grown = std::realloc(b->p, want);
    if (grown == nullptr) {
      delete b;
      return nullptr;
    }
    b->p = static_cast<std::uint8_t*>(grown);
    b->cap = want;
  }
  return pooled(b);
}

std::shared_ptr<FrameStream::Block> FrameStream::pooled(Block* b) {
  // The pool may be gone by the time the last frame goes (the stream ended
  // first): the block is then simply freed.
  return std::shared_ptr<Block>(b, [pool = std::weak_ptr<BlockPool>(pool_)](Block* done) {
    if (auto p = pool.lock()) {
      p->give_back(done);
    } else {
      delete done;
    }
  });
}

std::shared_ptr<FrameStream::Block> FrameStream::fitting_block(std::size_t want) {
  Block* b = pool_->take_fit(want);
  if (b == nullptr) {
    b = new Block;
    b->p = static_cast<std::uint8_t*>(std::malloc(want));
    if (b->p == nullptr) {
      delete b;
      return nullptr;
    }
    b->cap = want;
  }
  return pooled(b);
}

namespace {

// True while a handed-out frame still holds the block. use_count() alone is
// a relaxed read: the copy's release (an acquiring decrement) is what
// orders the last frame's release on its reader's thread before the bytes
// are written over here.
template <class T>
bool still_shared(const std::shared_ptr<T>& b) {
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy's release is the point
  { auto probe = b; }
  return b.use_count() > 1;
}

}  // namespace

bool FrameStream::make_room(std::size_t frame_end) {
  const std::size_t avail = end_ - begin_;
  const bool shared = block_ && still_shared(block_);
  if (block_ && !shared && avail == 0) {
    begin_ = end_ = 0;
    if (block_->cap > kKeepCapacity) block_.reset();
  }
  if (block_ && end_ < block_->cap) return true;
  // What the block should hold from `begin_` on: one more read's worth, a
  // quarter more of what has arrived for a large frame (so growth costs
  // stay linear), but never past the frame's end. A frame of at most
  // kKeepCapacity gets its whole room at once: growing a 100 kB frame a
  // quarter at a time was a dozen reallocs, each copying what had arrived
  // into fresh pages. Only a larger count waits for its bytes.
  std::size_t want = avail + std::max(kInitialCapacity, avail / 4);
  if (frame_end > 0) {
    const std::size_t rest = frame_end - begin_;
    want = rest <= kKeepCapacity ? rest : std::min(want, rest);
  }
  if (want <= avail) want = avail + 1;  // cannot happen for a valid count; stay safe
  want = std::max(want, kInitialCapacity);
  if (block_ && !shared) {
    // In place: move the unconsumed bytes to the front, then realloc.
    if (begin_ > 0) {
      std::memmove(block_->p, block_->p + begin_, avail);
      begin_ = 0;
      end_ = avail;
      if (end_ < block_->cap && want <= block_->cap) return true;
    }
    void* grown = std::realloc(block_->p, want);
    if (!grown) return false;
    block_->p = static_cast<std::uint8_t*>(grown);
    block_->cap = want;
    return true;
  }
  // Another block; the bytes after the last handed-out frame move over.
  // The one left behind returns to the pool once its frames are all gone.
  std::shared_ptr<Block> fresh = fresh_block(want);
  if (!fresh) return false;
  if (avail) std::memcpy(fresh->p, block_->p + begin_, avail);
  block_ = std::move(fresh);
  begin_ = 0;
  end_ = avail;
  return true;
}

std::optional<FrameItem> FrameStream::poll_buffered() {
  if (ended_) return FrameItem(FrameEnd{});
  if (budget_) return std::nullopt;  // nothing is read ahead
  if (!block_) return std::nullopt;
  platform::log::SpanScope scope(span_);
  auto size = codec::frame_size({block_->p + begin_, end_ - begin_});
  if (!size) {
    ended_ = true;
    return FrameItem(std::move(size).error());
  }
  if (!size->complete) return std::nullopt;
  Bytes frame = Bytes::from_shared(block_, {block_->p + begin_ + 4, size->total - 4});
  begin_ += size->total;
  return FrameItem(std::move(frame));
}

asio::awaitable<FrameItem> FrameStream::next_counted(const std::atomic<bool>* stop) {
  auto stopped = [&] { return stop && stop->load(); };
  while (head_got_ < 4) {
    if (stopped()) co_return FrameEnd{};
    auto [ec, got] =
        co_await socket_->async_read_some(asio::buffer(head_ + head_got_, 4 - head_got_), nothrow);
    if (ec == asio::error::eof) {
      ended_ = true;
      if (head_got_ == 0) co_return FrameEnd{};
      co_return IoError::custom(IoKind::Other, "bytes remaining on stream");
    }
    if (ec) {
      ended_ = true;
      co_return IoError::from_error_code(ec);
    }
    head_got_ += got;
  }
  std::size_t len = 0;
  {
    platform::log::SpanScope scope(span_);
    auto size = codec::frame_size({head_, 4});
    if (!size) {
      ended_ = true;
      co_return std::move(size).error();
    }
    len = size->total - 4;
  }
  if (!charge_) {
    const std::size_t cost = budget_->frame_cost(len);
    if (budget_->try_acquire(cost)) {
      charge_.emplace(budget_, cost);
    } else {
      if (budget_wait_hook_) budget_wait_hook_(true);
      auto taking = budget_->acquire(cost, &park_);
      const bool got = co_await std::move(taking);
      if (budget_wait_hook_) budget_wait_hook_(false);
      if (got) charge_.emplace(budget_, cost);
    }
    if (!charge_ || stopped()) {
      charge_.reset();
      co_return FrameEnd{};
    }
  }
  // The block grows as bytes arrive, as in the shared buffer: a count alone
  // never makes memory be taken beyond kKeepCapacity.
  if (!body_) {
    body_ = len > 0 ? fitting_block(std::min(len, kKeepCapacity)) : std::make_shared<Block>();
    if (!body_) {
      ended_ = true;
      co_return IoError::from_errno(ENOMEM);
    }
    body_got_ = 0;
  }
  while (body_got_ < len) {
    if (stopped()) co_return FrameEnd{};
    if (body_got_ == std::min(len, body_->cap)) {
      const std::size_t want =
          std::min(len, body_->cap == 0 ? std::min(len, kKeepCapacity)
                                        : body_->cap + std::max(kInitialCapacity, body_->cap / 4));
      void* grown = std::realloc(body_->p, want);
      if (!grown) {
        ended_ = true;
        co_return IoError::from_errno(ENOMEM);
      }
      body_->p = static_cast<std::uint8_t*>(grown);
      body_->cap = want;
    }
    auto [ec, got] = co_await socket_->async_read_some(
        asio::buffer(body_->p + body_got_, std::min(len, body_->cap) - body_got_), nothrow);
    if (ec == asio::error::eof) {
      ended_ = true;
      co_return IoError::custom(IoKind::Other, "bytes remaining on stream");
    }
    if (ec) {
      ended_ = true;
      co_return IoError::from_error_code(ec);
    }
    body_got_ += got;
  }
  std::shared_ptr<Block> block = std::move(body_);
  Bytes frame = Bytes::from_shared(block, {block->p, len});
  head_got_ = 0;
  handed_ = std::move(charge_);
  charge_.reset();
  co_return FrameItem(std::move(frame));
}

asio::awaitable<FrameItem> FrameStream::next(const std::atomic<bool>* stop) {
  if (budget_) {
    if (ended_) co_return FrameEnd{};
    auto reading = next_counted(stop);
    co_return co_await std::move(reading);
  }
  for (;;) {
    if (auto ready = poll_buffered()) co_return std::move(*ready);
    if (stop && stop->load()) co_return FrameEnd{};
    // The count is valid here (poll_buffered checked it): the frame's end.
    std::size_t frame_end = 0;
    if (block_ && end_ - begin_ >= 4)
      frame_end = begin_ + 4 + std::size_t(codec::load_be<std::int32_t>(block_->p + begin_));
    if (!make_room(frame_end)) {
      ended_ = true;
      co_return IoError::from_errno(ENOMEM);
    }
    auto [ec, got] = co_await socket_->async_read_some(
        asio::buffer(block_->p + end_, block_->cap - end_), nothrow);
    if (ec == asio::error::eof) {
      ended_ = true;
      if (end_ == begin_) co_return FrameEnd{};
      co_return IoError::custom(IoKind::Other, "bytes remaining on stream");
    }
    if (ec) {
      ended_ = true;
      co_return IoError::from_error_code(ec);
    }
    end_ += got;
  }
}

FramedSocket new_framed_socket(Connection conn) {
  // A braced list runs left to right: the sink's copy is made before the move.
  return FramedSocket{FrameSink(conn.socket, conn.fd),
                      FrameStream(std::move(conn.socket), conn.fd)};
}

asio::awaitable<TResult<FramedSocket>> connect_with_connector(std::string addr,
                                                              Connector& connector,
                                                              platform::log::Span parent) {
  auto span = parent.child("connect_with_connector", platform::log::Level::Info, {{"addr", addr}});
  BRISK_DEBUG_S(span, kLog, "connecting to addr at: {}", addr);
  auto connecting = connector.connect(addr, span);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    IoError e = std::move(conn).error();
    std::string msg = fmt::format("{}, can't connect to {}", e.display(), addr);
    co_return platform::unexpected(TransportError::io(std::move(e), std::move(msg)));
  }
  co_return new_framed_socket(std::move(*conn));
}

}  // namespace fluvio::transport
