// The local metadata store: one ObjectCache per object kind (topics,
// partitions, SPUs) holds the latest copy of every object the cluster
// controller has sent, under an epoch that moves with every applied sync,
// and wakes waiting readers when it publishes a change.
//
// Threads: every member may be called from any thread. The table lock is an
// asynchronous read/write lock with writer preference: a look-up or a sync
// that has to wait for it suspends its task and leaves the thread to others.
// It is held for one search and copy or one whole sync; nothing suspends
// while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fluvio/codec/partition.hpp"
#include "fluvio/codec/spu.hpp"
#include "fluvio/codec/topic.hpp"
#include "fluvio/core/async_rwlock.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace fluvio::core {

inline constexpr const char* kStoreTarget = "fluvio::metadata::store";

// The metadata context of an object in its source.
struct ContextItem {
  std::string id;
  std::uint64_t revision = 0;
  // Shared but never changed after it is made, so a copy of the item is as
  // good as a deep copy.
  std::shared_ptr<const ContextItem> parent;
  std::optional<std::map<std::string, std::vector<ContextItem>>> children;

  // All four fields; parents compared by content, recursively.
  friend bool operator==(const ContextItem& a, const ContextItem& b);
};

// The key of each kind's objects: the object's name, or for partitions the
// (topic, number) pair parsed from it.
template <class Kind>
struct KeyOf {
  using type = std::string;
};
template <>
struct KeyOf<codec::PartitionKind> {
  using type = codec::PartitionKey;
};
template <class Kind>
using Key = typename KeyOf<Kind>::type;

struct PartitionKeyHash {
  std::size_t operator()(const codec::PartitionKey& k) const noexcept;
};
template <class K>
using KeyHash =
    std::conditional_t<std::is_same_v<K, codec::PartitionKey>, PartitionKeyHash, std::hash<K>>;

// The key's debug form, as look-up spans show it.
std::string key_debug(const std::string& key);
std::string key_debug(const codec::PartitionKey& key);

template <class Kind>
struct StoreObject {
  Key<Kind> key;
  typename Kind::Spec spec;
  typename Kind::Status status;
  ContextItem context;
  friend bool operator==(const StoreObject&, const StoreObject&) = default;
};

using TopicStoreObject = StoreObject<codec::TopicKind>;
using PartitionStoreObject = StoreObject<codec::PartitionKind>;
using SpuStoreObject = StoreObject<codec::SpuKind>;

// One entry of a partial sync.
template <class Kind>
struct StoreDelete {
  Key<Kind> key;
};
template <class Kind>
using StoreChange = std::variant<StoreObject<Kind>, StoreDelete<Kind>>;

// What differs between a stored object and an incoming one.
struct ChangeFlag {
  bool spec = false;
  bool status = false;
  bool meta = false;
  bool has_change() const { return spec || status || meta; }
  // ChangeFlag { spec: true, status: false, meta: false }
  std::string debug() const;
  friend bool operator==(const ChangeFlag&, const ChangeFlag&) = default;
};

// The listeners of one cache's changes.
class ChangeEvent {
 public:
  // Adds w unless `ready()` holds once w is registered (checked under the
  // event's lock, so a publish in between cannot be missed). Returns true
  // when ready (w is then not registered).
  bool listen_unless(const platform::WaiterPtr& w, const std::function<bool()>& ready)
      BRISK_EXCLUDES(mu_);
  void remove(const platform::WaiterPtr& w) BRISK_EXCLUDES(mu_);
  void notify_all() BRISK_EXCLUDES(mu_);
  std::size_t listener_count() const BRISK_EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;
  std::vector<platform::WaiterPtr> waiters_ BRISK_GUARDED_BY(mu_);
};

template <class Kind>
class ObjectCache;

// One reader's view of a cache's changes. Its seen change number is 0 and
// is never raised: it waits only while the cache has never published.
template <class Kind>
class ChangeWaiter {
 public:
  explicit ChangeWaiter(std::shared_ptr<const ObjectCache<Kind>> cache)
      : cache_(std::move(cache)) {}

  std::int64_t seen_change() const { return seen_; }
  bool has_change() const;

  // As a select branch: ready once the cache has a change not yet seen.
  class Branch {
   public:
    using value_type = std::monostate;
    Branch(const ChangeWaiter* w, platform::log::Span span) : w_(w), span_(std::move(span)) {}
    std::optional<value_type> try_take();
    bool watch(const platform::WaiterPtr& w, const boost::asio::any_io_executor&);
    void unwatch(const platform::WaiterPtr& w);

   private:
    const ChangeWaiter* w_;
    platform::log::Span span_;
    enum class State { Fresh, Waiting, Ready } state_ = State::Fresh;
  };
  // `span`: the spans its log lines are made in.
  Branch select_branch(platform::log::Span span = {}) const {
    return Branch(this, std::move(span));
  }

 private:
  std::shared_ptr<const ObjectCache<Kind>> cache_;
  std::int64_t seen_ = 0;
};

template <class Kind>
class ObjectCache : public std::enable_shared_from_this<ObjectCache<Kind>> {
 public:
  using Object = StoreObject<Kind>;
  using KeyType = Key<Kind>;
  using Change = StoreChange<Kind>;

  static std::shared_ptr<ObjectCache> create() {
    return std::shared_ptr<ObjectCache>(new ObjectCache());
  }
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;

  static constexpr std::string_view label() { return Kind::kLabel; }

  // A full sync: the list is the complete set of the kind's objects.
  // Always moves the epoch by one and always publishes. `span`: the spans
  // its log lines are made in.
  boost::asio::awaitable<void> replace_all_objects(std::vector<Object> objects,
                                                   platform::log::Span span = {});
  // A partial sync. Publishes only when something was counted; otherwise
  // the epoch goes back to where it was.
  boost::asio::awaitable<void> apply_object_changes(std::vector<Change> changes,
                                                    platform::log::Span span = {});

  // A copy of the object stored under `key`, or nothing.
  boost::asio::awaitable<std::optional<Object>> find_object(KeyType key) const;
  // A copy of the first object in table order that `pred` accepts.
  boost::asio::awaitable<std::optional<Object>> find_first_matching(
      std::function<bool(const Object&)> pred) const;

  // Without suspending: calls `read(const Object&)` on the stored object, in
  // place under the read lock, when that lock can be had at once. False when
  // the key is absent, or a sync holds or waits for the lock (then ask
  // find_object). `read` must not call back into this cache.
  template <class Read>
  bool try_read_object(const KeyType& key, Read&& read) const {
    auto guard = lock_.try_lock_shared();
    if (!guard) return false;
    auto it = objects_.find(key);
    if (it == objects_.end()) return false;
    read(it->second);
    return true;
  }

  ChangeWaiter<Kind> change_waiter() const { return ChangeWaiter<Kind>(this->shared_from_this()); }

  // For plain threads (they block while a sync runs); never on a worker.
  std::int64_t epoch() const;
  std::size_t size() const;
  std::int64_t change_number() const { return change_number_.load(); }
  const ChangeEvent& change_event() const { return change_event_; }

 private:
  friend class ChangeWaiter<Kind>;
  ObjectCache() = default;

  // With the write lock held: nullopt when the key was new.
  std::optional<ChangeFlag> epoch_table_update(const KeyType& key, Object incoming,
                                               const platform::log::Span& span);
  void epoch_table_remove(const KeyType& key);
  void publish_change(std::int64_t epoch);

  mutable AsyncRwLock lock_;
  std::unordered_map<KeyType, Object, KeyHash<KeyType>> objects_;
  std::int64_t epoch_ = 0;
  std::atomic<std::int64_t> change_number_{0};
  mutable ChangeEvent change_event_;
};

// Completes when the waiter's cache has a change it has not seen: at once
// on a cache that has published, else at the first publish.
template <class Kind>
boost::asio::awaitable<void> wait_for_change(const ChangeWaiter<Kind>& waiter,
                                             platform::log::Span span = {});

using TopicCache = ObjectCache<codec::TopicKind>;
using PartitionCache = ObjectCache<codec::PartitionKind>;
using SpuCache = ObjectCache<codec::SpuKind>;

extern template class ObjectCache<codec::TopicKind>;
extern template class ObjectCache<codec::PartitionKind>;
extern template class ObjectCache<codec::SpuKind>;
extern template class ChangeWaiter<codec::TopicKind>;
extern template class ChangeWaiter<codec::PartitionKind>;
extern template class ChangeWaiter<codec::SpuKind>;

}  // namespace fluvio::core
