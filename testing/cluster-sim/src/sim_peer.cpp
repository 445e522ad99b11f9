#include "cluster_sim/sim_peer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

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
void put_str(std::vector<std::uint8_t>& b, const std::string& s) {
  put_i16(b, std::int16_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
std::int32_t get_i32(const std::uint8_t* p) { return fluvio::codec::load_be<std::int32_t>(p); }
std::int16_t get_i16(const std::uint8_t* p) { return std::int16_t((p[0] << 8) | p[1]); }

// The request header (api key, version, correlation id, client id); the
// client never decodes one, so its reading lives here.
std::optional<SimRequest> parse_request(std::vector<std::uint8_t> frame) {
  if (frame.size() < 4 + 10) return std::nullopt;
  const std::uint8_t* p = frame.data() + 4;
  SimRequest r;
  r.api_key = std::uint16_t(get_i16(p));
  r.api_version = get_i16(p + 2);
  r.correlation_id = get_i32(p + 4);
  const std::int16_t n = get_i16(p + 8);
  const std::size_t len = n > 0 ? std::size_t(n) : 0;
  if (frame.size() < 14 + len) return std::nullopt;
  r.client_id.assign(reinterpret_cast<const char*>(p + 10), len);
  r.body.assign(frame.begin() + 14 + std::ptrdiff_t(len), frame.end());
  r.frame = std::move(frame);
  return r;
}

// The APIs the client uses, at their widest.
std::vector<ApiVersionEntry> default_table() {
  using namespace fluvio::codec::api_key;
  return {{kProduce, 0, 25},
          {kApiVersions, 0, 2},
          {kFetchOffsets, 0, 23},
          {kStreamFetch, 0, 23},
          {kObjectApiWatch, 0, 18},
          {kUpdateOffsets, 0, 0},
          {kUpdateConsumerOffset, 0, 23}};
}

constexpr std::uint16_t kAnyKey = 0xFFFF;

}  // namespace

std::vector<std::uint8_t> request_frame(std::uint16_t api_key, std::int16_t api_version,
                                        std::int32_t correlation_id, const std::string& client_id,
                                        std::span<const std::uint8_t> body) {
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

// The io_context lives here, beside the state and not inside it: the
// suspended coroutines hold the state, and a state that owned the context
// holding them would be a cycle.
struct SimPeer::Runtime {
  asio::io_context ioc{1};
  // The thread runs while the peer exists, also while it has no listener
  // and no connection (between stop_listening and start_listening).
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
};

struct SimConnection::Impl : std::enable_shared_from_this<SimConnection::Impl> {
  explicit Impl(tcp::socket s)
      : sock(std::move(s)), fd(sock.native_handle()), timer(sock.get_executor()) {}
  tcp::socket sock;
  const int fd;              // the socket's, for writes from other threads
  asio::steady_timer timer;  // wakes the reader while paused
  // Shared, so that a frame sent again and again (a benchmark's) is not
  // copied for each send.
  using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

  // A reply is written on the thread that makes it (the handler's, or a
  // test's or console's that pushes a record) while nothing waits before
  // it: handing every frame to the peer's thread cost a thread wake-up per
  // frame. What the kernel does not take at once waits in `out`, and the
  // peer's thread writes it; until `out` is empty again every later frame
  // queues behind it, so frames go out in the order they were handed over.
  // `wm` also covers closing, so that no thread writes to a descriptor
  // that has been closed (and maybe reused) meanwhile.
  std::mutex wm;
  std::deque<Chunk> out;
  std::size_t front_sent = 0;  // bytes of out.front() already written
  bool writing = false;        // `out` is being written by the peer's thread
  std::vector<std::function<void()>> drained;
  std::atomic<std::size_t> queued{0};
  // Written under wm on the peer's thread, read by open_connections() too.
  std::atomic<bool> closed{false};
  std::atomic<bool> read_ended{false};

  // Sends what the socket takes of `bytes` from `done` on, without waiting;
  // false when the socket failed (what is written to it is then dropped, as
  // a failed write on the peer's thread drops the queue).
  bool send_some(const Chunk& bytes, std::size_t& done) {  // under wm
    while (done < bytes->size()) {
      const ssize_t n =
          ::send(fd, bytes->data() + done, bytes->size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += std::size_t(n);
      } else if (errno != EINTR) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
    }
    return true;
  }
  // Any thread.
  void write(Chunk bytes) {
    std::lock_guard l(wm);
    if (closed) return;
    if (writing) {
      queued += bytes->size();
      out.push_back(std::move(bytes));
      return;
    }
    std::size_t done = 0;
    if (!send_some(bytes, done) || done == bytes->size()) return;
    queued += bytes->size() - done;
    out.push_back(std::move(bytes));
    front_sent = done;
    writing = true;
    asio::post(sock.get_executor(), [self = shared_from_this()] { self->pump(); });
  }
  // Queues bytes in their place among the writes but sends nothing until
  // release() (a handler's, see dispatch); true if the caller is to call it.
  bool hold(Chunk bytes) {
    std::lock_guard l(wm);
    if (closed) return false;
    queued += bytes->size();
    out.push_back(std::move(bytes));
    if (writing) return false;  // the peer's thread writes them after what is before them
    writing = true;
    return true;
  }
  // Sends what hold() queued as far as the socket takes it, then leaves the
  // rest to pump() (peer's thread).
  void release() {
    {
      std::lock_guard l(wm);
      while (!closed && !out.empty()) {
        std::size_t done = front_sent;
        if (!send_some(out.front(), done)) {
          drop_queue();
          break;
        }
        queued -= done - front_sent;
        front_sent = done;
        if (done < out.front()->size()) break;
        out.pop_front();
        front_sent = 0;
      }
    }
    pump();  // the rest, or, with nothing left, the drained callbacks
  }
  // Runs f once everything queued so far has been written (peer's thread).
  void when_drained(std::function<void()> f) {
    {
      std::lock_guard l(wm);
      if (writing) {
        drained.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  // Writes out.front() on the peer's thread, then the rest.
  void pump() {
    std::unique_lock l(wm);
    if (out.empty() || closed) {
      writing = false;
      auto fs = std::move(drained);
      drained.clear();
      l.unlock();
      for (auto& f : fs) f();
      return;
    }
    Chunk front = out.front();
    const std::size_t from = front_sent;
    l.unlock();
    // Only this thread closes the socket, so it is still open here.
    asio::async_write(sock, asio::buffer(*front) + from,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        {
                          std::lock_guard l(self->wm);
                          if (!self->out.empty()) {
                            self->queued -= self->out.front()->size() - self->front_sent;
                            self->out.pop_front();
                            self->front_sent = 0;
                          }
                          if (ec) self->drop_queue();
                        }
                        self->pump();
                      });
  }
  void drop_queue() {  // under wm
    out.clear();
    front_sent = 0;
    queued = 0;
  }
  void do_close() {  // peer's thread
    std::lock_guard l(wm);
    if (closed) return;
    closed = true;
    drop_queue();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    timer.cancel();
  }
};

struct SimPeer::State : std::enable_shared_from_this<SimPeer::State> {
  explicit State(asio::io_context& ioc) : ex(ioc.get_executor()), acceptor(ioc) {}
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<ApiVersionEntry> table = default_table();
  std::string platform = "0.11.0";
  fluvio::codec::ErrorCode versions_error;
  bool answer_versions = true;
  bool paused = false;
  bool keep = true;
  std::map<std::uint16_t, Handler> handlers;
  std::map<std::uint16_t, bool> held_keys;
  std::deque<std::pair<std::shared_ptr<SimConnection>, SimRequest>> held;
  std::deque<SimRequest> seen;  // for next_request
  std::vector<SimRequest> log;
  std::vector<std::shared_ptr<SimConnection>> conns;
  std::vector<std::shared_ptr<SimConnection::Impl>> impls;

  void handle(const std::shared_ptr<SimConnection>& conn, SimRequest req);
  void dispatch(const std::shared_ptr<SimConnection>& conn, const SimRequest& req);
  asio::awaitable<void> accept_loop();
  bool listen();
};

std::vector<std::uint8_t> response_frame(std::int32_t correlation_id,
                                         std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame;
  frame.reserve(body.size() + 8);
  put_i32(frame, std::int32_t(body.size() + 4));
  put_i32(frame, correlation_id);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

void SimConnection::reply(std::int32_t correlation_id, std::vector<std::uint8_t> body) {
  write_raw(response_frame(correlation_id, body));
}

void SimConnection::reply_after(std::chrono::milliseconds delay, std::int32_t correlation_id,
                                std::vector<std::uint8_t> body) {
  auto impl = impl_.lock();
  if (!impl) return;
  auto t = std::make_shared<asio::steady_timer>(impl->sock.get_executor(), delay);
  t->async_wait([t, weak = impl_, idx = index_, fd = fd_, correlation_id,
                 body = std::move(body)](boost::system::error_code) mutable {
    SimConnection(weak, idx, fd).reply(correlation_id, std::move(body));
  });
}

void SimConnection::send_frame(std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 4);
  put_i32(frame, std::int32_t(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  write_raw(std::move(frame));
}

void SimConnection::write_raw(std::vector<std::uint8_t> bytes) {
  write_shared(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

namespace {

// The connections a running handler has written to, whose frames wait for
// it to return (see dispatch); null outside a handler.
thread_local std::vector<std::shared_ptr<SimConnection::Impl>>* handler_writes = nullptr;

void write_or_hold(const std::shared_ptr<SimConnection::Impl>& impl,
                   SimConnection::Impl::Chunk bytes) {
  if (!handler_writes) return impl->write(std::move(bytes));
  if (impl->hold(std::move(bytes))) handler_writes->push_back(impl);
}

}  // namespace

void SimConnection::write_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  if (auto impl = impl_.lock()) write_or_hold(impl, std::move(bytes));
}

void SimConnection::shutdown_send() {
  auto impl = impl_.lock();
  if (!impl) return;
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
  asio::post(impl->sock.get_executor(),
             [impl, f = std::move(f)]() mutable { impl->when_drained(std::move(f)); });
}

bool SimConnection::is_closed() const {
  auto impl = impl_.lock();
  return !impl || impl->closed;
}

void SimPeer::State::dispatch(const std::shared_ptr<SimConnection>& conn, const SimRequest& req) {
  Handler h;
  bool versions = false;
  std::vector<std::uint8_t> versions_body;
  {
    std::lock_guard l(m);
    if (req.api_key == fluvio::codec::api_key::kApiVersions) {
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
  // What a handler writes goes out as it returns: tests' handlers answer
  // while holding their own lock or state, which must be done with before
  // the client can see an answer (and end the test). The frames take their
  // place in their connection's queue as they are written, so that writes
  // from other threads meanwhile (a record appended while a fetch stream
  // opens) come after them. Sending them costs no trip through the
  // scheduler.
  std::vector<std::shared_ptr<SimConnection::Impl>> held;
  {
    struct Restore {
      decltype(handler_writes) outer;
      ~Restore() { handler_writes = outer; }
    } restore{std::exchange(handler_writes, &held)};
    if (versions) conn->reply(req.correlation_id, std::move(versions_body));
    if (h) h(conn, req);
  }
  for (auto& impl : held) impl->release();
}

void SimPeer::State::handle(const std::shared_ptr<SimConnection>& conn, SimRequest req) {
  bool hold_it = false;
  {
    std::lock_guard l(m);
    if (keep) {
      seen.push_back(req);
      log.push_back(req);
    }
    if (auto it = held_keys.find(req.api_key); it != held_keys.end() && it->second) {
      hold_it = true;
      held.emplace_back(conn, req);
    }
  }
  cv.notify_all();
  if (!hold_it) dispatch(conn, req);
}

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<SimPeer::State> st,
                                std::shared_ptr<SimConnection::Impl> impl,
                                std::shared_ptr<SimConnection> conn) {
  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> chunk(65536);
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
    std::size_t used = 0;
    while (buf.size() - used >= 4) {
      const std::int32_t n = get_i32(buf.data() + used);
      if (n < 0 || buf.size() - used < std::size_t(n) + 4) break;
      std::vector<std::uint8_t> frame(buf.begin() + std::ptrdiff_t(used),
                                      buf.begin() + std::ptrdiff_t(used) + n + 4);
      used += std::size_t(n) + 4;
      if (auto req = parse_request(std::move(frame))) {
        req->connection = conn->index();
        st->handle(conn, std::move(*req));
      }
    }
    buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(used));
    if (impl->closed) co_return;
    auto [ec, got] = co_await impl->sock.async_read_some(asio::buffer(chunk),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The client closed (or half-closed) its side; ours stays writable.
      impl->read_ended = true;
      co_return;
    }
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(got));
  }
}

}  // namespace

asio::awaitable<void> SimPeer::State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);  // replies go out as they are made
    auto impl = std::make_shared<SimConnection::Impl>(std::move(sock));
    const int fd = impl->sock.native_handle();
    std::shared_ptr<SimConnection> conn;
    {
      std::lock_guard l(m);
      conn = std::make_shared<SimConnection>(impl, conns.size(), fd);
      conns.push_back(conn);
      impls.push_back(impl);
    }
    cv.notify_all();
    asio::co_spawn(ex, read_loop(self, impl, conn), asio::detached);
  }
}

bool SimPeer::State::listen() {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return false;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ec);
    return false;
  }
  port = acceptor.local_endpoint().port();
  asio::co_spawn(ex, accept_loop(), asio::detached);
  return true;
}

SimPeer::SimPeer(std::uint16_t port) : rt_(std::make_unique<Runtime>()) {
  state_ = std::make_shared<State>(rt_->ioc);
  state_->port = port;
  if (!state_->listen()) {
    throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  rt_->thread = std::thread([rt = rt_.get()] { rt->ioc.run(); });
}

SimPeer::~SimPeer() {
  asio::post(rt_->ioc, [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    for (auto& impl : st->impls) impl->do_close();
  });
  asio::post(rt_->ioc, [rt = rt_.get()] { rt->ioc.stop(); });
  rt_->work.reset();
  rt_->thread.join();
  // Let the coroutines see their closed sockets and end; what still waits
  // after that (a delayed reply's timer) is destroyed with the context.
  rt_->ioc.restart();
  rt_->ioc.run_for(std::chrono::milliseconds(200));
  {
    std::lock_guard l(state_->m);
    state_->conns.clear();
    state_->impls.clear();
    state_->handlers.clear();
    state_->held.clear();
  }
  state_.reset();
  rt_.reset();
}

std::uint16_t SimPeer::port() const {
  std::lock_guard l(state_->m);
  return state_->port;
}
std::string SimPeer::address() const { return fmt::format("127.0.0.1:{}", port()); }

void SimPeer::set_api_versions(std::vector<ApiVersionEntry> table, std::string platform_version,
                               fluvio::codec::ErrorCode error_code) {
  std::lock_guard l(state_->m);
  state_->table = std::move(table);
  state_->platform = std::move(platform_version);
  state_->versions_error = error_code;
}

void SimPeer::answer_versions(bool answer) {
  std::lock_guard l(state_->m);
  state_->answer_versions = answer;
}

void SimPeer::on(std::uint16_t api_key, Handler handler) {
  std::lock_guard l(state_->m);
  state_->handlers[api_key] = std::move(handler);
}

void SimPeer::pause_reading(bool paused) {
  std::lock_guard l(state_->m);
  state_->paused = paused;
}

void SimPeer::hold(std::uint16_t api_key, bool held) {
  {
    std::lock_guard l(state_->m);
    state_->held_keys[api_key] = held;
  }
  if (!held) release_held();
}

void SimPeer::release_held() {
  // Dispatched on the peer's thread, like every other request.
  asio::post(rt_->ioc, [st = state_] {
    std::deque<std::pair<std::shared_ptr<SimConnection>, SimRequest>> all;
    {
      std::lock_guard l(st->m);
      all.swap(st->held);
    }
    for (auto& [conn, req] : all) st->dispatch(conn, req);
  });
}

std::size_t SimPeer::held_count() const {
  std::lock_guard l(state_->m);
  return state_->held.size();
}

std::optional<SimRequest> SimPeer::next_request(std::chrono::milliseconds timeout) {
  std::unique_lock l(state_->m);
  if (!state_->cv.wait_for(l, timeout, [&] { return !state_->seen.empty(); })) return std::nullopt;
  SimRequest r = std::move(state_->seen.front());
  state_->seen.pop_front();
  return r;
}

std::vector<SimRequest> SimPeer::requests(std::uint16_t for_key) const {
  std::lock_guard l(state_->m);
  std::vector<SimRequest> out;
  for (const auto& r : state_->log) {
    if (for_key == kAnyKey || r.api_key == for_key) out.push_back(r);
  }
  return out;
}

std::vector<SimRequest> SimPeer::requests_since(std::size_t from) const {
  std::lock_guard l(state_->m);
  if (from >= state_->log.size()) return {};
  return {state_->log.begin() + std::ptrdiff_t(from), state_->log.end()};
}

bool SimPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout,
                                std::uint16_t for_key) const {
  std::unique_lock l(state_->m);
  return state_->cv.wait_for(l, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : state_->log) {
      if (for_key == kAnyKey || r.api_key == for_key) ++c;
    }
    return c >= n;
  });
}

void SimPeer::keep_requests(bool keep) {
  std::lock_guard l(state_->m);
  state_->keep = keep;
  if (!keep) {
    state_->seen.clear();
    state_->log.clear();
  }
}

std::shared_ptr<SimConnection> SimPeer::connection(std::size_t index,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock l(state_->m);
  if (!state_->cv.wait_for(l, timeout, [&] { return state_->conns.size() > index; }))
    return nullptr;
  return state_->conns[index];
}

std::size_t SimPeer::connection_count() const {
  std::lock_guard l(state_->m);
  return state_->conns.size();
}

std::vector<std::shared_ptr<SimConnection>> SimPeer::open_connections() const {
  std::lock_guard l(state_->m);
  std::vector<std::shared_ptr<SimConnection>> out;
  for (std::size_t i = 0; i < state_->conns.size(); ++i) {
    if (!state_->impls[i]->closed && !state_->impls[i]->read_ended) out.push_back(state_->conns[i]);
  }
  return out;
}

void SimPeer::close_connections() {
  asio::post(rt_->ioc, [st = state_] {
    std::vector<std::shared_ptr<SimConnection::Impl>> all;
    {
      std::lock_guard l(st->m);
      all = st->impls;
    }
    for (auto& impl : all) impl->do_close();
  });
}

void SimPeer::write_raw_to_all(std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::vector<std::shared_ptr<SimConnection::Impl>> all;
  {
    std::lock_guard l(state_->m);
    all = state_->impls;
  }
  for (auto& impl : all) write_or_hold(impl, shared);
}

void SimPeer::post(std::function<void()> f) { asio::post(rt_->ioc, std::move(f)); }

void SimPeer::stop_listening() {
  std::promise<void> done;
  asio::post(rt_->ioc, [st = state_, &done] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

bool SimPeer::start_listening() {
  std::promise<bool> done;
  asio::post(rt_->ioc, [st = state_, &done] {
    std::lock_guard l(st->m);
    done.set_value(st->acceptor.is_open() || st->listen());
  });
  return done.get_future().get();
}

}  // namespace testing
