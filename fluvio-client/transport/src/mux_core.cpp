#include "mux_core.hpp"

#include "fluvio/codec/buffer.hpp"

namespace fluvio::transport::detail {

bool is_ended(SerialState s) {
  return s == SerialState::Replied || s == SerialState::Closed || s == SerialState::TimedOut;
}

const char* state_name(SerialState s) {
  switch (s) {
    case SerialState::Registered: return "registered";
    case SerialState::Written: return "written";
    case SerialState::Waiting: return "waiting";
    case SerialState::Replied: return "replied";
    case SerialState::Closed: return "closed";
    case SerialState::TimedOut: return "timed out";
  }
  return "?";
}

SerialState SerialWaiter::state() const {
  platform::LockGuard l(m_);
  return state_;
}

bool SerialWaiter::end_with(SerialState to, std::optional<Bytes> reply) {
  {
    platform::LockGuard l(m_);
    // A time-out or a close is final. A reply may follow a reply (the
    // later one is taken), and the connection's end empties a reply that
    // nobody has taken yet.
    if (state_ == SerialState::TimedOut || state_ == SerialState::Closed) return false;
    if (to == SerialState::TimedOut && state_ == SerialState::Replied) return false;
    state_ = to;
    reply_ = std::move(reply);
  }
  ended();
  return true;
}

void SerialWaiter::set_state(SerialState to) {
  platform::LockGuard l(m_);
  if (!is_ended(state_)) state_ = to;
}

void MuxCore::register_serial(std::int32_t id, SerialWaiter& w) {
  platform::LockGuard l(table_m_);
  if (spare_nodes_.empty()) {
    table_.insert_or_assign(id, &w);
    return;
  }
  Table::node_type node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  node.key() = id;
  node.mapped() = &w;
  auto r = table_.insert(std::move(node));
  if (!r.inserted) {
    r.position->second = &w;
    spare_nodes_.push_back(std::move(r.node));
  }
}

void MuxCore::written(SerialWaiter& w) { w.set_state(SerialState::Written); }
void MuxCore::waiting(SerialWaiter& w) { w.set_state(SerialState::Waiting); }
void MuxCore::time_out(SerialWaiter& w) { w.end_with(SerialState::TimedOut, std::nullopt); }

void MuxCore::remove_own_locked(std::int32_t id, const SerialWaiter& w) {
  auto it = table_.find(id);
  if (it == table_.end()) return;
  auto* sw = std::get_if<SerialWaiter*>(&it->second);
  if (!sw || *sw != &w) return;
  if (spare_nodes_.size() < kSpareNodes)
    spare_nodes_.push_back(table_.extract(it));
  else
    table_.erase(it);
}

SerialOutcome MuxCore::finish(std::int32_t id, SerialWaiter& w) {
  {
    platform::LockGuard l(table_m_);
    remove_own_locked(id, w);
  }
  // Out of the table now: nothing but a late timer reaches the waiter, and
  // an ended request does not change any more.
  SerialState s;
  std::optional<Bytes> reply;
  {
    platform::LockGuard l(w.m_);
    s = w.state_;
    reply = std::move(w.reply_);
    w.reply_.reset();
  }
  switch (s) {
    case SerialState::Replied:
      if (reply) return {SerialOutcome::Kind::Replied, std::move(*reply)};
      break;
    case SerialState::TimedOut: set_stale(); return {SerialOutcome::Kind::TimedOut, {}};
    default: break;
  }
  return {SerialOutcome::Kind::Closed, {}};
}

void MuxCore::abandon(std::int32_t id, SerialWaiter& w) {
  platform::LockGuard l(table_m_);
  remove_own_locked(id, w);
}

bool MuxCore::register_stream(std::int32_t id, std::shared_ptr<StreamBuffer> q) {
  platform::LockGuard l(table_m_);
  if (ended_) return false;
  std::erase_if(table_, [](const auto& entry) {
    auto* sq = std::get_if<std::shared_ptr<StreamBuffer>>(&entry.second);
    return sq && (*sq)->is_closed();
  });
  table_.insert_or_assign(id, std::move(q));
  return true;
}

Routed MuxCore::route(std::int32_t id, Bytes& body) {
  std::shared_ptr<StreamBuffer> q;
  {
    platform::LockGuard l(table_m_);
    auto it = table_.find(id);
    if (it == table_.end()) return {Routed::Kind::NoEntry, nullptr};
    if (auto* sw = std::get_if<SerialWaiter*>(&it->second)) {
      // Under the table lock, so that a reply handed over before the
      // request removed its entry replaces an earlier one, and a reply
      // after the removal finds no entry.
      (*sw)->end_with(SerialState::Replied, std::move(body));
      return {Routed::Kind::Serial, nullptr};
    }
    q = std::get<std::shared_ptr<StreamBuffer>>(it->second);
  }
  if (q->is_closed()) return {Routed::Kind::ClosedStream, nullptr};
  return {Routed::Kind::Stream, std::move(q)};
}

void MuxCore::close_all_locked() {
  for (auto& [id, e] : table_) {
    if (auto* sw = std::get_if<SerialWaiter*>(&e))
      (*sw)->end_with(SerialState::Closed, std::nullopt);
    else
      std::get<std::shared_ptr<StreamBuffer>>(e)->close();
  }
}

void MuxCore::closed() {
  set_stale();
  platform::LockGuard l(table_m_);
  for (auto& [id, e] : table_) {
    if (auto* sw = std::get_if<SerialWaiter*>(&e))
      (*sw)->end_with(SerialState::Closed, std::nullopt);
    else
      std::get<std::shared_ptr<StreamBuffer>>(e)->push_marker();
  }
  ended_ = true;
  // Released while we were closing: nobody else will end the streams.
  if (terminated_) close_all_locked();
}

void MuxCore::dispatcher_terminated() {
  platform::LockGuard l(table_m_);
  close_all_locked();
  ended_ = true;
}

bool MuxCore::released() {
  platform::LockGuard l(table_m_);
  terminated_ = true;
  if (ended_) close_all_locked();
  return !ended_;
}

bool MuxCore::has_ended() const {
  platform::LockGuard l(table_m_);
  return ended_;
}

std::size_t MuxCore::waiter_count() const {
  platform::LockGuard l(table_m_);
  return table_.size();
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
