#include "fluvio/transport/multiplexer.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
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
    BRISK_TRACE_S(span, kLog, "Waiting for async response");
    auto [ec] = co_await items_.async_wait();
    if (ec) throw boost::system::system_error(ec);
  }
}

void CallShot::delivered() {
  if (owner_.routing)
    owner_.reply_wake = waiter;
  else
    waiter->fire();
}

MuxIo::MuxIo(FramedSocket fs)
    : strand(platform::strand_of(fs.sink.socket()->get_executor())),
      sock(fs.sink.socket()),
      stream(std::move(fs.stream)),
      timer(strand) {
  // The writer first tries each frame straight away and waits for the
  // socket only when it cannot take the frame whole (see write_pass).
  boost::system::error_code ec;
  sock->non_blocking(true, ec);
}

namespace {

void write_pass(const std::shared_ptr<MuxShared>& s, const std::shared_ptr<MuxIo>& io);

// The multiplexers of one context. When the context shuts down (before its
// services are destroyed) every live one lets its Asio objects go; what
// the dispatcher's frame and a pending write still hold goes with them,
// inside the shutdown.
class MuxRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit MuxRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<MuxShared>& s) BRISK_EXCLUDES(m_) {
    platform::LockGuard l(m_);
    std::erase_if(live_, [](const auto& w) { return w.expired(); });
    live_.push_back(s);
  }

 private:
  void shutdown() override BRISK_EXCLUDES(m_) {
    std::vector<std::shared_ptr<MuxShared>> live;
    {
      platform::LockGuard l(m_);
      for (auto& w : live_)
        if (auto s = w.lock()) live.push_back(std::move(s));
      live_.clear();
    }
    for (auto& s : live) s->context_shutdown();
  }

  platform::Mutex m_;
  std::vector<std::weak_ptr<MuxShared>> live_ BRISK_GUARDED_BY(m_);
};

}  // namespace

MuxShared::MuxShared(FramedSocket fs, MultiplexerOptions opts)
    : fd(fs.sink.fd()), options(std::move(opts)), io(std::make_shared<MuxIo>(std::move(fs))) {}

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

bool MuxShared::queue_write(WriteJob job) {
  bool start = false;
  {
    platform::LockGuard l(wq_m);
    if (wq_closed) return false;
    wq.push_back(std::move(job));
    start = !std::exchange(writing, true);
  }
  if (!start) return true;  // the pass running or scheduled takes it
  // Dispatched: run here when this thread may run the strand, otherwise
  // queued on it. Once the context has shut down nothing writes any more.
  if (auto handle = io_handle())
    asio::dispatch(handle->strand, [s = shared_from_this(), handle] { write_pass(s, handle); });
  return true;
}

namespace {

// Gives up an entry whose caller stopped waiting: its wait was cancelled,
// or its task was destroyed with the context.
class AbandonGuard {
 public:
  AbandonGuard(MuxShared& s, std::int32_t id, std::shared_ptr<CallShot> shot)
      : s_(s), id_(id), shot_(std::move(shot)) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (!shot_ || shot_->ready()) return;
    // Not yet handed to the core: the writer drops it (the frame still goes
    // out whole). Already there: the strand takes it out.
    s_.core.give_up(*shot_);
    try {
      auto io = s_.io_handle();
      if (!io) return;  // nothing runs on the strand any more
      asio::post(io->strand, [s = s_.shared_from_this(), id = id_, shot = std::move(shot_)] {
        s->core.abandon(id, *shot);
      });
    } catch (...) {
      // Only an allocation or a lock can fail here. The entry, no longer
      // counted, then goes at its ending.
      platform::log_escaped(std::current_exception(), kLog, "abandoning an exchange failed");
    }
  }
  void dismiss() { shot_.reset(); }

 private:
  MuxShared& s_;
  std::int32_t id_;
  std::shared_ptr<CallShot> shot_;
};

}  // namespace

asio::awaitable<Outcome> MuxShared::outcome(std::int32_t id, std::shared_ptr<CallShot> shot) {
  AbandonGuard guard(*this, id, shot);
  if (!shot->ready()) {
    auto [ec] = co_await shot->waiter->async_wait(nothrow);
    if (ec) throw boost::system::system_error(ec);  // abandoned; the frame still goes out whole
  }
  guard.dismiss();
  co_return shot->take();
}

void MuxShared::close_write_queue() {
  platform::LockGuard l(wq_m);
  wq_closed = true;
}

namespace {

void log_escape(const char* task, const std::exception_ptr& e) {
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

// On the strand: the connection's timer runs until the core's soonest
// deadline unless it already runs out sooner. When it runs out, the
// exchanges whose time is up time out and it is armed for the next. It holds
// the connection weakly: a timer left armed does not keep a connection that
// is otherwise gone. One timer serves them all: a timer armed and cancelled
// at every exchange would cost a system call and a wake-up each.
void arm_timer(const std::shared_ptr<MuxShared>& s, const std::shared_ptr<MuxIo>& io) {
  const auto next = s->core.next_deadline();
  if (!next) return;
  const auto at = *next;
  if (io->armed && *io->armed <= at) return;
  io->armed = at;
  io->timer.expires_at(at);
  io->timer.async_wait([ws = std::weak_ptr<MuxShared>(s), wio = std::weak_ptr<MuxIo>(io),
                        at](boost::system::error_code ec) {
    auto s = ws.lock();
    auto io = wio.lock();
    // Cancelled: armed again for a sooner time, or released.
    if (ec || !s || !io || io->armed != at) return;
    io->armed.reset();
    s->core.expire(MuxCore::Clock::now());
    arm_timer(s, io);
  });
}

// The wait of an exchange whose frame went out at `now`. A time-out no
// clock can hold is no time-out; a released connection arms nothing more
// (every waiter has ended or is about to).
std::optional<MuxCore::Clock::duration> wait_from(
    const MuxShared& s, const std::optional<std::chrono::milliseconds>& wait,
    MuxCore::Clock::time_point now) {
  if (!wait || s.core.is_terminated() ||
      *wait > std::chrono::duration_cast<std::chrono::milliseconds>(
                  MuxCore::Clock::time_point::max() - now))
    return std::nullopt;
  return *wait;
}

// Takes the first `n` bytes off the front of `bufs`.
void consume(std::vector<asio::const_buffer>& bufs, std::size_t n) {
  auto it = bufs.begin();
  while (it != bufs.end() && n >= it->size()) n -= (it++)->size();
  bufs.erase(bufs.begin(), it);
  if (!bufs.empty()) bufs.front() += n;
}

// The batch's write went out (`n` of its `total` bytes, or failed with
// `ec`): each request learns of it. The frames stay in the batch until the
// next pass looks at the queue.
void finish_batch(const std::shared_ptr<MuxShared>& self, const std::shared_ptr<MuxIo>& io,
                  boost::system::error_code ec, std::size_t n, std::size_t total) {
  MuxShared& s = *self;
  if (!s.write_failed) {
    if (ec)
      s.write_failed = IoError::from_error_code(ec);
    else if (n != total)
      s.write_failed = IoError::custom(IoKind::WriteZero, "failed to write frame to transport");
  }
  const auto now = MuxCore::Clock::now();
  const auto wait = exchange_wait(s.options);
  for (auto& j : s.batch) {
    if (!j.shot) continue;
    if (s.write_failed)
      s.core.write_failed(j.id, *j.shot, *s.write_failed);
    else
      s.core.written(j.id, *j.shot, now, wait_from(s, wait, now));
    j.shot.reset();
    j.stream.reset();
  }
  arm_timer(self, io);
}

// On the strand: writes the queued frames in order, several at a time when
// they pile up, until the queue is empty. One pass runs at a time (see
// MuxShared::writing); a caller whose thread runs the strand's context runs
// it itself, so a frame costs no hand-over to another task. After a failed
// write every later frame fails with the same error (whatever part of a
// frame went out, the framing on the wire is lost), and the socket is stale.
//
// The socket is non-blocking: frames go out straight from here when the
// socket takes them whole, and the pass waits for the socket only for what
// it could not take, continuing once that is out.
void write_pass(const std::shared_ptr<MuxShared>& self, const std::shared_ptr<MuxIo>& io) {
  MuxShared& s = *self;
  try {
    for (;;) {
      {
        platform::LockGuard l(s.wq_m);
        // Written frames give their buffers back for the next requests; a
        // rare large one is not kept.
        for (auto& j : s.batch) {
          if (s.spare_frames.size() < MuxShared::kSpareFrames &&
              j.frame.capacity() <= MuxShared::kSpareFrameCapacity) {
            j.frame.clear();
            s.spare_frames.push_back(std::move(j.frame));
          }
        }
        s.batch.clear();
        s.batch.swap(s.wq);
        if (s.batch.empty()) {
          s.writing = false;
          return;
        }
      }
      // Registered before the frame goes out: however soon the reply comes,
      // it finds its entry. A stream's frame is not sent on a connection
      // whose read side has ended.
      for (auto& j : s.batch)
        if (!s.core.submit(j.id, j.shot, j.stream)) j.shot.reset();
      boost::system::error_code ec;
      std::size_t n = 0, total = 0;
      if (!s.write_failed) {
        auto& bufs = s.bufs;
        bufs.clear();
        for (const auto& j : s.batch) {
          if (!j.shot) continue;
          bufs.emplace_back(j.frame.data(), j.frame.size());
          total += j.frame.size();
        }
        n = io->sock->write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
          n = 0;
        }
        if (!ec && n < total) {
          consume(bufs, n);
          auto done = asio::bind_executor(
              io->strand, [self, io, n, total](boost::system::error_code ec, std::size_t more) {
                try {
                  finish_batch(self, io, ec, n + more, total);
                } catch (...) {
                  log_escape("writer", std::current_exception());
                  return;
                }
                write_pass(self, io);
              });
          // One frame is written from its own buffer: a buffer sequence would
          // be copied into the operation.
          if (bufs.size() == 1)
            asio::async_write(*io->sock, bufs.front(), std::move(done));
          else
            asio::async_write(*io->sock, bufs, std::move(done));
          return;
        }
      }
      finish_batch(self, io, ec, n, total);
    }
  } catch (...) {
    // Only an allocation can fail here. The writer stops, as a writer task
    // ended by the exception would: `writing` stays set.
    log_escape("writer", std::current_exception());
  }
}

// Hands one response body to its waiter. For an open stream the queue is
// returned, and the caller pushes the body into it.
std::shared_ptr<StreamQueue> route(MuxShared& s, std::int32_t id, Bytes& body,
                                   const platform::log::Span& span) {
  Routed r = s.core.route(id, body);
  switch (r.kind) {
    case Routed::Kind::NoEntry:
      BRISK_DEBUG_SF(span, kLog, id_field(id), "no socket receiver found, abandoning sending");
      return nullptr;
    case Routed::Kind::Serial:
      BRISK_TRACE_S(span, kLog, "found serial");
      BRISK_TRACE_S(span, kLog, "found serial");
      return nullptr;
    case Routed::Kind::ClosedStream:
      BRISK_TRACE_S(span, kLog, "found stream");
      BRISK_DEBUG_SF(span, kLog, id_field(id), "attempt to send data to closed socket");
      return nullptr;
    case Routed::Kind::Stream: break;
  }
  BRISK_TRACE_S(span, kLog, "found stream");
  // Only StreamQueues are registered here.
  return std::static_pointer_cast<StreamQueue>(std::move(r.stream));
}

// Resumes the caller a reply reached, right here when this thread may run
// it, as a socket read resumes its reader: its next request then goes out
// before the dispatcher reads again, with no hand-over between tasks. The
// core is done with the frame. What escapes the caller's completion leaves
// through the context's run(), as it would from a posted wake-up, not
// through the dispatcher.
void wake_replied(MuxIo& io, const platform::WaiterPtr& w) {
  try {
    w->fire_inline();
  } catch (...) {
    asio::post(io.sock->get_executor(),
               [e = std::current_exception()] { std::rethrow_exception(e); });
  }
}

// The table is not held while waiting for room: registrations, removals
// and time-outs go on. The dispatcher itself reads no further frame until
// the stream's consumer makes room, which is the back-pressure of a slow
// stream on its connection.
asio::awaitable<TResult<void>> push_to_stream(const std::shared_ptr<MuxShared>& shared,
                                              const std::shared_ptr<MuxIo>& io,
                                              std::shared_ptr<StreamQueue> q, std::int32_t id,
                                              Bytes body, std::optional<FetchCharge> charge) {
  MuxShared& s = *shared;
  auto pushed = q->try_push(body, charge);
  if (pushed == StreamBuffer::Push::Full) {
    // Waiting for a stream's reader to make room is the client's own flow
    // control, as a wait for budget room is: no time-out counts meanwhile.
    s.blocked_on = q;
    s.core.pause(MuxCore::Clock::now());
    auto pushing = q->push(std::move(body), std::move(charge), s.core.terminated_flag());
    const auto r = co_await std::move(pushing);
    s.core.resume(MuxCore::Clock::now());
    arm_timer(shared, io);
    s.blocked_on.reset();
    if (r == StreamQueue::Push::Closed) pushed = StreamBuffer::Push::Closed;
  }
  if (pushed == StreamBuffer::Push::Closed)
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
  BRISK_INFO_S(span, kLog, "multiplexer closed");
}

void terminate_path(MuxShared& s, MuxIo& io, const platform::log::Span& span) {
  s.core.terminated();
  BRISK_INFO_S(span, kLog, "multiplexer terminated");
  boost::system::error_code ec;
  io.sock->close(ec);
}

// Holds the writer (see MuxShared::writing) while the dispatcher wakes the
// callers of replies it has read: their next frames then go out together in
// one pass, which the dispatcher runs before it waits for anything. False
// when a pass is already running or scheduled: that one takes them.
bool hold_writes(MuxShared& s) BRISK_EXCLUDES(s.wq_m) {
  platform::LockGuard l(s.wq_m);
  return !std::exchange(s.writing, true);
}

asio::awaitable<void> dispatcher_loop(std::shared_ptr<MuxShared> s, std::shared_ptr<MuxIo> io,
                                      platform::log::Span span) {
  io->stream.set_span(span);  // the frame decoder's trace lines
  bool held = false;
  auto release_writes = [&] {
    if (std::exchange(held, false)) write_pass(s, io);
  };
  for (;;) {
    if (s->core.is_terminated()) {
      release_writes();
      co_return terminate_path(*s, *io, span);
    }
    BRISK_TRACE_S(span, kLog, "waiting");
    FrameItem item;
    if (auto ready = io->stream.poll_buffered()) {
      item = std::move(*ready);
    } else {
      release_writes();
      // The terminate flag is looked at between reads too: a huge frame
      // still arriving must not keep a released multiplexer reading.
      item = co_await io->stream.next(&s->core.terminated_flag());
      if (s->core.is_terminated()) co_return terminate_path(*s, *io, span);
    }
    if (auto* e = std::get_if<IoError>(&item)) {
      release_writes();
      BRISK_WARN_S(span, kLog, "problem getting frame from stream: {}. terminating", e->display());
      co_return close_waiters(*s, span);
    }
    if (std::holds_alternative<FrameEnd>(item)) {
      release_writes();
      BRISK_INFO_S(span, kLog, "inner stream has terminated ");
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
      BRISK_ERROR_S(span, kLog, "error decoding response, {}", "can't read i32");
      continue;
    }
    const std::int32_t id = incoming->correlation_id;
    Bytes body = std::move(incoming->body);
    BRISK_DEBUG_SF(span, kLog,
                   (Fields{{"correlation_id", std::to_string(id)},
                           {"len", std::to_string(body.size())},
                           {"remaining", std::to_string(body.size())}}),
                   "received frame");
    auto send_span = span.child_lazy("send", platform::log::Level::Info, [&] {
      return Fields{{"correlation_id", std::to_string(id)}, {"msg", std::to_string(body.size())}};
    });
    s->routing = true;
    auto q = route(*s, id, body, send_span);
    s->routing = false;
    if (auto w = std::move(s->reply_wake)) {
      if (!held) held = hold_writes(*s);
      wake_replied(*io, w);
    }
    if (q) {
      release_writes();
      auto pushing = push_to_stream(s, io, std::move(q), id, std::move(body), std::move(charge));
      auto r = co_await std::move(pushing);
      if (!r) BRISK_ERROR_S(span, kLog, "error sending to socket, {}", r.error().display());
    }
  }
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
  BRISK_DEBUG_SF(parent, kLog, (Fields{{"socket", std::to_string(fd)}}), "spawning dispatcher");
  auto s = std::make_shared<MuxShared>(std::move(socket), std::move(options));
  auto span = parent.child_lazy("dispatcher_loop", platform::log::Level::Info, [&] {
    return Fields{{"self", fmt::format("MultiplexDisp({})", fd)}};
  });
  auto io = s->io_handle();
  if (s->options.read_budget) {
    io->stream.set_budget(s->options.read_budget);
    // On the strand, from the dispatcher's read: no time-out counts while
    // the connection waits for budget room (see MuxCore::pause).
    io->stream.set_budget_wait_hook(
        [ws = std::weak_ptr<MuxShared>(s), wio = std::weak_ptr<detail::MuxIo>(io)](bool waiting) {
          auto s = ws.lock();
          auto io = wio.lock();
          if (!s || !io) return;
          const auto now = detail::MuxCore::Clock::now();
          if (waiting) {
            s->core.pause(now);
          } else {
            s->core.resume(now);
            detail::arm_timer(s, io);
          }
        });
  }
  asio::use_service<detail::MuxRegistry>(
      asio::query(io->strand, asio::execution::context_as<asio::execution_context&>))
      .add(s);
  asio::co_spawn(io->strand, detail::dispatcher_loop(s, io, std::move(span)),
                 [](const std::exception_ptr& e) { detail::log_escape("dispatcher", e); });
  return std::make_shared<MultiplexerSocket>(std::move(s));
}

std::shared_ptr<MultiplexerSocket> new_multiplexer(FramedSocket socket, MultiplexerOptions options,
                                                   const platform::log::Span& parent) {
  return MultiplexerSocket::create(std::move(socket), std::move(options), parent);
}

MultiplexerSocket::~MultiplexerSocket() {
  try {
    release();
  } catch (...) {
    // Only an allocation or a lock can fail here. The dispatcher then
    // ends when the peer closes the connection.
    platform::log_escaped(std::current_exception(), kLog, "releasing the multiplexer failed");
  }
}

void MultiplexerSocket::release() {
  auto s = s_;
  s->core.set_terminated();
  s->close_write_queue();
  // Wake the dispatcher wherever it waits; it sees the release and ends.
  // Once the context has shut down nothing runs on the strand any more: the
  // core is ours, and the streams end here.
  platform::LockGuard l(s->io_m);
  if (!s->io) {
    s->core.released();
    return;
  }
  asio::post(s->io->strand, [s, io = s->io] {
    // When the dispatcher has already ended on a close, the streams end
    // here; otherwise only the dispatcher, on this strand, ends, and once it
    // has, the socket is no longer read.
    if (s->core.released()) {
      boost::system::error_code ec;
      io->sock->cancel(ec);
    }
    if (s->blocked_on) s->blocked_on->wake_pusher();
    io->stream.cancel_budget_wait();
    // No exchange is left to time out: every one holds the handle.
    io->timer.cancel();
    io->armed.reset();
  });
}

bool MultiplexerSocket::is_stale() const { return s_->core.is_stale(); }
void MultiplexerSocket::set_stale() { s_->core.set_stale(); }
bool MultiplexerSocket::is_closed() const { return s_->core.has_ended(); }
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

asio::awaitable<TResult<Bytes>> MultiplexerSocket::exchange(std::uint16_t api_key, std::int32_t id,
                                                            std::vector<std::uint8_t> frame,
                                                            platform::log::Span span) {
  auto self = shared_from_this();  // the socket lives while the call runs
  auto s = s_;
  // Shared with the writer and the core's entry; one allocation for the
  // whole exchange.
  auto shot = std::make_shared<detail::CallShot>(*s);
  BRISK_TRACE_SF(span, kLog, detail::id_field(id), "senders trying lock");
  BRISK_DEBUG_SF(span, kLog,
                 (Fields{{"api", std::to_string(api_key)}, {"correlation_id", std::to_string(id)}}),
                 "sending request");
  if (!s->queue_write(detail::WriteJob{std::move(frame), id, shot, nullptr}))
    co_return platform::unexpected(TransportError::socket_closed());
  // The writer registers the request and puts its frame out; the core hands
  // over its one ending (see MuxCore), never before the write's outcome is
  // known.
  BRISK_TRACE_SF(span, kLog, detail::id_field(id), "waiting");
  const auto wait = detail::exchange_wait(s->options);
  auto waiting = s->outcome(id, std::move(shot));
  detail::Outcome out = co_await std::move(waiting);
  using Kind = detail::Outcome::Kind;
  if (out.kind == Kind::WriteFailed) co_return platform::unexpected(TransportError::io(*out.error));

  if (out.kind == Kind::TimedOut) {
    BRISK_TRACE_S(span, kLog, "serial socket for: {}  timeout happen, id: {}", api_key, id);
    co_return platform::unexpected(TransportError::io(IoError::custom(
        IoKind::TimedOut,
        fmt::format("Timed out: {} secs waiting for response. API_KEY={}, CorrelationId={}",
                    wait->count() / 1000, api_key, id))));
  }
  BRISK_TRACE_SF(span, kLog, detail::id_field(id), "msg event");
  if (out.kind != Kind::Replied) {
    BRISK_DEBUG_S(span, kLog, "serial socket: {}, id: {}, value is empty, something bad happened",
                  api_key, id);
    co_return platform::unexpected(
        TransportError::io(IoError::custom(IoKind::UnexpectedEof, "connection is closed")));
  }
  BRISK_DEBUG_SF(
      span, kLog,
      (Fields{{"correlation_id", std::to_string(id)}, {"len", std::to_string(out.body.size())}}),
      "receive serial message");
  co_return std::move(out.body);
}

asio::awaitable<TResult<RawStream>> MultiplexerSocket::open_stream(std::uint16_t api_key,
                                                                   std::int32_t id,
                                                                   std::size_t queue_len,
                                                                   std::vector<std::uint8_t> frame,
                                                                   platform::log::Span span) {
  auto self = shared_from_this();
  auto s = s_;
  auto q = std::make_shared<detail::StreamQueue>(queue_len);
  auto shot = std::make_shared<detail::CallShot>(*s);
  if (!s->queue_write(detail::WriteJob{std::move(frame), id, shot, q}))
    co_return platform::unexpected(TransportError::socket_closed());
  // Whatever ends the opening, the stream's release closes the queue.
  RawStream stream(q, id);
  auto waiting = s->outcome(id, std::move(shot));
  const detail::Outcome out = co_await std::move(waiting);
  // Not registered: the read side had already ended.
  if (out.kind == detail::Outcome::Kind::Closed)
    co_return platform::unexpected(TransportError::socket_closed());
  BRISK_TRACE_SF(span, kLog,
                 (Fields{{"correlation_id", std::to_string(id)},
                         {"api", std::to_string(api_key)},
                         {"queue_len", std::to_string(queue_len)}}),
                 "created new channel");
  if (out.kind == detail::Outcome::Kind::WriteFailed)
    co_return platform::unexpected(TransportError::io(*out.error));
  BRISK_TRACE_SF(span, kLog, detail::id_field(id), "request send");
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
  BRISK_DEBUG(kLog, "multiplexer stream: {} closed", id_);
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
