#include "fluvio/transport/multiplexer.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "fluvio/transport/socket_wait.hpp"
#include "log_target.hpp"
#include "mux_detail.hpp"
#include "platform/log.hpp"
#include "platform/strand.hpp"
#include "platform/task_tracker.hpp"

namespace fluvio::transport {

using platform::IoError;
using platform::IoKind;
using platform::log::Fields;

namespace detail {

namespace {

Fields id_field(std::int32_t id) { return {{"correlation_id", std::to_string(id)}}; }

}  // namespace

asio::awaitable<StreamQueue::Push> StreamQueue::push(Bytes body, std::optional<FetchCharge> charge,
                                                     const std::atomic<bool>& stop) {
  for (;;) {
    switch (try_push(body, charge)) {
      case StreamBuffer::Push::Ok: co_return Push::Ok;
      case StreamBuffer::Push::Closed: co_return Push::Closed;
      case StreamBuffer::Push::Full: break;
    }
    if (stop) co_return Push::Stopped;
    auto [ec] = co_await room_.async_wait();
    if (ec || stop) co_return Push::Stopped;
  }
}

void StreamQueue::items_changed() {
  std::vector<platform::WaiterPtr> watchers;
  {
    platform::LockGuard l(watch_m_);
    watchers = watchers_.take();
  }
  items_.ring();
  platform::detail::WaiterList::fire_all(watchers);
}

bool StreamQueue::watch(const platform::WaiterPtr& w) {
  // Registered before the look: an item that comes between the two fires
  // the waiter rather than being missed.
  {
    platform::LockGuard l(watch_m_);
    watchers_.add(w);
  }
  if (!ready()) return false;
  unwatch(w);
  return true;
}

void StreamQueue::unwatch(const platform::WaiterPtr& w) {
  platform::LockGuard l(watch_m_);
  watchers_.remove(w);
}

asio::awaitable<StreamItem> StreamQueue::pop(const platform::log::Span& span,
                                             std::optional<FetchCharge>* charge) {
  for (;;) {
    StreamItem item = try_pop(charge);
    if (item.kind != StreamItem::Kind::Empty) co_return item;
    FLV_LOG(TRACE_S, span, kLog, "Waiting for async response");
    auto [ec] = co_await items_.async_wait();
    if (ec) throw boost::system::system_error(ec);
  }
}

MuxIo::MuxIo(FramedSocket fs)
    : strand(platform::strand_of(fs.sink.socket()->get_executor())),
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

asio::awaitable<TResult<void>> MuxShared::write(std::vector<std::uint8_t> frame,
                                                std::shared_ptr<WriteDone> done) {
  if (!done) done = std::make_shared<WriteDone>();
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
      if (s->write_failed) s->core.set_stale();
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

// Hands one response body to its waiter. For an open stream the queue is
// returned, and the caller pushes the body into it.
std::shared_ptr<StreamQueue> route(MuxShared& s, std::int32_t id, Bytes& body,
                                   const platform::log::Span& span) {
  Routed r = s.core.route(id, body);
  switch (r.kind) {
    case Routed::Kind::NoEntry:
      FLV_LOG(DEBUG_SF, span, kLog, id_field(id), "no socket receiver found, abandoning sending");
      return nullptr;
    case Routed::Kind::Serial:
      FLV_LOG(TRACE_S, span, kLog, "found serial");
      FLV_LOG(TRACE_S, span, kLog, "found serial");
      return nullptr;
    case Routed::Kind::ClosedStream:
      FLV_LOG(TRACE_S, span, kLog, "found stream");
      FLV_LOG(DEBUG_SF, span, kLog, id_field(id), "attempt to send data to closed socket");
      return nullptr;
    case Routed::Kind::Stream: break;
  }
  FLV_LOG(TRACE_S, span, kLog, "found stream");
  // Only StreamQueues are registered here.
  return std::static_pointer_cast<StreamQueue>(std::move(r.stream));
}

// The table is not held while waiting for room: registrations, removals
// and time-outs go on. The dispatcher itself reads no further frame until
// the stream's consumer makes room, which is the back-pressure of a slow
// stream on its connection.
asio::awaitable<TResult<void>> push_to_stream(MuxShared& s, std::shared_ptr<StreamQueue> q,
                                              std::int32_t id, Bytes body,
                                              std::optional<FetchCharge> charge) {
  s.blocked_on = q;
  auto pushing = q->push(std::move(body), std::move(charge), s.core.terminated_flag());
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
  s.core.closed();
  FLV_LOG(INFO_S, span, kLog, "multiplexer closed");
}

void terminate_path(MuxShared& s, MuxIo& io, const platform::log::Span& span) {
  s.core.dispatcher_terminated();
  FLV_LOG(INFO_S, span, kLog, "multiplexer terminated");
  boost::system::error_code ec;
  io.sock->close(ec);
}

asio::awaitable<void> dispatcher_loop(std::shared_ptr<MuxShared> s, std::shared_ptr<MuxIo> io,
                                      platform::log::Span span) {
  io->stream.set_span(span);  // the frame decoder's trace lines
  for (;;) {
    if (s->core.is_terminated()) co_return terminate_path(*s, *io, span);
    FLV_LOG(TRACE_S, span, kLog, "waiting");
    FrameItem item;
    if (auto ready = io->stream.poll_buffered()) {
      item = std::move(*ready);
    } else {
      // The terminate flag is looked at between reads too: a huge frame
      // still arriving must not keep a released multiplexer reading.
      item = co_await io->stream.next(&s->core.terminated_flag());
      if (s->core.is_terminated()) co_return terminate_path(*s, *io, span);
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
    auto incoming = split_frame(frame);
    frame = Bytes();  // the body alone keeps the read buffer
    if (!incoming) {
      FLV_LOG(ERROR_S, span, kLog, "error decoding response, {}", "can't read i32");
      continue;
    }
    const std::int32_t id = incoming->correlation_id;
    Bytes body = std::move(incoming->body);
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
  // When the dispatcher has already ended on a close, the streams end here.
  s->core.released();
  s->close_write_queue();
  // Wake the dispatcher wherever it waits; it sees the release and ends.
  // Once the context has shut down nothing runs there any more, and there
  // is nothing to wake.
  platform::LockGuard l(s->io_m);
  if (!s->io) return;
  asio::post(s->io->strand, [s, io = s->io] {
    boost::system::error_code ec;
    // Only the dispatcher, on this strand, ends; once it has, the socket
    // is no longer read.
    if (!s->core.has_ended()) io->sock->cancel(ec);
    if (s->blocked_on) s->blocked_on->wake_pusher();
    io->stream.cancel_budget_wait();
  });
}

bool MultiplexerSocket::is_stale() const { return s_->core.is_stale(); }
void MultiplexerSocket::set_stale() { s_->core.set_stale(); }
std::int32_t MultiplexerSocket::next_correlation_id() { return s_->core.next_correlation_id(); }
void MultiplexerSocket::set_next_correlation_id(std::int32_t id) {
  s_->core.set_next_correlation_id(id);
}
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

std::size_t MultiplexerSocket::waiter_count() const { return s_->core.waiter_count(); }

namespace {

// Takes an exchange's own entry out of the table however the exchange
// ends without finishing (a failed write, an abandoned wait).
class EntryGuard {
 public:
  EntryGuard(MuxShared& s, std::int32_t id, detail::SerialWaiter& w) : s_(&s), id_(id), w_(w) {}
  ~EntryGuard() {
    if (s_) s_->core.abandon(id_, w_);
  }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  detail::SerialOutcome finish() { return std::exchange(s_, nullptr)->core.finish(id_, w_); }

 private:
  MuxShared* s_;
  std::int32_t id_;
  detail::SerialWaiter& w_;
};

}  // namespace

asio::awaitable<TResult<Bytes>> MultiplexerSocket::exchange(std::uint16_t api_key, std::int32_t id,
                                                            std::vector<std::uint8_t> frame,
                                                            platform::log::Span span) {
  auto self = shared_from_this();  // the socket lives while the call runs
  auto s = s_;
  // Shared with the timer's handler, which may run after the exchange.
  auto w = std::make_shared<detail::SerialCall>();
  FLV_LOG(TRACE_SF, span, kLog, detail::id_field(id), "senders trying lock");
  s->core.register_serial(id, *w);
  EntryGuard guard(*s, id, *w);
  FLV_LOG(DEBUG_SF, span, kLog,
          (Fields{{"api", std::to_string(api_key)}, {"correlation_id", std::to_string(id)}}),
          "sending request");
  auto writing = s->write(std::move(frame), std::shared_ptr<detail::WriteDone>(w, &w->write_done));
  if (auto wr = co_await std::move(writing); !wr)
    co_return platform::unexpected(std::move(wr).error());
  s->core.written(*w);

  FLV_LOG(TRACE_SF, span, kLog, detail::id_field(id), "waiting");
  // The timer ends the request as timed out unless its reply or the
  // connection's end came first; the core keeps the first ending.
  std::optional<asio::steady_timer> timer;
  const auto wait = detail::exchange_wait(s->options);
  const auto now = std::chrono::steady_clock::now();
  if (wait && *wait <= std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::time_point::max() - now)) {
    timer.emplace(co_await asio::this_coro::executor, *wait);
    timer->async_wait([s, w](boost::system::error_code ec) {
      if (!ec) s->core.time_out(*w);
    });
  }
  s->core.waiting(*w);
  auto [wait_ec] = co_await w->bell.async_wait();
  if (timer) timer->cancel();
  if (wait_ec) throw boost::system::system_error(wait_ec);  // abandoned
  const detail::SerialOutcome out = guard.finish();

  if (out.kind == detail::SerialOutcome::Kind::TimedOut) {
    FLV_LOG(TRACE_S, span, kLog, "serial socket for: {}  timeout happen, id: {}", api_key, id);
    co_return platform::unexpected(TransportError::io(IoError::custom(
        IoKind::TimedOut,
        fmt::format("Timed out: {} secs waiting for response. API_KEY={}, CorrelationId={}",
                    wait->count() / 1000, api_key, id))));
  }
  FLV_LOG(TRACE_SF, span, kLog, detail::id_field(id), "msg event");
  if (out.kind == detail::SerialOutcome::Kind::Closed) {
    FLV_LOG(DEBUG_S, span, kLog,
            "serial socket: {}, id: {}, value is empty, something bad happened", api_key, id);
    co_return platform::unexpected(
        TransportError::io(IoError::custom(IoKind::UnexpectedEof, "connection is closed")));
  }
  FLV_LOG(
      DEBUG_SF, span, kLog,
      (Fields{{"correlation_id", std::to_string(id)}, {"len", std::to_string(out.body.size())}}),
      "receive serial message");
  co_return out.body;
}

asio::awaitable<TResult<RawStream>> MultiplexerSocket::open_stream(std::uint16_t api_key,
                                                                   std::int32_t id,
                                                                   std::size_t queue_len,
                                                                   std::vector<std::uint8_t> frame,
                                                                   platform::log::Span span) {
  auto self = shared_from_this();
  auto s = s_;
  auto q = std::make_shared<detail::StreamQueue>(queue_len);
  if (!s->core.register_stream(id, q))
    co_return platform::unexpected(TransportError::socket_closed());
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

asio::awaitable<StreamItem> RawStream::next(const platform::log::Span& span) {
  if (!q_) co_return StreamItem::end();
  charge_.reset();
  auto popping = q_->pop(span, &charge_);
  auto item = co_await std::move(popping);
  if (item.kind == StreamItem::Kind::Body) last_size_ = item.body.size();
  co_return item;
}

StreamItem RawStream::try_next() {
  if (!q_) return StreamItem::end();
  charge_.reset();
  StreamItem item = q_->try_pop(&charge_);
  if (item.kind == StreamItem::Kind::Body) last_size_ = item.body.size();
  return item;
}

bool RawStream::watch(const platform::WaiterPtr& w) { return !q_ || q_->watch(w); }
void RawStream::unwatch(const platform::WaiterPtr& w) {
  if (q_) q_->unwatch(w);
}

}  // namespace fluvio::transport
