// A simulated peer's connection as its handlers and tests hold it: replies,
// raw bytes, half-closing and closing, each reaching the socket through the
// connection's write queue (sim_connection.hpp).
#include "sim_connection.hpp"

namespace testbed {

void SimConnection::reply(std::int32_t correlation_id, std::vector<std::uint8_t> body) {
  write_raw(response_frame(correlation_id, body));
}

void SimConnection::reply_after(std::chrono::milliseconds delay, std::int32_t correlation_id,
                                std::vector<std::uint8_t> body) {
  auto impl = impl_.lock();
  if (!impl) return;
  // The completion handler below holds the timer, since destroying it on return would cancel the
  // wait; the connection is held only weakly, so a pending reply does not keep it alive.
  auto t = std::make_shared<asio::steady_timer>(impl->sock.get_executor(), delay);
  t->async_wait([t, weak = impl_, idx = index_, fd = fd_, correlation_id,
                 body = std::move(body)](boost::system::error_code) mutable {
    SimConnection(weak, idx, fd).reply(correlation_id, std::move(body));
  });
}

void SimConnection::send_frame(std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 4);
  fluvio::codec::Writer w(frame);
  // The length counts the payload alone: 3 bytes go out as 00 00 00 03 and then the payload, 7
  // bytes in all.
  w.put_be<std::uint32_t>(std::uint32_t(payload.size()));
  w.put(payload);
  write_raw(std::move(frame));
}

void SimConnection::write_raw(std::vector<std::uint8_t> bytes) {
  write_shared(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

void SimConnection::write_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  write_pieces({&bytes, 1});
}

void SimConnection::write_pieces(
    std::span<const std::shared_ptr<const std::vector<std::uint8_t>>> pieces) {
  // On a thread running a handler the pieces wait until that handler returns; elsewhere the caller
  // sends at once what the socket takes.
  if (auto impl = impl_.lock()) detail::write_or_hold(impl, pieces);
}

void SimConnection::shutdown_send() {
  auto impl = impl_.lock();
  if (!impl) return;
  // Posted even from a handler, so it runs after that handler's held frames are released and
  // cannot overtake them.
  asio::post(impl->sock.get_executor(), [impl] {
    impl->when_drained([impl] {
      boost::system::error_code ec;
      impl->sock.shutdown(tcp::socket::shutdown_send, ec);
    });
  });
}

void SimConnection::close() {
  auto impl = impl_.lock();
  if (!impl) return;
  // do_close() discards the queue, hence the wait; a failed write also empties it and runs the
  // callbacks, so the close still happens.
  asio::post(impl->sock.get_executor(),
             [impl] { impl->when_drained([impl] { impl->do_close(); }); });
}

void SimConnection::close_now() {
  auto impl = impl_.lock();
  if (!impl) return;
  asio::post(impl->sock.get_executor(), [impl] { impl->do_close(); });
}

std::size_t SimConnection::queued_bytes() const {
  auto impl = impl_.lock();
  return impl ? impl->queued.load() : 0;
}

void SimConnection::when_drained(std::function<void()> f) {
  auto impl = impl_.lock();
  if (!impl) return;
  // f runs without `wm` held, so it may write again; if the connection is already gone, f is never
  // called.
  asio::post(impl->sock.get_executor(),
             [impl, f = std::move(f)]() mutable { impl->when_drained(std::move(f)); });
}

bool SimConnection::is_closed() const {
  auto impl = impl_.lock();
  return !impl || impl->closed;
}

}  // namespace testbed
