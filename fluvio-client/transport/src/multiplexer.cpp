#include "fluvio/transport/multiplexer.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "fluvio/transport/socket_wait.hpp"
#include "log_target.hpp"
#include "mux_detail.hpp"
#include "platform/log.hpp"
#include "platform/task_tracker.hpp"

namespace fluvio::transport {

using platform::IoError;
using platform::IoKind;
using platform::log::Fields;

namespace detail {

namespace {

Fields id_field(std::int32_t id) { return {{"correlation_id", std::to_string(id)}}; }

void clear_serial_slot(SerialWaiter& w) {
  {
    std::lock_guard l(w.m);
    w.slot.reset();
  }
  w.bell.ring();
}

}  // namespace

asio::awaitable<StreamQueue::Push> StreamQueue::push(Bytes body, std::optional<FetchCharge> charge,
                                                     const std::atomic<bool>& stop) {
  std::vector<platform::WaiterPtr> watchers;
  for (;;) {
    {
      std::lock_guard l(m_);
      if (closed_) co_return Push::Closed;
      if (q_.size() < cap_) {
        q_.push_back(Entry{std::move(body), std::move(charge)});
        watchers = take_watchers();
        break;
      }
    }
    if (stop) co_return Push::Stopped;
    auto [ec] = co_await room_.async_wait();
    if (ec || stop) co_return Push::Stopped;
  }
  items_.ring();
  platform::detail::WaiterList::fire_all(watchers);
  co_return Push::Ok;
}

void StreamQueue::push_marker() {
  std::vector<platform::WaiterPtr> watchers;
  {
    std::lock_guard l(m_);
    if (closed_) return;
    q_.push_back(Entry{});
    watchers = take_watchers();
  }
  items_.ring();
  platform::detail::WaiterList::fire_all(watchers);
}

void StreamQueue::close() {
  std::vector<platform::WaiterPtr> watchers;
  {
    std::lock_guard l(m_);
    closed_ = true;
    watchers = take_watchers();
  }
  items_.ring();
  room_.ring();
  platform::detail::WaiterList::fire_all(watchers);
}

void StreamQueue::close_and_drop() {
  std::deque<Entry> dropped;
  {
    std::lock_guard l(m_);
    dropped.swap(q_);
  }
  close();
}

bool StreamQueue::is_closed() const {
  std::lock_guard l(m_);
  return closed_;
}

StreamQueue::Pop StreamQueue::try_pop(std::optional<Bytes>& out,
                                      std::optional<FetchCharge>* charge) {
  std::optional<FetchCharge> unwanted;
  {
    std::lock_guard l(m_);
    if (q_.empty()) return closed_ ? Pop::End : Pop::Empty;
    out = std::move(q_.front().body);
    (charge ? *charge : unwanted) = std::move(q_.front().charge);
    q_.pop_front();
  }
  room_.ring();
  return Pop::Item;
}

bool StreamQueue::watch(const platform::WaiterPtr& w) {
  std::lock_guard l(m_);
  if (!q_.empty() || closed_) return true;
  watchers_.add(w);
  return false;
}

void StreamQueue::unwatch(const platform::WaiterPtr& w) {
  std::lock_guard l(m_);
  watchers_.remove(w);
}

asio::awaitable<std::optional<std::optional<Bytes>>> StreamQueue::pop(
    const platform::log::Span& span, std::optional<FetchCharge>* charge) {
  for (;;) {
    std::optional<Bytes> item;
    switch (try_pop(item, charge)) {
      case Pop::Item: co_return std::optional<std::optional<Bytes>>(std::move(item));
      case Pop::End: co_return std::nullopt;
      case Pop::Empty: break;
    }
    FLV_LOG(TRACE_S, span, kLog, "Waiting for async response");
    auto [ec] = co_await items_.async_wait();
    if (ec) throw boost::system::system_error(ec);
  }
}

MuxIo::MuxIo(FramedSocket fs)
    : strand(asio::make_strand(fs.sink.socket()->get_executor())),
      sock(fs.sink.socket()),
      stream(std::move(fs.stream)) {}

namespace {

// The multiplexers of one context. When the context shuts down (before its
// services are destroyed) every live one lets its Asio objects go; what
// the dispatcher and writer frames still hold goes with those frames,
// inside the shutdown.
class MuxRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit MuxRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<MuxShared>& s) {
    std::lock_guard l(m_);
    std::erase_if(live_, [](const auto& w) { return w.expired(); });
    live_.push_back(s);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<MuxShared>> live;
    {
      std::lock_guard l(m_);
      for (auto& w : live_)
        if (auto s = w.lock()) live.push_back(std::move(s));
      live_.clear();
    }
    for (auto& s : live) s->context_shutdown();
  }

  std::mutex m_;
  std::vector<std::weak_ptr<MuxShared>> live_;
};

}  // namespace

MuxShared::MuxShared(FramedSocket fs, MultiplexerOptions opts)
    : fd(fs.sink.fd()), options(opts), io(std::make_shared<MuxIo>(std::move(fs))) {}

std::shared_ptr<MuxIo> MuxShared::io_handle() const {
  platform::LockGuard l(io_m);
  return io;
}

void MuxShared::context_shutdown() {
  std::shared_ptr<MuxIo> gone;
  {
    platform::LockGuard l(io_m);
    gone = std::move(io);
  }
}

asio::awaitable<TResult<void>> MuxShared::write(std::vector<std::uint8_t> frame) {
  auto done = std::make_shared<WriteDone>();
  {
    platform::LockGuard l(wq_m);
    if (wq_closed) co_return platform::unexpected(TransportError::socket_closed());
    wq.push_back(WriteJob{std::move(frame), done});
  }
  wq_bell.ring();
  for (;;) {
    {
      std::lock_guard l(done->m);
      if (done->done) {
        if (done->error) co_return platform::unexpected(TransportError::io(*done->error));
        co_return TResult<void>{};
      }
    }
    auto [ec] = co_await done->bell.async_wait();
    if (ec) throw boost::system::system_error(ec);  // abandoned; the frame still goes out whole
  }
}

void MuxShared::close_write_queue() {
  {
    platform::LockGuard l(wq_m);
    wq_closed = true;
  }
  wq_bell.ring();
}

void MuxShared::close_all_locked() {
  for (auto& [id, w] : table) {
    if (auto* sw = std::get_if<std::shared_ptr<SerialWaiter>>(&w)) {
      clear_serial_slot(**sw);
    } else {
      std::get<std::shared_ptr<StreamQueue>>(w)->close();
    }
  }
}

namespace {

// Writes queued frames in order, several at a time when they pile up. After
// a failed write every later frame fails with the same error (whatever part
// of a frame went out, the framing on the wire is lost), and the socket is
// stale.
asio::awaitable<void> writer_loop(std::shared_ptr<MuxShared> s, std::shared_ptr<MuxIo> io) {
  std::vector<WriteJob> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    bool closed = false;
    {
      platform::LockGuard l(s->wq_m);
      batch.swap(s->wq);
      closed = s->wq_closed;
    }
    if (batch.empty()) {
      if (closed) break;
      co_await s->wq_bell.async_wait();
      continue;
    }
    if (!s->write_failed) {
      bufs.clear();
      std::size_t total = 0;
      for (const auto& j : batch) {
        bufs.emplace_back(j.frame.data(), j.frame.size());
        total += j.frame.size();
      }
      // One frame is written from its own buffer: a buffer sequence would be
      // copied into the operation.
      boost::system::error_code ec;
      std::size_t n = 0;
      if (batch.size() == 1) {
        std::tie(ec, n) =
            co_await asio::async_write(*io->sock, asio::buffer(batch[0].frame), nothrow);
      } else {
        std::tie(ec, n) = co_await asio::async_write(*io->sock, bufs, nothrow);
      }
      if (ec)
        s->write_failed = IoError::from_error_code(ec);
      else if (n != total)
        s->write_failed = IoError::custom(IoKind::WriteZero, "failed to write frame to transport");
      // No later request can go out on this connection. The read side may
      // not have noticed yet (the dispatcher can be held up by an unread
      // stream): stale now, so that the next user gets a fresh connection
      // rather than this error again.
      if (s->write_failed) s->stale.store(true);
    }
    for (auto& j : batch) j.done->complete(s->write_failed);
    {
      // Written frames give their buffers back for the next requests; a
      // rare large one is not kept.
      platform::LockGuard l(s->wq_m);
      for (auto& j : batch) {
        if (s->spare_frames.size() < MuxShared::kSpareFrames &&
            j.frame.capacity() <= MuxShared::kSpareFrameCapacity) {
          j.frame.clear();
          s->spare_frames.push_back(std::move(j.frame));
        }
      }
    }
    batch.clear();
  }
}

// Hands one response body to its waiter. A serial waiter or no waiter is
// dealt with here; for an open stream the queue is returned, and the
// caller pushes the body into it.
std::shared_ptr<StreamQueue> route(MuxShared& s, std::int32_t id, Bytes& body,
                                   const platform::log::Span& span) {
  std::shared_ptr<StreamQueue> q;
  {
    platform::LockGuard l(s.table_m);
    auto it = s.table.find(id);
    if (it == s.table.end()) {
      FLV_LOG(DEBUG_SF, span, kLog, id_field(id), "no socket receiver found, abandoning sending");
      return nullptr;
    }
    if (auto* sw = std::get_if<std::shared_ptr<SerialWaiter>>(&it->second)) {
      // Under the table lock, so that a reply handed over before the
      // exchange removed its entry replaces an earlier one, and a reply
      // after the removal finds no entry.
      FLV_LOG(TRACE_S, span, kLog, "found serial");
      {
        std::lock_guard sl((*sw)->m);
        (*sw)->slot = std::move(body);
      }
      (*sw)->bell.ring();
      FLV_LOG(TRACE_S, span, kLog, "found serial");
      return nullptr;
    }
    q = std::get<std::shared_ptr<StreamQueue>>(it->second);
  }
  FLV_LOG(TRACE_S, span, kLog, "found stream");
  if (q->is_closed()) {
    FLV_LOG(DEBUG_SF, span, kLog, id_field(id), "attempt to send data to closed socket");
    return nullptr;
  }
  return q;
}

// The table is not held while waiting for room: registrations, removals
// and time-outs go on. The dispatcher itself reads no further frame until
// the stream's consumer makes room, which is the back-pressure of a slow
// stream on its connection.
asio::awaitable<TResult<void>> push_to_stream(MuxShared& s, std::shared_ptr<StreamQueue> q,
                                              std::int32_t id, Bytes body,
                                              std::optional<FetchCharge> charge) {
  s.blocked_on = q;
  auto pushing = q->push(std::move(body), std::move(charge), s.terminated);
  auto r = co_await std::move(pushing);
  s.blocked_on.reset();
  if (r == StreamQueue::Push::Closed)
    co_return platform::unexpected(TransportError::io(IoError::custom(
        IoKind::BrokenPipe,
        fmt::format("problem sending to queue socket: {}, err: sending into a closed channel",
                    id))));
  co_return TResult<void>{};
}

// The read side ended or failed: every waiter learns of it, the socket is
// stale for good, and the entries stay.
void close_waiters(MuxShared& s, const platform::log::Span& span) {
  s.stale.store(true);
  {
    platform::LockGuard l(s.table_m);
    for (auto& [id, w] : s.table) {
      if (auto* sw = std::get_if<std::shared_ptr<SerialWaiter>>(&w)) {
        clear_serial_slot(**sw);
      } else {
        // Placed without waiting for room: it goes behind what is queued.
        std::get<std::shared_ptr<StreamQueue>>(w)->push_marker();
      }
    }
    s.ended = true;
    // Released while we were closing: nobody else will end the streams.
    if (s.terminated) s.close_all_locked();
  }
  FLV_LOG(INFO_S, span, kLog, "multiplexer closed");
}

void terminate_path(MuxShared& s, MuxIo& io, const platform::log::Span& span) {
  {
    platform::LockGuard l(s.table_m);
    s.close_all_locked();
    s.ended = true;
  }
  FLV_LOG(INFO_S, span, kLog, "multiplexer terminated");
  boost::system::error_code ec;
  io.sock->close(ec);
}

asio::awaitable<void> dispatcher_loop(std::shared_ptr<MuxShared> s, std::shared_ptr<MuxIo> io,
                                      platform::log::Span span) {
  io->stream.set_span(span);  // the frame decoder's trace lines
  for (;;) {
    if (s->terminated) co_return terminate_path(*s, *io, span);
    FLV_LOG(TRACE_S, span, kLog, "waiting");
    FrameItem item;
    if (auto ready = io->stream.poll_buffered()) {
      item = std::move(*ready);
    } else {
      // The terminate flag is looked at between reads too: a huge frame
      // still arriving must not keep a released multiplexer reading.
      item = co_await io->stream.next(&s->terminated);
      if (s->terminated) co_return terminate_path(*s, *io, span);
    }
    if (auto* e = std::get_if<IoError>(&item)) {
      FLV_LOG(WARN_S, span, kLog, "problem getting frame from stream: {}. terminating",
              e->display());
      co_return close_waiters(*s, span);
    }
    if (std::holds_alternative<FrameEnd>(item)) {
      FLV_LOG(INFO_S, span, kLog, "inner stream has terminated ");
      co_return close_waiters(*s, span);
    }
    Bytes frame = std::get<Bytes>(std::move(item));
    // With a read budget: what the frame was charged. It goes with the
    // frame into a stream's queue; any other frame gives it back as soon as
    // it is handed over or dropped, below.
    std::optional<FetchCharge> charge = io->stream.take_charge();
    if (frame.size() < 4) {
      FLV_LOG(ERROR_S, span, kLog, "error decoding response, {}", "can't read i32");
      continue;
    }
    const std::int32_t id = codec::load_be<std::int32_t>(frame.data());
    Bytes body = frame.slice(4, frame.size() - 4);
    frame = Bytes();  // the body alone keeps the read buffer
    FLV_LOG(DEBUG_SF, span, kLog,
            (Fields{{"correlation_id", std::to_string(id)},
                    {"len", std::to_string(body.size())},
                    {"remaining", std::to_string(body.size())}}),
            "received frame");
    auto send_span = span.child_lazy("send", platform::log::Level::Info, [&] {
      return Fields{{"correlation_id", std::to_string(id)}, {"msg", std::to_string(body.size())}};
    });
    if (auto q = route(*s, id, body, send_span)) {
      auto pushing = push_to_stream(*s, std::move(q), id, std::move(body), std::move(charge));
      auto r = co_await std::move(pushing);
      if (!r) FLV_LOG(ERROR_S, span, kLog, "error sending to socket, {}", r.error().display());
    }
  }
}

void log_escape(const char* task, std::exception_ptr e) {
  if (e) platform::log_escaped(e, kLog, fmt::format("{} ended by an exception", task));
}

// The wait of one exchange; nullopt when no timer can represent it.
std::optional<std::chrono::milliseconds> exchange_wait(const MultiplexerOptions& o) {
  if (o.socket_wait) return o.socket_wait;
  const std::uint64_t secs = socket_wait_time();
  // Far beyond any clock's range: wait without limit.
  if (secs > 1'000'000'000'000ull) return std::nullopt;
  return std::chrono::milliseconds(std::int64_t(secs) * 1000);
}

}  // namespace

}  // namespace detail

using detail::MuxShared;

platform::log::Fields detail::response_fields(std::size_t len, codec::ApiVersion version) {
  return {{"response_len", std::to_string(len)},
          {"remaining", std::to_string(len)},
          {"version", std::to_string(version)}};
}

MultiplexerSocket::MultiplexerSocket(std::shared_ptr<MuxShared> shared) : s_(std::move(shared)) {}

std::shared_ptr<MultiplexerSocket> MultiplexerSocket::create(FramedSocket socket,
                                                             MultiplexerOptions options,
                                                             const platform::log::Span& parent) {
  const int fd = socket.sink.fd();
  FLV_LOG(DEBUG_SF, parent, kLog, (Fields{{"socket", std::to_string(fd)}}), "spawning dispatcher");
  auto s = std::make_shared<MuxShared>(std::move(socket), options);
  auto span = parent.child_lazy("dispatcher_loop", platform::log::Level::Info, [&] {
    return Fields{{"self", fmt::format("MultiplexDisp({})", fd)}};
  });
  auto io = s->io_handle();
  if (options.read_budget) io->stream.set_budget(options.read_budget);
  asio::use_service<detail::MuxRegistry>(
      asio::query(io->strand, asio::execution::context_as<asio::execution_context&>))
      .add(s);
  asio::co_spawn(io->strand, detail::dispatcher_loop(s, io, std::move(span)),
                 [](std::exception_ptr e) { detail::log_escape("dispatcher", e); });
  asio::co_spawn(io->strand, detail::writer_loop(s, io),
                 [](std::exception_ptr e) { detail::log_escape("writer", e); });
  return std::make_shared<MultiplexerSocket>(std::move(s));
}

std::shared_ptr<MultiplexerSocket> new_multiplexer(FramedSocket socket, MultiplexerOptions options,
                                                   const platform::log::Span& parent) {
  return MultiplexerSocket::create(std::move(socket), options, parent);
}

MultiplexerSocket::~MultiplexerSocket() {
  auto s = s_;
  {
    platform::LockGuard l(s->table_m);
    s->terminated = true;
    // The dispatcher already ended on a close: the streams end here.
    if (s->ended) s->close_all_locked();
  }
  s->close_write_queue();
  // Wake the dispatcher wherever it waits; it sees `terminated` and ends.
  // Once the context has shut down nothing runs there any more, and there
  // is nothing to wake.
  platform::LockGuard l(s->io_m);
  if (!s->io) return;
  asio::post(s->io->strand, [s, io = s->io] {
    boost::system::error_code ec;
    // Only the dispatcher, on this strand, sets `ended`; the lock is for
    // the analysis, which knows no strands.
    bool ended;
    {
      platform::LockGuard l(s->table_m);
      ended = s->ended;
    }
    if (!ended) io->sock->cancel(ec);
    if (s->blocked_on) s->blocked_on->wake_pusher();
    io->stream.cancel_budget_wait();
  });
}

bool MultiplexerSocket::is_stale() const { return s_->stale.load(); }
void MultiplexerSocket::set_stale() { s_->stale.store(true); }
std::int32_t MultiplexerSocket::next_correlation_id() { return s_->next_id.fetch_add(1); }
void MultiplexerSocket::set_next_correlation_id(std::int32_t id) { s_->next_id.store(id); }
int MultiplexerSocket::fd() const { return s_->fd; }
std::string MultiplexerSocket::dispatcher_display() const {
  return fmt::format("MultiplexDisp({})", s_->fd);
}
std::string MultiplexerSocket::display() const {
  return fmt::format("MultiplexerSocket {}", s_->fd);
}
std::string MultiplexerSocket::sink_display() const { return fmt::format("fd({})", s_->fd); }

std::vector<std::uint8_t> MultiplexerSocket::take_frame_buffer() {
  {
    platform::LockGuard l(s_->wq_m);
    if (!s_->spare_frames.empty()) {
      auto buf = std::move(s_->spare_frames.back());
      s_->spare_frames.pop_back();
      return buf;
    }
  }
  std::vector<std::uint8_t> buf;
  buf.reserve(FrameStream::kInitialCapacity);
  return buf;
}

std::size_t MultiplexerSocket::waiter_count() const {
  platform::LockGuard l(s_->table_m);
  return s_->table.size();
}

namespace {

// Removes an exchange's own entry however the exchange ends.
class EntryGuard {
 public:
  EntryGuard(std::shared_ptr<MuxShared> s, std::int32_t id, const detail::SerialWaiter* w)
      : s_(std::move(s)), id_(id), w_(w) {}
  ~EntryGuard() { remove(); }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  void remove() {
    if (!s_) return;
    platform::LockGuard l(s_->table_m);
    auto it = s_->table.find(id_);
    if (it != s_->table.end()) {
      auto* sw = std::get_if<std::shared_ptr<detail::SerialWaiter>>(&it->second);
      if (sw && sw->get() == w_) s_->table.erase(it);
    }
    s_.reset();
  }

 private:
  std::shared_ptr<MuxShared> s_;
  std::int32_t id_;
  const detail::SerialWaiter* w_;
};

}  // namespace

asio::awaitable<TResult<Bytes>> MultiplexerSocket::exchange(std::uint16_t api_key, std::int32_t id,
                                                            std::vector<std::uint8_t> frame,
                                                            platform::log::Span span) {
  auto self = shared_from_this();  // the socket lives while the call runs
  auto s = s_;
  auto w = std::make_shared<detail::SerialWaiter>();
  FLV_LOG(TRACE_SF, span, kLog, detail::id_field(id), "senders trying lock");
  {
    platform::LockGuard l(s->table_m);
    s->table.insert_or_assign(id, w);
  }
  EntryGuard guard(s, id, w.get());
  FLV_LOG(DEBUG_SF, span, kLog,
          (Fields{{"api", std::to_string(api_key)}, {"correlation_id", std::to_string(id)}}),
          "sending request");
  auto writing = s->write(std::move(frame));
  if (auto wr = co_await std::move(writing); !wr)
    co_return platform::unexpected(std::move(wr).error());

  FLV_LOG(TRACE_SF, span, kLog, detail::id_field(id), "waiting");
  // The timer rings the waiter's own doorbell with timed_out; whichever of
  // the reply and the timer rings first decides.
  std::optional<asio::steady_timer> timer;
  const auto wait = detail::exchange_wait(s->options);
  const auto now = std::chrono::steady_clock::now();
  if (wait && *wait <= std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::time_point::max() - now)) {
    timer.emplace(co_await asio::this_coro::executor, *wait);
    timer->async_wait([w](boost::system::error_code ec) {
      if (!ec) w->bell.ring(asio::error::timed_out);
    });
  }
  auto [wait_ec] = co_await w->bell.async_wait();
  if (timer) timer->cancel();
  guard.remove();
  const bool timed_out = wait_ec == asio::error::timed_out;
  if (wait_ec && !timed_out) throw boost::system::system_error(wait_ec);  // abandoned

  if (timed_out) {
    FLV_LOG(TRACE_S, span, kLog, "serial socket for: {}  timeout happen, id: {}", api_key, id);
    s->stale.store(true);
    co_return platform::unexpected(TransportError::io(IoError::custom(
        IoKind::TimedOut,
        fmt::format("Timed out: {} secs waiting for response. API_KEY={}, CorrelationId={}",
                    wait->count() / 1000, api_key, id))));
  }
  FLV_LOG(TRACE_SF, span, kLog, detail::id_field(id), "msg event");
  std::optional<Bytes> reply;
  {
    std::lock_guard l(w->m);
    reply = std::move(w->slot);
    w->slot.reset();
  }
  if (!reply) {
    FLV_LOG(DEBUG_S, span, kLog,
            "serial socket: {}, id: {}, value is empty, something bad happened", api_key, id);
    co_return platform::unexpected(
        TransportError::io(IoError::custom(IoKind::UnexpectedEof, "connection is closed")));
  }
  FLV_LOG(DEBUG_SF, span, kLog,
          (Fields{{"correlation_id", std::to_string(id)}, {"len", std::to_string(reply->size())}}),
          "receive serial message");
  co_return std::move(*reply);
}

asio::awaitable<TResult<RawStream>> MultiplexerSocket::open_stream(std::uint16_t api_key,
                                                                   std::int32_t id,
                                                                   std::size_t queue_len,
                                                                   std::vector<std::uint8_t> frame,
                                                                   platform::log::Span span) {
  auto self = shared_from_this();
  auto s = s_;
  auto q = std::make_shared<detail::StreamQueue>(queue_len);
  {
    platform::LockGuard l(s->table_m);
    // Nothing would ever reach a stream registered after the dispatcher
    // ended, not even the close marker.
    if (s->ended) co_return platform::unexpected(TransportError::socket_closed());
    std::erase_if(s->table, [](const auto& entry) {
      auto* sq = std::get_if<std::shared_ptr<detail::StreamQueue>>(&entry.second);
      return sq && (*sq)->is_closed();
    });
    s->table.insert_or_assign(id, q);
  }
  FLV_LOG(TRACE_SF, span, kLog,
          (Fields{{"correlation_id", std::to_string(id)},
                  {"api", std::to_string(api_key)},
                  {"queue_len", std::to_string(queue_len)}}),
          "created new channel");
  RawStream stream(q, id);
  auto writing = s->write(std::move(frame));
  if (auto wr = co_await std::move(writing); !wr)
    co_return platform::unexpected(std::move(wr).error());  // the stream's release closes the queue
  FLV_LOG(TRACE_SF, span, kLog, detail::id_field(id), "request send");
  co_return std::move(stream);
}

RawStream::RawStream(std::shared_ptr<detail::StreamQueue> queue, std::int32_t correlation_id)
    : q_(std::move(queue)), id_(correlation_id) {}

RawStream& RawStream::operator=(RawStream&& other) noexcept {
  if (this != &other) {
    release();
    q_ = std::move(other.q_);
    id_ = other.id_;
    charge_ = other.take_charge();
    last_size_ = other.last_size_;
  }
  return *this;
}

RawStream::~RawStream() { release(); }

void RawStream::release() {
  charge_.reset();
  if (!q_) return;
  q_->close_and_drop();
  q_.reset();
  FLV_LOG(DEBUG, kLog, "multiplexer stream: {} closed", id_);
}

asio::awaitable<std::optional<std::optional<Bytes>>> RawStream::next(
    const platform::log::Span& span) {
  if (!q_) co_return std::nullopt;
  charge_.reset();
  auto popping = q_->pop(span, &charge_);
  auto item = co_await std::move(popping);
  if (item && *item) last_size_ = (*item)->size();
  co_return item;
}

StreamPoll RawStream::try_next() {
  using Kind = StreamPoll::Kind;
  if (!q_) return {Kind::End, {}};
  std::optional<Bytes> item;
  charge_.reset();
  switch (q_->try_pop(item, &charge_)) {
    case detail::StreamQueue::Pop::Item:
      if (!item) return {Kind::Closed, {}};
      last_size_ = item->size();
      return {Kind::Body, std::move(*item)};
    case detail::StreamQueue::Pop::End: return {Kind::End, {}};
    case detail::StreamQueue::Pop::Empty: break;
  }
  return {Kind::Empty, {}};
}

bool RawStream::watch(const platform::WaiterPtr& w) { return !q_ || q_->watch(w); }
void RawStream::unwatch(const platform::WaiterPtr& w) {
  if (q_) q_->unwatch(w);
}

}  // namespace fluvio::transport
