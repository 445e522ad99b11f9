/*
 * Hands fetched items from the pumps to the one task that takes them, through a queue per
 * partition. push() and end() list the partition as ready and wake the reader; the taker collects
 * listed indices with take_ready() and pops each until it is empty. An item's bytes stay counted
 * after pop(), until give_back() or release().
 */
#include "stream_state.hpp"

#include <algorithm>
#include <utility>

namespace fluvio::consumer::detail {

bool StreamState::push(std::size_t index, PumpItem item, std::size_t bytes,
                       std::optional<std::int64_t> position) {
  std::vector<platform::WaiterPtr> ws;
  bool taken = false;
  {
    platform::LockGuard l(mu_);
    if (!released_) {
      parts_[index].queue.push_back({std::move(item), bytes, position});
      list(index);
      buffered_ += bytes;
      ws = readers_.take();
      taken = true;
    }
  }
  if (!taken) {
    budget->release(bytes);
    return false;
  }
  platform::detail::WaiterList::fire_all(ws);
  return true;
}

void StreamState::end(std::size_t index, bool fetch_ended) {
  std::vector<platform::WaiterPtr> ws;
  {
    platform::LockGuard l(mu_);
    parts_[index].ended = true;
    parts_[index].fetch_ended = fetch_ended;
    list(index);
    ws = readers_.take();
  }
  platform::detail::WaiterList::fire_all(ws);
}

std::optional<StreamState::Buffered> StreamState::pop(std::size_t index, Queue& queue,
                                                      bool* fetch_ended) {
  platform::LockGuard l(mu_);
  auto& p = parts_[index];
  if (p.queue.empty()) {
    // Unlisted under the same lock that found the queue empty, so a later push() lists it again
    // and no item is left unannounced.
    p.listed = false;
    // An end shows only once the queue is drained, so items buffered before it still come out.
    queue = p.ended ? Queue::Ended : Queue::Open;
    if (fetch_ended) *fetch_ended = p.fetch_ended;
    return std::nullopt;
  }
  Buffered b = std::move(p.queue.front());
  p.queue.pop_front();
  queue = Queue::Open;
  return b;
}

void StreamState::list(std::size_t index) {
  // Already listed: a second entry would hand the taker the same partition twice.
  if (std::exchange(parts_[index].listed, true)) return;
  ready_.push_back(index);
  has_ready_.store(true, std::memory_order_release);
}

void StreamState::take_ready(std::vector<std::size_t>& into) {
  // A stale false only delays the taker, since watch() looks at the queues themselves under the
  // mutex before it waits.
  if (!has_ready_.load(std::memory_order_acquire)) return;
  platform::LockGuard l(mu_);
  into.insert(into.end(), ready_.begin(), ready_.end());
  ready_.clear();
  has_ready_.store(false, std::memory_order_relaxed);
}

void StreamState::give_back(std::size_t bytes) {
  if (bytes == 0) return;
  {
    platform::LockGuard l(mu_);
    // Bounded because the count is unsigned and would wrap below zero.
    buffered_ -= std::min(bytes, buffered_);
  }
  budget->release(bytes);
}

bool StreamState::watch(const platform::WaiterPtr& w, const std::vector<bool>& seen_end) {
  platform::LockGuard l(mu_);
  bool all_seen = true;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (!parts_[i].queue.empty() || (parts_[i].ended && !seen_end[i])) return true;
    all_seen = all_seen && seen_end[i];
  }
  // Also true with no partitions at all, where no push() or end() would ever fire the waiter.
  if (all_seen) return true;
  // Registered under the lock that checked the queues, so no push() can slip in between unnoticed.
  readers_.add(w);
  return false;
}

void StreamState::unwatch(const platform::WaiterPtr& w) {
  platform::LockGuard l(mu_);
  readers_.remove(w);
}

void StreamState::release() {
  // Declared outside the locked block so that the dropped items are destroyed after the mutex is
  // free.
  std::vector<Part> gone;
  std::size_t bytes = 0;
  {
    platform::LockGuard l(mu_);
    released_ = true;
    for (auto& p : parts_) gone.push_back(Part{std::move(p.queue), p.ended, p.fetch_ended});
    // Includes items popped but not yet given back, so their give_back() must come before
    // release(), as in the stream's destructor.
    bytes = std::exchange(buffered_, 0);
  }
  budget->release(bytes);
  budget->close();
}

std::size_t StreamState::buffered_bytes() const {
  platform::LockGuard l(mu_);
  return buffered_;
}

bool StreamState::is_released() const {
  platform::LockGuard l(mu_);
  return released_;
}

}  // namespace fluvio::consumer::detail
