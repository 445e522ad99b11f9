// The connection task and its two halves, the reader and the writer.
//
// Both halves of one connection run on one strand that owns the socket.
// When one half fails the connection task stops the other before it
// reconnects, so an old writer never takes a queued request to a dead
// socket; a request the stopped writer had already taken but not begun to
// write is handed to the next connection's writer.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "corvale_hems_rpc/client.hpp"
#include "parsed_lane.hpp"
#include "platform/host_port.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/strand.hpp"
#include "spawn.hpp"

namespace corvale_hems_rpc {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::kClientTarget;
using platform::IoError;
using platform::IoKind;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Socket = tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;

// A literal "ip:port" or "[ipv6]:port"; nullopt for anything else.
std::optional<tcp::endpoint> literal_endpoint(const platform::HostPort& addr) {
  const std::string host(addr.host);
  const std::string_view port_text = addr.port;
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (aec) return std::nullopt;
  return tcp::endpoint(ip, port);
}

asio::awaitable<platform::Result<std::vector<tcp::endpoint>, IoError>> resolve(std::string addr) {
  const auto split = platform::split_host_port(addr);
  if (split) {
    if (auto ep = literal_endpoint(*split)) co_return std::vector<tcp::endpoint>{*ep};
  }
  std::vector<tcp::endpoint> out;
  if (split) {
    // A host name: the resolver runs the lookup off the runtime's workers.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [failed, found] = co_await resolver.async_resolve(std::string(split->host),
                                                           std::string(split->port), nothrow);
    if (!failed) {
      for (const auto& r : found) out.push_back(r.endpoint());
    }
  }
  if (out.empty()) {
    co_return platform::unexpected(
        IoError::custom(IoKind::InvalidInput, "could not resolve to any address"));
  }
  co_return out;
}

struct HalfEnd {
  enum Which { Writer, Reader } which;
  HalfOutcome outcome;
  bool abnormal = false;                  // an exception ended the half
  std::optional<OutgoingText> unwritten;  // a taken request the stopped writer did not begin
};

asio::awaitable<HalfEnd> writer_task(SocketPtr sock, platform::CancellationToken token,
                                     platform::Receiver<OutgoingText> requests,
                                     platform::CancellationToken stop,
                                     std::optional<OutgoingText> first) {
  HalfEnd end{HalfEnd::Writer, HalfOutcome::Success, false, std::nullopt};
  for (;;) {
    if (token.is_cancelled()) {
      BRISK_INFO(kClientTarget, "Cancellation token was cancelled. Stopping writer task.");
      // Nothing is written from now on: the texts still queued are dropped
      // at once, their slots unfilled, so that whoever waits on them learns
      // now that they stay unwritten.
      requests.close();
      while (requests.try_recv()) {
      }
      break;
    }
    if (stop.is_cancelled()) {
      end.unwritten = std::move(first);
      break;
    }
    std::optional<OutgoingText> item;
    if (first) {
      item = std::exchange(first, std::nullopt);
    } else {
      enum Won : std::size_t { kRequest, kStop };  // the select's branches, in order
      auto r = co_await platform::select(requests, stop);
      if (r.index() == kStop) break;  // the reader failed: this connection is done
      auto& next = std::get<kRequest>(r);
      if (!next) {
        BRISK_INFO(kClientTarget, "Request channel closed. Stopping writer task.");
        break;
      }
      if (stop.is_cancelled()) {
        // Taken in the same instant as the stop: it belongs to the next connection.
        end.unwritten = std::move(*next);
        break;
      }
      item = std::move(*next);
    }
    // From here on the text is this writer's to write.
    if (item->taken) (void)item->taken->send(TextTaken{});
    const std::string& text = item->text;
    // A peer that stops reading can hold a write for ever: a failed reader
    // stops the connection, which cancels what the socket has pending.
    // Written piece by piece here, the stop looked at before each piece
    // with no wait between the look and the start: a stop either is seen
    // or finds the piece pending.
    boost::system::error_code ec;
    std::size_t written = 0;
    while (!ec && written < text.size() && !stop.is_cancelled()) {
      auto [e, n] = co_await sock->async_write_some(
          asio::buffer(text.data() + written, text.size() - written), nothrow);
      ec = e;
      written += n;
      if (!ec && n == 0) ec = asio::error::make_error_code(asio::error::broken_pipe);
    }
    if (stop.is_cancelled()) break;  // the reader failed: this text is lost with the connection
    if (ec) {
      BRISK_ERROR(kClientTarget, "Error writing to the stream: {}",
                  IoError::from_error_code(ec).display());
      end.outcome = HalfOutcome::Failure;
      break;
    }
  }
  // Releasing the write half: the server sees the end of our stream.
  boost::system::error_code ignored;
  sock->shutdown(Socket::shutdown_send, ignored);
  co_return end;
}

asio::awaitable<HalfEnd> reader_task(SocketPtr sock, platform::CancellationToken token,
                                     platform::Sender<ParseResults> results,
                                     platform::CancellationToken stop,
                                     std::shared_ptr<detail::ParsedLane> lane, ValueLimits limits) {
  HalfEnd end{HalfEnd::Reader, HalfOutcome::Success, false, std::nullopt};
  ResponseStream stream(limits);
  std::array<char, 4096> area;
  for (;;) {
    if (token.is_cancelled()) {
      BRISK_INFO(kClientTarget, "Cancellation token was cancelled. Stopping reader task.");
      break;
    }
    // The writer failed: this connection is done. Looked at with no wait
    // before the read starts, so a stop from here on finds the read pending.
    if (stop.is_cancelled()) break;
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(area), nothrow);
    if (ec == asio::error::operation_aborted && stop.is_cancelled()) break;
    if (ec || n == 0) {
      std::string text = ec && ec != asio::error::eof
                             ? IoError::from_error_code(ec).display()
                             : std::string("end of stream: the server closed the connection");
      BRISK_ERROR(kClientTarget, "Error reading from the stream: {}", text);
      end.outcome = HalfOutcome::Failure;
      break;
    }
    auto list = stream.feed(std::string_view(area.data(), n));
    if (!list && stream.endless()) {
      // Nothing after the value can be read: a new connection starts afresh.
      BRISK_ERROR(
          kClientTarget, "Error reading from the stream: {}",
          "a JSON value of more than " + std::to_string(limits.skip_bytes) + " bytes did not end");
      end.outcome = HalfOutcome::Failure;
      break;
    }
    if (!list) continue;
    // Reading on waits for the parser to catch up; the stop and the token
    // end the wait as they end a read.
    const std::size_t cost = lane ? detail::pass_cost(*list) : 0;
    bool waited_out = false;
    while (lane && !lane->has_room(cost)) {
      enum Won : std::size_t { kFreed, kStopped, kCancelled };  // the select's branches
      auto r = co_await platform::select(lane->freed, stop, token);
      if (r.index() != kFreed) {
        waited_out = true;
        break;
      }
    }
    if (waited_out) continue;
    if (lane) lane->add(cost);
    auto sent = co_await results.send(std::move(*list));
    if (!sent) {
      if (lane) lane->release(cost);
      BRISK_WARN(kClientTarget, "Talvik Forward Response channel closed. Stopping reader task: {}",
                 sent.error().display());
      break;
    }
  }
  co_return end;
}

// Runs a half and reports how it ended, also when an exception ended it.
asio::awaitable<void> run_half(asio::awaitable<HalfEnd> half, HalfEnd::Which which,
                               platform::Sender<HalfEnd> report) {
  HalfEnd end{which, HalfOutcome::Failure, true, std::nullopt};
  try {
    end = co_await std::move(half);
  } catch (const std::exception& e) {
    BRISK_ERROR(kClientTarget, "Connection task half ended by an exception: {}", e.what());
  }
  (void)co_await report.send(std::move(end));
}

const char* failure_text(const HalfEnd& e) {
  return e.abnormal ? "handling failed" : "tcp client failed";
}

// One connection from connect to the end of both halves.
asio::awaitable<platform::Result<void, IoError>> serve_connection(
    std::string addr, platform::ReconnectBackoff& backoff, platform::Duration start,
    platform::CancellationToken token, platform::Receiver<OutgoingText> requests,
    platform::Sender<ParseResults> results, std::optional<OutgoingText>& carry,
    std::shared_ptr<detail::ParsedLane> lane, ValueLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(addr);
  if (!endpoints) co_return platform::unexpected(std::move(endpoints).error());

  auto strand = platform::strand_of(ex);
  auto sock = std::make_shared<Socket>(strand);
  boost::system::error_code last;
  bool connected = false;
  for (const auto& ep : *endpoints) {
    boost::system::error_code ignored;
    sock->close(ignored);
    auto [failed] = co_await sock->async_connect(ep, nothrow);
    if (!failed) {
      connected = true;
      break;
    }
    last = failed;
  }
  if (!connected) co_return platform::unexpected(IoError::from_error_code(last));
  backoff.delay = start;
  // Requests are written whole; queued ones must not wait for an ACK.
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);

  platform::CancellationToken stop;  // this connection's own stop
  auto reports = platform::bounded_queue<HalfEnd>(2);
  auto& report_tx = reports.first;
  auto& report_rx = reports.second;
  detail::spawn_detached(
      strand, run_half(writer_task(sock, token, requests, stop, std::exchange(carry, std::nullopt)),
                       HalfEnd::Writer, report_tx));
  detail::spawn_detached(strand, run_half(reader_task(sock, token, results, stop, lane, limits),
                                          HalfEnd::Reader, report_tx));
  { auto mine = std::move(report_tx); }  // the halves hold the only senders now

  std::optional<HalfEnd> failed;
  for (int i = 0; i < 2; ++i) {
    auto end = co_await report_rx.recv();
    if (!end) break;
    if (end->unwritten) carry = std::move(end->unwritten);
    if (end->outcome == HalfOutcome::Failure && !failed) {
      BRISK_ERROR(kClientTarget, "Error in connection tasks: {}", failure_text(*end));
      failed = std::move(*end);
      // The partner ends at once: it sees the stop before its next read or
      // write, and the one it has pending is cancelled on the strand where
      // it started it. Its report still comes.
      stop.cancel();
      asio::post(strand, [sock] {
        boost::system::error_code ignored;
        sock->cancel(ignored);
      });
    }
  }
  if (failed) {
    co_return platform::unexpected(IoError::custom(IoKind::Other, "Connection tasks failed"));
  }
  BRISK_INFO(kClientTarget, "Connection tasks completed successfully.");
  co_return platform::Result<void, IoError>();
}

}  // namespace

asio::awaitable<void> connection_task(std::string addr, platform::ReconnectBackoff backoff,
                                      platform::CancellationToken token,
                                      platform::Receiver<OutgoingText> requests,
                                      platform::Sender<ParseResults> results, std::int32_t attempt,
                                      std::shared_ptr<detail::ParsedLane> lane,
                                      ValueLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  const platform::Duration start = backoff.delay;
  platform::RetryLoop retry{backoff, static_cast<std::uint32_t>(attempt)};
  std::optional<OutgoingText> carry;
  for (;;) {
    auto r = co_await serve_connection(addr, retry.backoff, start, token, requests, results, carry,
                                       lane, limits);
    if (r) {
      BRISK_INFO(kClientTarget, "Talvik Connection tasks stopped.");
      co_return;
    }
    BRISK_ERROR(kClientTarget, "Error in connection tasks: {}", r.error().display());
    const auto next = retry.failed();
    BRISK_WARN(kClientTarget, "Next connection attempt (number {}) in {} seconds...", next.number,
               next.delay.as_secs_f32());
    asio::steady_timer timer(ex, next.delay.to_chrono());
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace corvale_hems_rpc
