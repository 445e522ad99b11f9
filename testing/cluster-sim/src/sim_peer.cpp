// A simulated peer: its listener, the loop that reads each connection's
// requests, the log and the holds, and the dispatch of every request to the
// version answer or to its handler, on the peer's own thread.
#include "cluster_sim/sim_peer.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include "sim_connection.hpp"

namespace testbed {

namespace {

// The request header (api key, version, correlation id, client id); the
// client never decodes one, so its reading lives here.
std::optional<SimRequest> parse_request(std::vector<std::uint8_t> frame) {
  if (frame.size() < 4 + 10) return std::nullopt;
  fluvio::codec::Reader in(std::span<const std::uint8_t>(frame).subspan(4));
  SimRequest r;
  r.api_key = in.get_be<std::uint16_t>();
  r.api_version = std::int16_t(in.get_be<std::uint16_t>());
  r.correlation_id = std::int32_t(in.get_be<std::uint32_t>());
  const auto n = std::int16_t(in.get_be<std::uint16_t>());
  const std::size_t len = n > 0 ? std::size_t(n) : 0;
  if (in.remaining() < len) return std::nullopt;
  const auto id = in.take(len);
  r.client_id.assign(reinterpret_cast<const char*>(id.data()), id.size());
  r.body.assign(in.cursor(), in.cursor() + in.remaining());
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

// What the peer's thread and the callers of SimPeer share. The acceptor is
// the peer's thread's alone; everything else below `m` is guarded by it.
// No handler runs with `m` held.
struct SimPeer::State : std::enable_shared_from_this<SimPeer::State> {
  explicit State(asio::io_context& ioc) : ex(ioc.get_executor()), acceptor(ioc) {}
  asio::any_io_executor ex;
  tcp::acceptor acceptor;  // peer's thread

  mutable platform::Mutex m;
  mutable std::condition_variable cv;
  std::uint16_t port BRISK_GUARDED_BY(m) = 0;
  std::vector<ApiVersionEntry> table BRISK_GUARDED_BY(m) = default_table();
  std::string platform BRISK_GUARDED_BY(m) = "0.11.0";
  fluvio::codec::ErrorCode versions_error BRISK_GUARDED_BY(m);
  bool answer_versions BRISK_GUARDED_BY(m) = true;
  bool paused BRISK_GUARDED_BY(m) = false;
  bool keep BRISK_GUARDED_BY(m) = true;
  std::map<std::uint16_t, Handler> handlers BRISK_GUARDED_BY(m);
  std::map<std::uint16_t, bool> held_keys BRISK_GUARDED_BY(m);
  std::deque<std::pair<std::shared_ptr<SimConnection>, SimRequest>> held BRISK_GUARDED_BY(m);
  std::deque<SimRequest> seen BRISK_GUARDED_BY(m);  // for next_request
  std::vector<SimRequest> log BRISK_GUARDED_BY(m);
  std::vector<std::shared_ptr<SimConnection>> conns BRISK_GUARDED_BY(m);
  std::vector<std::shared_ptr<SimConnection::Impl>> impls BRISK_GUARDED_BY(m);

  // On the peer's thread; listen_locked() also in the constructor, before
  // that thread starts.
  void handle(const std::shared_ptr<SimConnection>& conn, const SimRequest& req) BRISK_EXCLUDES(m);
  void dispatch(const std::shared_ptr<SimConnection>& conn, const SimRequest& req)
      BRISK_EXCLUDES(m);
  asio::awaitable<void> accept_loop();
  // Opens the acceptor on `port` (0: any free port, which `port` then holds).
  bool listen_locked() BRISK_REQUIRES(m);
};

namespace {

// The connections a running handler has written to, whose frames wait for
// it to return (see dispatch); null outside a handler.
thread_local std::vector<std::shared_ptr<SimConnection::Impl>>* handler_writes = nullptr;

}  // namespace

void detail::write_or_hold(const std::shared_ptr<SimConnection::Impl>& impl,
                           std::span<const SimConnection::Impl::Chunk> pieces) {
  if (!handler_writes) return impl->write(pieces);
  if (impl->hold(pieces)) handler_writes->push_back(impl);
}

void SimPeer::State::dispatch(const std::shared_ptr<SimConnection>& conn, const SimRequest& req) {
  Handler h;
  bool versions = false;
  std::vector<std::uint8_t> versions_body;
  {
    platform::LockGuard l(m);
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

void SimPeer::State::handle(const std::shared_ptr<SimConnection>& conn, const SimRequest& req) {
  bool hold_it = false;
  {
    platform::LockGuard l(m);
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
        platform::LockGuard l(st->m);
        paused = st->paused;
      }
      if (!paused || impl->closed) break;
      impl->timer.expires_after(std::chrono::milliseconds(5));
      co_await impl->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::size_t used = 0;
    while (buf.size() - used >= 4) {
      const std::int32_t n = fluvio::codec::load_be<std::int32_t>(buf.data() + used);
      if (n < 0 || buf.size() - used < std::size_t(n) + 4) break;
      std::vector<std::uint8_t> frame(buf.begin() + std::ptrdiff_t(used),
                                      buf.begin() + std::ptrdiff_t(used) + n + 4);
      used += std::size_t(n) + 4;
      if (auto req = parse_request(std::move(frame))) {
        req->connection = conn->index();
        st->handle(conn, *req);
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
      platform::LockGuard l(m);
      conn = std::make_shared<SimConnection>(impl, conns.size(), fd);
      conns.push_back(conn);
      impls.push_back(impl);
    }
    cv.notify_all();
    asio::co_spawn(ex, read_loop(self, impl, conn), asio::detached);
  }
}

bool SimPeer::State::listen_locked() {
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
  bool listening = false;
  {
    platform::LockGuard l(state_->m);
    state_->port = port;
    listening = state_->listen_locked();
  }
  if (!listening) {
    throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  rt_->thread = std::thread([rt = rt_.get()] { rt->ioc.run(); });
}

// What can throw here (an allocation, joining the thread) is fatal to the
// test program, and ends it as an escaping exception does.
SimPeer::~SimPeer() {  // NOLINT(bugprone-exception-escape)
  asio::post(rt_->ioc, [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    std::vector<std::shared_ptr<SimConnection::Impl>> all;
    {
      platform::LockGuard l(st->m);
      all = st->impls;
    }
    for (auto& impl : all) impl->do_close();
  });
  asio::post(rt_->ioc, [rt = rt_.get()] { rt->ioc.stop(); });
  rt_->work.reset();
  rt_->thread.join();
  // Let the coroutines see their closed sockets and end; what still waits
  // after that (a delayed reply's timer) is destroyed with the context.
  rt_->ioc.restart();
  rt_->ioc.run_for(std::chrono::milliseconds(200));
  {
    platform::LockGuard l(state_->m);
    state_->conns.clear();
    state_->impls.clear();
    state_->handlers.clear();
    state_->held.clear();
  }
  state_.reset();
  rt_.reset();
}

std::uint16_t SimPeer::port() const {
  platform::LockGuard l(state_->m);
  return state_->port;
}
std::string SimPeer::address() const { return fmt::format("127.0.0.1:{}", port()); }

void SimPeer::set_api_versions(std::vector<ApiVersionEntry> table, std::string platform_version,
                               fluvio::codec::ErrorCode error_code) {
  platform::LockGuard l(state_->m);
  state_->table = std::move(table);
  state_->platform = std::move(platform_version);
  state_->versions_error = std::move(error_code);
}

void SimPeer::answer_versions(bool answer) {
  platform::LockGuard l(state_->m);
  state_->answer_versions = answer;
}

void SimPeer::on(std::uint16_t api_key, Handler handler) {
  platform::LockGuard l(state_->m);
  state_->handlers[api_key] = std::move(handler);
}

void SimPeer::pause_reading(bool paused) {
  platform::LockGuard l(state_->m);
  state_->paused = paused;
}

void SimPeer::hold(std::uint16_t api_key, bool held) {
  {
    platform::LockGuard l(state_->m);
    state_->held_keys[api_key] = held;
  }
  if (!held) release_held();
}

void SimPeer::release_held() {
  // Dispatched on the peer's thread, like every other request.
  asio::post(rt_->ioc, [st = state_] {
    std::deque<std::pair<std::shared_ptr<SimConnection>, SimRequest>> all;
    {
      platform::LockGuard l(st->m);
      all.swap(st->held);
    }
    for (auto& [conn, req] : all) st->dispatch(conn, req);
  });
}

std::size_t SimPeer::held_count() const {
  platform::LockGuard l(state_->m);
  return state_->held.size();
}

std::optional<SimRequest> SimPeer::next_request(std::chrono::milliseconds timeout) {
  platform::UniqueLock l(state_->m);
  if (!state_->cv.wait_for(l.native(), timeout, [&] {
        state_->m.assert_held();
        return !state_->seen.empty();
      }))
    return std::nullopt;
  SimRequest r = std::move(state_->seen.front());
  state_->seen.pop_front();
  return r;
}

std::vector<SimRequest> SimPeer::requests(std::uint16_t for_key) const {
  platform::LockGuard l(state_->m);
  std::vector<SimRequest> out;
  for (const auto& r : state_->log) {
    if (for_key == kAnyKey || r.api_key == for_key) out.push_back(r);
  }
  return out;
}

std::vector<SimRequest> SimPeer::requests_since(std::size_t from) const {
  platform::LockGuard l(state_->m);
  if (from >= state_->log.size()) return {};
  return {state_->log.begin() + std::ptrdiff_t(from), state_->log.end()};
}

bool SimPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout,
                                std::uint16_t for_key) const {
  platform::UniqueLock l(state_->m);
  return state_->cv.wait_for(l.native(), timeout, [&] {
    state_->m.assert_held();
    std::size_t c = 0;
    for (const auto& r : state_->log) {
      if (for_key == kAnyKey || r.api_key == for_key) ++c;
    }
    return c >= n;
  });
}

void SimPeer::keep_requests(bool keep) {
  platform::LockGuard l(state_->m);
  state_->keep = keep;
  if (!keep) {
    state_->seen.clear();
    state_->log.clear();
  }
}

std::shared_ptr<SimConnection> SimPeer::connection(std::size_t index,
                                                   std::chrono::milliseconds timeout) {
  platform::UniqueLock l(state_->m);
  if (!state_->cv.wait_for(l.native(), timeout, [&] {
        state_->m.assert_held();
        return state_->conns.size() > index;
      }))
    return nullptr;
  return state_->conns[index];
}

std::size_t SimPeer::connection_count() const {
  platform::LockGuard l(state_->m);
  return state_->conns.size();
}

std::vector<std::shared_ptr<SimConnection>> SimPeer::open_connections() const {
  platform::LockGuard l(state_->m);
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
      platform::LockGuard l(st->m);
      all = st->impls;
    }
    for (auto& impl : all) impl->do_close();
  });
}

void SimPeer::write_raw_to_all(std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::vector<std::shared_ptr<SimConnection::Impl>> all;
  {
    platform::LockGuard l(state_->m);
    all = state_->impls;
  }
  for (auto& impl : all) detail::write_or_hold(impl, {&shared, 1});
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
    platform::LockGuard l(st->m);
    done.set_value(st->acceptor.is_open() || st->listen_locked());
  });
  return done.get_future().get();
}

}  // namespace testbed
