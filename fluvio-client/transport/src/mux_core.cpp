#include "mux_core.hpp"

#include <utility>

#include "fluvio/codec/buffer.hpp"

namespace fluvio::transport::detail {

namespace {
Outcome ending(Outcome::Kind k) { return Outcome{k, {}, std::nullopt}; }
}  // namespace

bool MuxCore::submit(std::int32_t id, std::shared_ptr<OneShot> shot,
                     std::shared_ptr<StreamBuffer> stream) {
  if (stream) {
    if (ended_) {
      if (shot->claim()) shot->finish(ending(Outcome::Kind::Closed));
      return false;
    }
    for (auto it = table_.begin(); it != table_.end();) {
      auto next = std::next(it);
      if (it->second.stream && it->second.stream->is_closed())
        end(it, ending(Outcome::Kind::Closed));
      it = next;
    }
  }
  if (!shot->enter()) return !stream;  // given up
  // The ids came round while a request still waits under this one: its
  // reply could no longer be told from the new one's.
  if (auto it = table_.find(id); it != table_.end()) end(it, ending(Outcome::Kind::Closed));
  Entry e;
  e.id = id;
  e.shot = std::move(shot);
  e.stream = std::move(stream);
  if (spare_nodes_.empty()) {
    table_.emplace(id, std::move(e));
  } else {
    Table::node_type node = std::move(spare_nodes_.back());
    spare_nodes_.pop_back();
    node.key() = id;
    node.mapped() = std::move(e);
    table_.insert(std::move(node));
  }
  ++count_;
  return true;
}

MuxCore::Entry* MuxCore::find(std::int32_t id, const OneShot& shot) {
  auto it = table_.find(id);
  if (it == table_.end() || it->second.shot.get() != &shot) return nullptr;
  return &it->second;
}

void MuxCore::end(Table::iterator it, Outcome out, bool stale_if_told) {
  Entry& e = it->second;
  unlink(e);
  std::shared_ptr<OneShot> shot = std::move(e.shot);
  // Given up: its caller has taken it out of the count.
  if (shot && !shot->claim()) e.counted = false;
  const bool tell = shot && e.counted;
  const bool counted = e.counted;
  // A stream ended before it opened, or replaced: nothing more reaches it.
  if (e.stream) e.stream->close();
  e.stream.reset();
  e.held.reset();
  e.counted = true;
  if (spare_nodes_.size() < kSpareNodes)
    spare_nodes_.push_back(table_.extract(it));
  else
    table_.erase(it);
  // Counted out, and stale, before the caller can look.
  if (counted) --count_;
  if (!tell) return;
  if (stale_if_told) set_stale();
  shot->finish(std::move(out));
}

void MuxCore::written(std::int32_t id, const OneShot& shot, Clock::time_point now,
                      std::optional<Clock::duration> wait) {
  Entry* e = find(id, shot);
  if (!e) return;
  if (e->stream) {
    e->state = State::Written;
    // Given up: nobody will read the stream.
    if (!e->shot->claim()) {
      e->counted = false;
      end(table_.find(id), ending(Outcome::Kind::Abandoned));
      return;
    }
    // The stream's entry stays for its responses; its shot is done.
    std::exchange(e->shot, nullptr)->finish(ending(Outcome::Kind::Written));
    return;
  }
  switch (e->state) {
    case State::Queued:
      e->state = State::Written;
      if (wait) {
        // Written during a pause, its wait begins when reading does:
        // resume() adds the whole pause.
        e->deadline = (paused_since_ ? *paused_since_ : now) + *wait;
        link(*e);
      }
      return;
    case State::Replied: {
      Outcome out{Outcome::Kind::Replied, std::move(*e->held), std::nullopt};
      end(table_.find(id), std::move(out));
      return;
    }
    case State::Closed: end(table_.find(id), ending(Outcome::Kind::Closed)); return;
    default: return;
  }
}

void MuxCore::write_failed(std::int32_t id, const OneShot& shot, const platform::IoError& error) {
  // No later frame can go out whole on this connection. The read side may
  // not have noticed yet (the dispatcher can be held up by an unread
  // stream): stale now, so that the next user gets a fresh connection
  // rather than this error again.
  set_stale();
  if (!find(id, shot)) return;
  end(table_.find(id), Outcome{Outcome::Kind::WriteFailed, {}, error});
}

Routed MuxCore::route(std::int32_t id, Bytes& body) {
  auto it = table_.find(id);
  if (it == table_.end()) return {Routed::Kind::NoEntry, nullptr};
  Entry& e = it->second;
  if (e.stream) {
    if (e.stream->is_closed()) return {Routed::Kind::ClosedStream, nullptr};
    return {Routed::Kind::Stream, e.stream};
  }
  // Its caller has given up, and the abandon is on its way: nobody waits.
  if (e.shot->given_up()) {
    end(it, ending(Outcome::Kind::Abandoned));
    return {Routed::Kind::NoEntry, nullptr};
  }
  switch (e.state) {
    case State::Written:
      end(it, Outcome{Outcome::Kind::Replied, std::move(body), std::nullopt});
      break;
    case State::Queued:
    case State::Replied:
      // Its frame is still going out: the write's outcome decides, and a
      // later reply replaces this one.
      e.state = State::Replied;
      e.held = std::move(body);
      break;
    default: break;  // ended Closed while its frame goes out: dropped
  }
  return {Routed::Kind::Serial, nullptr};
}

MuxCore::Table::iterator MuxCore::close_serial(Table::iterator it) {
  Entry& e = it->second;
  if (e.state == State::Written) {
    auto next = std::next(it);
    end(it, ending(Outcome::Kind::Closed));
    return next;
  }
  // The connection's end empties a reply not yet handed over.
  e.state = State::Closed;
  e.held.reset();
  return std::next(it);
}

void MuxCore::close_streams() {
  for (auto& [id, e] : table_)
    if (e.stream) e.stream->close();
}

void MuxCore::end_all(bool marker) {
  for (auto it = table_.begin(); it != table_.end();) {
    if (!it->second.stream) {
      it = close_serial(it);
      continue;
    }
    if (marker)
      it->second.stream->push_marker();
    else
      it->second.stream->close();
    ++it;
  }
  ended_ = true;
}

void MuxCore::closed() {
  set_stale();
  end_all(true);
  // Released while we were closing: nobody else will end the streams.
  if (terminated_) close_streams();
}

void MuxCore::terminated() { end_all(false); }

bool MuxCore::released() {
  set_terminated();
  if (ended_) close_streams();
  return !ended_;
}

void MuxCore::expire(Clock::time_point now) {
  if (paused_since_) return;
  // A time-out makes the connection stale, unless its caller had already
  // given up the wait.
  while (head_ && head_->deadline <= now)
    end(table_.find(head_->id), ending(Outcome::Kind::TimedOut), true);
}

void MuxCore::pause(Clock::time_point now) {
  if (!paused_since_) paused_since_ = now;
}

void MuxCore::resume(Clock::time_point now) {
  if (!paused_since_) return;
  const auto by = now - *paused_since_;
  paused_since_.reset();
  // The same shift for all keeps the list in order.
  for (Entry* e = head_; e; e = e->next) e->deadline += by;
}

void MuxCore::abandon(std::int32_t id, const OneShot& shot) {
  if (!find(id, shot)) return;
  end(table_.find(id), ending(Outcome::Kind::Abandoned));
}

std::optional<MuxCore::Clock::time_point> MuxCore::next_deadline() const {
  if (paused_since_ || !head_) return std::nullopt;
  return head_->deadline;
}

void MuxCore::link(Entry& e) {
  // Every request of a connection waits as long, so a new deadline is
  // nearly always the last one.
  Entry* after = tail_;
  while (after && after->deadline > e.deadline) after = after->prev;
  e.prev = after;
  e.next = after ? after->next : head_;
  (e.next ? e.next->prev : tail_) = &e;
  (after ? after->next : head_) = &e;
  e.linked = true;
}

void MuxCore::unlink(Entry& e) {
  if (!e.linked) return;
  (e.prev ? e.prev->next : head_) = e.next;
  (e.next ? e.next->prev : tail_) = e.prev;
  e.prev = e.next = nullptr;
  e.linked = false;
}

std::optional<IncomingFrame> split_frame(const Bytes& frame) {
  if (frame.size() < 4) return std::nullopt;
  return IncomingFrame{codec::load_be<std::int32_t>(frame.data()),
                       frame.slice(4, frame.size() - 4)};
}

StreamBuffer::Push StreamBuffer::try_push(Bytes& body, std::optional<FetchCharge>& charge) {
  {
    platform::LockGuard l(m_);
    if (closed_) return Push::Closed;
    if (q_.size() >= cap_) return Push::Full;
    q_.push_back(Entry{std::move(body), std::move(charge)});
  }
  items_changed();
  return Push::Ok;
}

void StreamBuffer::push_marker() {
  {
    platform::LockGuard l(m_);
    if (closed_) return;
    q_.push_back(Entry{});
  }
  items_changed();
}

void StreamBuffer::close() {
  {
    platform::LockGuard l(m_);
    closed_ = true;
  }
  items_changed();
  room_changed();
}

void StreamBuffer::close_and_drop() {
  std::deque<Entry> dropped;  // charges go back outside the lock
  {
    platform::LockGuard l(m_);
    dropped.swap(q_);
  }
  close();
}

bool StreamBuffer::is_closed() const {
  platform::LockGuard l(m_);
  return closed_;
}

bool StreamBuffer::ready() const {
  platform::LockGuard l(m_);
  return !q_.empty() || closed_;
}

std::size_t StreamBuffer::size() const {
  platform::LockGuard l(m_);
  return q_.size();
}

StreamItem StreamBuffer::try_pop(std::optional<FetchCharge>* charge) {
  std::optional<FetchCharge> unwanted;
  std::optional<Bytes> body;
  {
    platform::LockGuard l(m_);
    if (q_.empty()) return closed_ ? StreamItem::end() : StreamItem::empty();
    body = std::move(q_.front().body);
    (charge ? *charge : unwanted) = std::move(q_.front().charge);
    q_.pop_front();
  }
  room_changed();
  return body ? StreamItem::of(std::move(*body)) : StreamItem::closed();
}

}  // namespace fluvio::transport::detail
