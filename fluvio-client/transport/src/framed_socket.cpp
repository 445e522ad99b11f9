#include "fluvio/transport/framed_socket.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "log_target.hpp"
#include "platform/log.hpp"

namespace fluvio::transport {

using platform::IoError;
using platform::IoKind;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// "host:port", split at the last colon; an IPv6 literal may stand in brackets.
std::pair<std::string, std::string> split_host_port(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), std::string()};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(addr.substr(colon + 1))};
}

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

std::int32_t be_i32(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]));
}

}  // namespace

asio::awaitable<platform::Result<Connection, IoError>> TcpConnector::connect(std::string addr) {
  BRISK_DEBUG(kLog, "connect to tcp addr: {}", addr);
  BRISK_DEBUG_F(kLog,
                (platform::log::Fields{
                    {"socket_opts",
                     fmt::format("SocketOpts {{ keepalive: Some(TcpKeepalive {{ time: {}s, "
                                 "interval: {}s, retries: {} }}), nodelay: None }}",
                                 kKeepAliveIdleSecs, kKeepAliveIntervalSecs, kKeepAliveProbes)}}),
                "");
  auto ex = co_await asio::this_coro::executor;
  auto [host, port] = split_host_port(addr);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, nothrow);
  const IoError none =
      IoError::custom(IoKind::InvalidInput, "could not connect to any of the addresses");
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

FrameStream::FrameStream(std::shared_ptr<tcp::socket> socket, int fd)
    : socket_(std::move(socket)), fd_(fd) {}

void FrameStream::make_room(std::size_t need) {
  const std::size_t avail = end_ - begin_;
  if (base_ && end_ < cap_ && (begin_ == 0 || begin_ + need <= cap_)) return;
  // Grow towards what the frame needs, but never by more than doubling what
  // has actually arrived: a count from the peer is not a promise of bytes.
  std::size_t target = std::max(kInitialCapacity, std::min(need, std::max(cap_, avail) * 2));
  if (target <= avail) target = avail + kInitialCapacity;
  std::vector<std::uint8_t> fresh(target);
  if (avail) std::memcpy(fresh.data(), base_ + begin_, avail);
  chunk_ = Bytes::from_vector(std::move(fresh));
  // The chunk's storage is ours until a frame is cut from it.
  base_ = const_cast<std::uint8_t*>(chunk_.data());
  cap_ = target;
  begin_ = 0;
  end_ = avail;
}

std::optional<FrameItem> FrameStream::poll_buffered() {
  if (ended_) return FrameItem(FrameEnd{});
  const std::size_t avail = end_ - begin_;
  if (avail < 4) return std::nullopt;
  const std::int32_t n = be_i32(base_ + begin_);
  if (n < 0 || n >= 2147483644) {
    ended_ = true;
    return FrameItem(
        IoError::custom(IoKind::InvalidData, fmt::format("invalid frame size: {}", n)));
  }
  const std::size_t need = std::size_t(n) + 4;
  if (avail < need) return std::nullopt;
  Bytes frame = chunk_.slice(begin_ + 4, std::size_t(n));
  begin_ += need;
  return FrameItem(std::move(frame));
}

asio::awaitable<FrameItem> FrameStream::next() {
  for (;;) {
    if (auto ready = poll_buffered()) co_return std::move(*ready);
    const std::size_t avail = end_ - begin_;
    const std::size_t need = avail >= 4 ? std::size_t(be_i32(base_ + begin_)) + 4 : 4;
    make_room(need);
    auto [ec, got] =
        co_await socket_->async_read_some(asio::buffer(base_ + end_, cap_ - end_), nothrow);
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
  return FramedSocket{FrameSink(conn.socket, conn.fd), FrameStream(conn.socket, conn.fd)};
}

asio::awaitable<TResult<FramedSocket>> connect_with_connector(std::string addr,
                                                              Connector& connector) {
  BRISK_DEBUG(kLog, "connecting to addr at: {}", addr);
  auto connecting = connector.connect(addr);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    IoError e = std::move(conn).error();
    std::string msg = fmt::format("{}, can't connect to {}", e.display(), addr);
    co_return platform::unexpected(TransportError::io(std::move(e), std::move(msg)));
  }
  co_return new_framed_socket(std::move(*conn));
}

}  // namespace fluvio::transport
