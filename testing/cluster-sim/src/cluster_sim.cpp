/*
 * Runs a scriptable TCP server on a loopback port, with one background thread driving every
 * socket. An accept loop numbers each connection and starts a reader for it, which cuts
 * length-prefixed frames from the stream, parses the header and passes the request to the shared
 * state. There it is queued for next_request, then answered as a version query or given to the
 * handler set for its api key. Replies may be made on any thread: they are posted to the
 * io_context, whose handlers alone touch a connection's write queue. A mutex guards the script and
 * the recorded requests, and a condition variable wakes the waiting calls.
 */
#include "cluster_sim/cluster_sim.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void put_i16(std::vector<std::uint8_t>& b, std::int16_t v) {
  b.push_back(std::uint8_t(std::uint16_t(v) >> 8));
  b.push_back(std::uint8_t(v));
}
void put_i32(std::vector<std::uint8_t>& b, std::int32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(std::uint32_t(v) >> s));
}
// The count is a signed 16-bit number, so the string must be at most 32767 bytes long.
void put_str(std::vector<std::uint8_t>& b, const std::string& s) {
  put_i16(b, std::int16_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more would
// otherwise be shifted into the sign bit of an int.
std::int32_t get_i32(const std::uint8_t* p) {
  return std::int32_t((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                      (std::uint32_t(p[2]) << 8) | p[3]);
}
std::int16_t get_i16(const std::uint8_t* p) { return std::int16_t((p[0] << 8) | p[1]); }

// The request header (api key, version, correlation id, client id); the
// client never decodes one, so its reading lives here.
std::optional<SimRequest> parse_request(std::vector<std::uint8_t> frame) {
  // Four bytes of count and ten of fixed header (2 + 2 + 4 + 2) must be there before any field is
  // read.
  if (frame.size() < 4 + 10) return std::nullopt;
  const std::uint8_t* p = frame.data() + 4;
  SimRequest r;
  r.api_key = std::uint16_t(get_i16(p));
  r.api_version = get_i16(p + 2);
  r.correlation_id = get_i32(p + 4);
  const std::int16_t n = get_i16(p + 8);
  // A negative length, which the wire uses for a null string, is read as an empty client id.
  const std::size_t len = n > 0 ? std::size_t(n) : 0;
  if (frame.size() < 14 + len) return std::nullopt;
  r.client_id.assign(reinterpret_cast<const char*>(p + 10), len);
  r.body.assign(frame.begin() + 14 + std::ptrdiff_t(len), frame.end());
  // Moved last, since `p` and the body's iterators point into the frame until here. The kept frame
  // still has its length prefix.
  r.frame = std::move(frame);
  return r;
}

// The APIs the client uses, at their widest.
std::vector<ApiVersionEntry> default_table() {
  return {{0, 0, 25},    {18, 0, 2},   {1002, 0, 23}, {1003, 0, 23},
          {1004, 0, 18}, {1005, 0, 0}, {1006, 0, 23}};
}

}  // namespace

std::vector<std::uint8_t> request_frame(std::uint16_t api_key, std::int16_t api_version,
                                        std::int32_t correlation_id, const std::string& client_id,
                                        std::span<const std::uint8_t> body) {
  // The first four bytes are held for the count, which leaves itself out. With client id "ab" and
  // a body of 3 bytes the frame has 4 + 10 + 2 + 3 = 19 bytes, so the count written at the end is
  // 15.
  std::vector<std::uint8_t> f(4);
  put_i16(f, std::int16_t(api_key));
  put_i16(f, api_version);
  put_i32(f, correlation_id);
  put_str(f, client_id);
  f.insert(f.end(), body.begin(), body.end());
  const std::uint32_t n = std::uint32_t(f.size() - 4);
  for (int i = 0; i < 4; ++i) f[std::size_t(i)] = std::uint8_t(n >> (24 - 8 * i));
  return f;
}

// Held by shared_ptr because the accept loop, the readers and the thread's own function each keep
// it alive while they run. `m` guards the members declared below it; the io_context and acceptor
// above it are not under the lock.
struct ClusterSim::State : std::enable_shared_from_this<ClusterSim::State> {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<ApiVersionEntry> table = default_table();
  std::string platform = "0.11.0";
  fluvio::codec::ErrorCode versions_error;
  bool answer_versions = true;
  bool paused = false;
  std::map<std::uint16_t, Handler> handlers;
  std::deque<SimRequest> seen;
  std::vector<std::shared_ptr<SimConnection>> conns;
  std::vector<std::shared_ptr<SimConnection::Impl>> impls;

  void handle(const std::shared_ptr<SimConnection>& conn, SimRequest req);
  asio::awaitable<void> accept_loop();
};

// One connection's socket and write queue. The queue, the callbacks and the flags have no lock:
// they are touched only from handlers of the io_context, which run one at a time, so other threads
// must post to reach them.
struct SimConnection::Impl : std::enable_shared_from_this<SimConnection::Impl> {
  explicit Impl(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer timer;  // wakes the reader while paused
  std::deque<std::vector<std::uint8_t>> out;
  std::vector<std::function<void()>> drained;
  bool writing = false;
  bool closed = false;
  int fd = -1;

  // Only one async_write may be under way, or the bytes of two frames could mix. While one is, new
  // bytes just join the queue and its completion picks them up.
  void write(std::vector<std::uint8_t> bytes) {
    if (closed) return;
    out.push_back(std::move(bytes));
    if (!writing) pump();
  }
  // Runs f once everything queued so far has been written.
  void when_drained(std::function<void()> f) {
    // Not writing means that nothing is queued, as write starts the pump at once, so f can run
    // now.
    if (!writing) return f();
    drained.push_back(std::move(f));
  }
  void pump() {
    if (out.empty() || closed) {
      writing = false;
      // The callbacks are moved out first, because one of them may queue more bytes or register
      // another callback.
      auto fs = std::move(drained);
      drained.clear();
      for (auto& f : fs) f();
      return;
    }
    writing = true;
    asio::async_write(sock, asio::buffer(out.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        // The buffer had to stay at the front until now, since async_write reads
                        // from it. After an error the rest is dropped, so the pump finds an empty
                        // queue and still runs the drained callbacks.
                        self->out.pop_front();
                        if (ec) self->out.clear();
                        self->pump();
                      });
  }
  void do_close() {
    closed = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    // Wakes a reader that sleeps while paused, so that it sees `closed` and ends.
    timer.cancel();
  }
};

void SimConnection::reply(std::int32_t correlation_id, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> payload;
  payload.reserve(body.size() + 4);
  put_i32(payload, correlation_id);
  payload.insert(payload.end(), body.begin(), body.end());
  send_frame(std::move(payload));
}

void SimConnection::reply_after(std::chrono::milliseconds delay, std::int32_t correlation_id,
                                std::vector<std::uint8_t> body) {
  // The timer is captured by its own handler, which keeps it alive until it fires. The reply is
  // made through a temporary SimConnection on the same Impl, so the original object need not
  // outlive the delay. Replies made meanwhile go out first.
  auto t = std::make_shared<asio::steady_timer>(impl_->sock.get_executor(), delay);
  t->async_wait([t, impl = impl_, idx = index_, correlation_id,
                 body = std::move(body)](boost::system::error_code) mutable {
    SimConnection(impl, idx).reply(correlation_id, std::move(body));
  });
}

void SimConnection::send_frame(std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 4);
  put_i32(frame, std::int32_t(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  write_raw(std::move(frame));
}

// Adds no count or correlation id, so malformed bytes can be sent too. The post makes it callable
// from any thread.
void SimConnection::write_raw(std::vector<std::uint8_t> bytes) {
  asio::post(impl_->sock.get_executor(),
             [impl = impl_, b = std::move(bytes)]() mutable { impl->write(std::move(b)); });
}

// Closes only the sending side, after what was queued has gone out; the peer can still send and
// the reader goes on.
void SimConnection::shutdown_send() {
  asio::post(impl_->sock.get_executor(), [impl = impl_] {
    impl->when_drained([impl] {
      boost::system::error_code ec;
      impl->sock.shutdown(tcp::socket::shutdown_send, ec);
    });
  });
}

void SimConnection::close() {
  asio::post(impl_->sock.get_executor(),
             [impl = impl_] { impl->when_drained([impl] { impl->do_close(); }); });
}

int SimConnection::fd() const { return impl_->fd; }

// Records the request and picks the answer under the lock, but replies and runs the handler after
// releasing it, because a handler may call ClusterSim methods that take `m`. Api key 18 is
// answered here and never reaches a handler, even when answers are switched off.
void ClusterSim::State::handle(const std::shared_ptr<SimConnection>& conn, SimRequest req) {
  Handler h;
  bool versions = false;
  std::vector<std::uint8_t> versions_body;
  {
    std::lock_guard l(m);
    // Copied, not moved, since the handler below needs the request as well.
    seen.push_back(req);
    if (req.api_key == 18) {
      versions = answer_versions;
      if (versions) {
        fluvio::codec::ApiVersionsResponse resp;
        resp.error_code = versions_error;
        resp.api_keys = table;
        resp.platform_version = fluvio::codec::PlatformVersion(*platform::SemVer::parse(platform));
        (void)fluvio::codec::encode(resp, versions_body, req.api_version);
      }
    } else if (auto it = handlers.find(req.api_key); it != handlers.end()) {
      h = it->second;
    }
  }
  cv.notify_all();
  if (versions) conn->reply(req.correlation_id, std::move(versions_body));
  if (h) h(conn, req);
}

namespace {

// Reads one connection until an error or end of stream. The pause is checked before buffered
// frames are handled, so bytes from a read already under way when the pause began stay in `buf`
// until it ends. Nothing more is read meanwhile, and the client's sends back up in TCP.
asio::awaitable<void> read_loop(std::shared_ptr<ClusterSim::State> st,
                                std::shared_ptr<SimConnection::Impl> impl,
                                std::shared_ptr<SimConnection> conn) {
  std::vector<std::uint8_t> buf;
  std::uint8_t chunk[65536];
  for (;;) {
    for (;;) {
      bool paused;
      {
        std::lock_guard l(st->m);
        paused = st->paused;
      }
      if (!paused || impl->closed) break;
      impl->timer.expires_after(std::chrono::milliseconds(5));
      co_await impl->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    while (buf.size() >= 4) {
      const std::int32_t n = get_i32(buf.data());
      // An incomplete frame waits for more bytes: a count of 15 needs 19 bytes in the buffer.
      if (n < 0 || buf.size() < std::size_t(n) + 4) break;
      std::vector<std::uint8_t> frame(buf.begin(), buf.begin() + n + 4);
      buf.erase(buf.begin(), buf.begin() + n + 4);
      // A frame too short for its header is dropped and not recorded.
      if (auto req = parse_request(std::move(frame))) {
        req->connection = conn->index();
        st->handle(conn, std::move(*req));
      }
    }
    auto [ec, got] = co_await impl->sock.async_read_some(asio::buffer(chunk),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buf.insert(buf.end(), chunk, chunk + got);
  }
}

}  // namespace

asio::awaitable<void> ClusterSim::State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Any other accept error concerns one connection, so the loop keeps listening.
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);  // replies go out as they are made
    auto impl = std::make_shared<SimConnection::Impl>(std::move(sock));
    impl->fd = impl->sock.native_handle();
    std::shared_ptr<SimConnection> conn;
    {
      std::lock_guard l(m);
      // The index is taken and the connection added under one lock, so a connection's index is its
      // position in `conns`.
      conn = std::make_shared<SimConnection>(impl, conns.size());
      conns.push_back(conn);
      impls.push_back(impl);
    }
    cv.notify_all();
    asio::co_spawn(ioc, read_loop(self, impl, conn), asio::detached);
  }
}

// Port 0 lets the system choose a free one. The socket already listens when the constructor
// returns, so a client can connect at once.
ClusterSim::ClusterSim() : state_(std::make_shared<State>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  asio::co_spawn(state_->ioc, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([st = state_] { st->ioc.run(); });
}

ClusterSim::~ClusterSim() {
  // Posted, because sockets may only be touched on the io thread. do_close does not wait for the
  // queue, so unsent replies are lost.
  asio::post(state_->ioc, [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    for (auto& impl : st->impls) impl->do_close();
  });
  // Give the closes a moment to run, then stop whatever is left.
  asio::post(state_->ioc, [st = state_] { st->ioc.stop(); });
  state_->thread.join();
  // The stopped context still holds the suspended coroutines, and they hold
  // the state that owns the context: let them see their closed sockets and
  // end, so that the cycle is broken.
  state_->ioc.restart();
  state_->ioc.run_for(std::chrono::seconds(2));
  std::lock_guard l(state_->m);
  state_->conns.clear();
  state_->impls.clear();
  state_->handlers.clear();
}

std::uint16_t ClusterSim::port() const { return state_->acceptor.local_endpoint().port(); }
std::string ClusterSim::address() const { return fmt::format("127.0.0.1:{}", port()); }

// Applies to version requests handled from now on. The platform version must parse as a SemVer,
// since handle dereferences the parsed value.
void ClusterSim::set_api_versions(std::vector<ApiVersionEntry> table, std::string platform_version,
                                  fluvio::codec::ErrorCode error_code) {
  std::lock_guard l(state_->m);
  state_->table = std::move(table);
  state_->platform = std::move(platform_version);
  state_->versions_error = error_code;
}

void ClusterSim::answer_versions(bool answer) {
  std::lock_guard l(state_->m);
  state_->answer_versions = answer;
}

// Replaces an earlier handler for the key. With an empty one, requests are recorded but get no
// answer.
void ClusterSim::on(std::uint16_t api_key, Handler handler) {
  std::lock_guard l(state_->m);
  state_->handlers[api_key] = std::move(handler);
}

void ClusterSim::pause_reading(bool paused) {
  std::lock_guard l(state_->m);
  state_->paused = paused;
}

// Takes the oldest request out of the queue, so each is returned once; nullopt if none comes in
// time.
std::optional<SimRequest> ClusterSim::next_request(std::chrono::milliseconds timeout) {
  std::unique_lock l(state_->m);
  if (!state_->cv.wait_for(l, timeout, [&] { return !state_->seen.empty(); })) return std::nullopt;
  SimRequest r = std::move(state_->seen.front());
  state_->seen.pop_front();
  return r;
}

// Closed connections stay in the list, so an index keeps its meaning for the simulator's whole
// life.
std::shared_ptr<SimConnection> ClusterSim::connection(std::size_t index,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock l(state_->m);
  if (!state_->cv.wait_for(l, timeout, [&] { return state_->conns.size() > index; }))
    return nullptr;
  return state_->conns[index];
}

std::size_t ClusterSim::connection_count() const {
  std::lock_guard l(state_->m);
  return state_->conns.size();
}

}  // namespace testing
