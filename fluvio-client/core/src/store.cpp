/*
 * Keeps cluster objects in memory and tells waiters when they change. A writer takes the exclusive
 * lock, applies a full or partial batch, advances epoch_, releases the lock and then publishes the
 * epoch. Publishing stores the number first and wakes listeners second; a ChangeWaiter compares
 * that number with the one it has seen. Readers take the shared lock and receive copies, so no
 * reference into the map leaves the lock.
 */
#include "fluvio/core/store.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "platform/debug.hpp"
#include "platform/log.hpp"

namespace fluvio::core {

using platform::log::Fields;

// Parents are compared by content, recursively up the chain, so two separately built but equal
// chains match. Two absent parents are equal; one absent parent is a difference.
bool operator==(const ContextItem& a, const ContextItem& b) {
  if (a.id != b.id || a.revision != b.revision || a.children != b.children) return false;
  if (!a.parent || !b.parent) return !a.parent && !b.parent;
  return *a.parent == *b.parent;
}

// The topic's hash is mixed into the partition's before the two are combined, so that partitions
// of one topic, which share h, still get different hashes.
std::size_t PartitionKeyHash::operator()(const codec::PartitionKey& k) const noexcept {
  const std::size_t h = std::hash<std::string>()(k.topic);
  return h ^
         (std::hash<std::uint32_t>()(k.partition) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::string key_debug(const std::string& key) { return platform::debug_str(key); }
std::string key_debug(const codec::PartitionKey& key) { return key.debug(); }

std::string ChangeFlag::debug() const {
  return fmt::format("ChangeFlag {{ spec: {}, status: {}, meta: {} }}", spec, status, meta);
}

// The test and the registration happen under the mutex that notify_all takes. As publish_change
// stores the number before notifying, either ready() sees the new number or the waiter is already
// in the list to be woken. True means that nothing was registered.
bool ChangeEvent::listen_unless(const platform::WaiterPtr& w, const std::function<bool()>& ready) {
  platform::LockGuard l(mu_);
  if (ready()) return true;
  waiters_.push_back(w);
  return false;
}

// Does nothing if the waiter is absent, as it is once notify_all has taken the list.
void ChangeEvent::remove(const platform::WaiterPtr& w) {
  platform::LockGuard l(mu_);
  std::erase(waiters_, w);
}

// The list is emptied by the swap, so a registration serves one notification and must be renewed.
// Firing happens outside the mutex, so a woken waiter can call back into this event without
// deadlock. A waiter removed after the swap can still be fired.
void ChangeEvent::notify_all() {
  std::vector<platform::WaiterPtr> taken;
  {
    platform::LockGuard l(mu_);
    taken.swap(waiters_);
  }
  for (auto& w : taken) w->fire();
}

std::size_t ChangeEvent::listener_count() const {
  platform::LockGuard l(mu_);
  return waiters_.size();
}

// ---- ChangeWaiter ------------------------------------------------------------

template <class Kind>
bool ChangeWaiter<Kind>::has_change() const {
  // Several missed epochs count as one change: with seen_ at 4, a number of 5 or 9 gives the same
  // answer.
  return cache_->change_number_.load() > seen_;
}

// Reports a change without moving seen_ forward, so asking again gives the same result. The state
// only selects which trace line is written.
template <class Kind>
std::optional<std::monostate> ChangeWaiter<Kind>::Branch::try_take() {
  if (!w_->has_change()) return std::nullopt;
  if (state_ == State::Fresh) {
    BRISK_TRACE_S(span_, kStoreTarget, "before has change: {}", w_->seen_);
  } else if (state_ == State::Waiting) {
    const std::int64_t now = w_->cache_->change_number();
    BRISK_TRACE_S(span_, kStoreTarget, "new change: {}", now);
  }
  return std::monostate{};
}

template <class Kind>
bool ChangeWaiter<Kind>::Branch::watch(const platform::WaiterPtr& w,
                                       const boost::asio::any_io_executor&) {
  const ChangeWaiter* self = w_;
  // The lambda runs under the event's mutex, so it must stay brief and must not call back into the
  // event.
  if (w_->cache_->change_event_.listen_unless(w, [self] { return self->has_change(); })) {
    BRISK_TRACE_S(span_, kStoreTarget, "after has change: {}", w_->seen_);
    state_ = State::Ready;
    return true;
  }
  if (state_ == State::Fresh) BRISK_TRACE_S(span_, kStoreTarget, "waiting for publisher");
  state_ = State::Waiting;
  return false;
}

template <class Kind>
void ChangeWaiter<Kind>::Branch::unwatch(const platform::WaiterPtr& w) {
  w_->cache_->change_event_.remove(w);
}

// The waiter is taken by reference and must outlive the await.
template <class Kind>
boost::asio::awaitable<void> wait_for_change(const ChangeWaiter<Kind>& waiter,
                                             platform::log::Span span) {
  auto waiting = platform::select(waiter.select_branch(span));
  co_await std::move(waiting);
}

// ---- ObjectCache -----------------------------------------------------------------

template <class Kind>
std::optional<ChangeFlag> ObjectCache<Kind>::epoch_table_update(const KeyType& key, Object incoming,
                                                                const platform::log::Span& span) {
  BRISK_TRACE_SF(span, kStoreTarget, (Fields{{"current_epoch", std::to_string(epoch_)}}),
                 "updating");
  auto it = objects_.find(key);
  if (it == objects_.end()) {
    objects_.emplace(key, std::move(incoming));
    return std::nullopt;
  }
  Object& stored = it->second;
  ChangeFlag diff;
  // An incoming object with a lower revision is ignored: with 7 stored, a 5 yields no flags. Equal
  // revisions are still compared by content, so a changed spec gets through without a higher
  // revision.
  if (stored.context.revision > incoming.context.revision) {
    BRISK_TRACE_S(span, kStoreTarget, "not newer");
  } else {
    diff.spec = !(stored.spec == incoming.spec);
    diff.status = !(stored.status == incoming.status);
    diff.meta = !(stored.context == incoming.context);
  }
  BRISK_TRACE_S(span, kStoreTarget, "existing diff: {}", diff.debug());
  // One differing part is enough to replace the whole object, so its parts always come from the
  // same update.
  if (diff.has_change()) {
    stored.spec = std::move(incoming.spec);
    stored.status = std::move(incoming.status);
    stored.context = std::move(incoming.context);
    stored.key = std::move(incoming.key);
  }
  return diff;
}

template <class Kind>
void ObjectCache<Kind>::epoch_table_remove(const KeyType& key) {
  objects_.erase(key);
}

template <class Kind>
void ObjectCache<Kind>::publish_change(std::int64_t epoch) {
  // The number must be stored before the wake-up; a waiter that woke first would still see the old
  // number and find no change.
  change_number_.exchange(epoch);
  change_event_.notify_all();
}

namespace {
struct Counts {
  std::uint32_t add = 0, spec = 0, status = 0, meta = 0, del = 0;
  // A new object counts only as an add, while an updated one can raise spec, status and meta
  // together. Flags that are all false count as nothing, which is what lets none() detect a batch
  // without effect.
  void count(const std::optional<ChangeFlag>& f) {
    if (!f) {
      ++add;
      return;
    }
    if (f->spec) ++spec;
    if (f->status) ++status;
    if (f->meta) ++meta;
  }
  bool none() const { return add == 0 && spec == 0 && status == 0 && meta == 0 && del == 0; }
};
}  // namespace

// Makes the store match the given list. With a and b stored and b and c incoming, b is compared, c
// is added and a is deleted. The epoch advances and is published even if nothing differs, unlike
// in apply_object_changes.
template <class Kind>
boost::asio::awaitable<void> ObjectCache<Kind>::replace_all_objects(std::vector<Object> objects,
                                                                    platform::log::Span span) {
  Counts c;
  std::int64_t epoch;
  {
    auto locking = lock_.lock();
    auto guard = co_await std::move(locking);
    BRISK_DEBUG_S(span, kStoreTarget, "SyncAll: <{}> epoch: {} incoming {}", label(), epoch_,
                  objects.size());
    std::unordered_set<KeyType, KeyHash<KeyType>> left;
    left.reserve(objects_.size());
    for (const auto& [k, _] : objects_) left.insert(k);
    ++epoch_;
    for (auto& o : objects) {
      // Copied because o is moved away on the next line while the key is still needed to strike it
      // from left.
      KeyType key = o.key;
      c.count(epoch_table_update(key, std::move(o), span));
      left.erase(key);
    }
    for (const auto& k : left) {
      epoch_table_remove(k);
      ++c.del;
    }
    // Copied while the lock is held, because another writer may advance epoch_ once it is
    // released.
    epoch = epoch_;
  }
  // Published after the lock is released, so that woken readers do not have to wait for this
  // writer.
  publish_change(epoch);
  BRISK_DEBUG_S(span, kStoreTarget,
                "Sync all: <{}:{}> [add:{}, mod_spec:{}, mod_status: {}, mod_meta: {}, del:{}], ",
                label(), epoch, c.add, c.spec, c.status, c.meta, c.del);
}

// Applies changes in list order, so the last change to a key wins. A delete counts even if its key
// was absent, and so is enough to advance the epoch.
template <class Kind>
boost::asio::awaitable<void> ObjectCache<Kind>::apply_object_changes(std::vector<Change> changes,
                                                                     platform::log::Span span) {
  Counts c;
  std::int64_t epoch;
  {
    auto locking = lock_.lock();
    auto guard = co_await std::move(locking);
    ++epoch_;
    BRISK_DEBUG_S(span, kStoreTarget, "apply changes <{}> new epoch: {}, incoming: {} items",
                  label(), epoch_, changes.size());
    for (auto& ch : changes) {
      if (auto* d = std::get_if<StoreDelete<Kind>>(&ch)) {
        epoch_table_remove(d->key);
        ++c.del;
        continue;
      }
      auto& o = std::get<Object>(ch);
      KeyType key = o.key;
      auto flag = epoch_table_update(key, std::move(o), span);
      c.count(flag);
      if (!flag) {
        BRISK_TRACE_S(span, kStoreTarget, "new");
      } else {
        BRISK_TRACE_SF(span, kStoreTarget,
                       (Fields{{"update_spec", std::to_string(c.spec)},
                               {"update_status", std::to_string(c.status)},
                               {"update_meta", std::to_string(c.meta)}}),
                       "update metrics");
      }
    }
    if (c.none()) {
      // The lock is still held, so no reader sees the raised value: 7 becomes 8 and returns to 7.
      // Nothing is published, and waiters sleep on.
      --epoch_;
      BRISK_DEBUG_S(span, kStoreTarget, "Apply changes: {} no changes, reverting back epoch to: {}",
                    label(), epoch_);
      co_return;
    }
    epoch = epoch_;
  }
  BRISK_DEBUG_S(span, kStoreTarget, "notify epoch changed: {}", epoch);
  publish_change(epoch);
  BRISK_DEBUG_S(
      span, kStoreTarget,
      "Apply changes {} [add:{},mod_spec:{},mod_status: {},mod_update: {}, del:{},epoch: {}",
      label(), c.add, c.spec, c.status, c.meta, c.del, epoch);
}

template <class Kind>
auto ObjectCache<Kind>::find_object(KeyType key) const
    -> boost::asio::awaitable<std::optional<Object>> {
  auto locking = lock_.lock_shared();
  auto guard = co_await std::move(locking);
  auto it = objects_.find(key);
  if (it == objects_.end()) co_return std::nullopt;
  co_return it->second;
}

// Returns the first match in the map's iteration order. pred runs under the shared lock, so it
// should be quick and must not wait for a write to this cache.
template <class Kind>
auto ObjectCache<Kind>::find_first_matching(std::function<bool(const Object&)> pred) const
    -> boost::asio::awaitable<std::optional<Object>> {
  auto locking = lock_.lock_shared();
  auto guard = co_await std::move(locking);
  for (const auto& [_, o] : objects_)
    if (pred(o)) co_return o;
  co_return std::nullopt;
}

template <class Kind>
std::int64_t ObjectCache<Kind>::epoch() const {
  // Blocks the calling thread while a writer holds the lock; the look-ups above suspend their
  // coroutine instead.
  auto guard = lock_.lock_shared_blocking();
  return epoch_;
}

template <class Kind>
std::size_t ObjectCache<Kind>::size() const {
  auto guard = lock_.lock_shared_blocking();
  return objects_.size();
}

template class ObjectCache<codec::TopicKind>;
template class ObjectCache<codec::PartitionKind>;
template class ObjectCache<codec::SpuKind>;
template class ChangeWaiter<codec::TopicKind>;
template class ChangeWaiter<codec::PartitionKind>;
template class ChangeWaiter<codec::SpuKind>;
template boost::asio::awaitable<void> wait_for_change(const ChangeWaiter<codec::TopicKind>&,
                                                      platform::log::Span);
template boost::asio::awaitable<void> wait_for_change(const ChangeWaiter<codec::PartitionKind>&,
                                                      platform::log::Span);
template boost::asio::awaitable<void> wait_for_change(const ChangeWaiter<codec::SpuKind>&,
                                                      platform::log::Span);

}  // namespace fluvio::core
