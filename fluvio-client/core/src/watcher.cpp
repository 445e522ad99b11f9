/*
 * Turns the responses of a watch stream into updates of one object cache. start_watcher launches a
 * loop in the background, which waits for either shutdown or the next stream item.
 * handle_watch_item unwraps an item and decides whether the loop goes on, and sync_metadata
 * converts its objects and applies them as a full or a partial update. The end of the stream or a
 * transport error stops the loop, whereas an update that cannot be decoded or converted is logged
 * and skipped.
 */
#include "fluvio/core/watcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/strand.hpp"
#include "platform/task_tracker.hpp"

namespace fluvio::core {

namespace asio = boost::asio;
using platform::IoError;
using platform::IoKind;
using platform::log::Fields;

// For partitions the name has to be parsed into a topic and partition key, which can fail; for the
// other kinds the name is the key and conversion succeeds. The context is a default one, so no
// revision is carried over from the update.
template <class Kind>
platform::Result<StoreObject<Kind>, IoError> to_store_object(codec::MetadataObject<Kind> object) {
  if constexpr (std::is_same_v<Kind, codec::PartitionKind>) {
    // The key parser's error already reads "problem converting: ...".
    auto entry = codec::partition_key_from_name(std::move(object));
    if (!entry) return platform::unexpected(std::move(entry).error());
    return StoreObject<Kind>{std::move(entry->key), std::move(entry->spec),
                             std::move(entry->status), ContextItem{}};
  } else {
    return StoreObject<Kind>{std::move(object.name), std::move(object.spec),
                             std::move(object.status), ContextItem{}};
  }
}

namespace {
// Keeps the text of the cause but reports InvalidData whatever the original kind was.
IoError conversion_error(const IoError& e) {
  return IoError::custom(IoKind::InvalidData, "problem converting: " + e.display());
}
}  // namespace

// A non-empty all_objects takes precedence, and changes in the same update are then not applied.
// If both lists are empty the store stays as it is, so an empty full list does not clear it. The
// cache is a reference and must outlive the await.
template <class Kind>
asio::awaitable<platform::Result<void, IoError>> sync_metadata(ObjectCache<Kind>& cache,
                                                               codec::WatchUpdate<Kind> update,
                                                               platform::log::Span span) {
  if (!update.all_objects.empty()) {
    BRISK_DEBUG_SF(span, kSyncTarget,
                   (Fields{{"count", std::to_string(update.all_objects.size())}}),
                   "Received full sync, setting store objects:");
    std::vector<StoreObject<Kind>> objects;
    objects.reserve(update.all_objects.size());
    for (auto& o : update.all_objects) {
      auto converted = to_store_object<Kind>(std::move(o));
      // The whole list is converted before the cache is touched, so one bad object rejects the
      // update and leaves the store unchanged.
      if (!converted) co_return platform::unexpected(conversion_error(converted.error()));
      objects.push_back(std::move(*converted));
    }
    auto replacing = cache.replace_all_objects(std::move(objects), span);
    co_await std::move(replacing);
    co_return platform::Result<void, IoError>();
  }
  if (!update.changes.empty()) {
    BRISK_DEBUG_SF(span, kSyncTarget, (Fields{{"count", std::to_string(update.changes.size())}}),
                   "Received partial sync, updating store objects:");
    std::vector<StoreChange<Kind>> changes;
    changes.reserve(update.changes.size());
    for (auto& c : update.changes) {
      // A delete goes through the same conversion although only its key is kept, so a partition
      // name that does not parse rejects a delete too, and the rest of the batch with it.
      auto converted = to_store_object<Kind>(std::move(c.content));
      if (!converted) co_return platform::unexpected(conversion_error(converted.error()));
      if (c.header == codec::MsgType::Delete)
        changes.emplace_back(StoreDelete<Kind>{std::move(converted->key)});
      else
        changes.emplace_back(std::move(*converted));
    }
    auto applying = cache.apply_object_changes(std::move(changes), span);
    co_await std::move(applying);
    co_return platform::Result<void, IoError>();
  }
  BRISK_DEBUG_S(span, kSyncTarget, "No metadata updates received. Not syncing store");
  co_return platform::Result<void, IoError>();
}

// Returns whether the loop should read on. An absent item means that the stream has ended, and an
// error in its place means that the transport failed; both give false. Trouble inside a response
// that did arrive gives true, because later responses may still be usable.
template <class Kind>
asio::awaitable<bool> handle_watch_item(
    ObjectCache<Kind>& cache, std::optional<transport::TResult<codec::ObjectApiWatchResponse>> item,
    platform::log::Span span) {
  const std::string label(Kind::kLabel);
  BRISK_DEBUG_SF(span, kSyncTarget, (Fields{{"spec", label}}), "received request");
  if (!item) {
    BRISK_DEBUG_S(span, kSyncTarget, "No more items to receive from stream!");
    co_return false;
  }
  if (!*item) {
    BRISK_ERROR_S(span, kSyncTarget, "Receiving response, ending: {}", item->error().display());
    co_return false;
  }
  // The result has two layers: an empty outer one means that the payload is of another kind, and
  // an error inside means that the kind matched but decoding failed.
  auto update = codec::downcast<Kind>((*item)->inner);
  if (!update) {
    BRISK_ERROR_S(span, kSyncTarget, "invalid update type: {}", label);
    co_return true;
  }
  if (!*update) {
    BRISK_ERROR_S(span, kSyncTarget, "Decoding metadata update response, skipping: {}",
                  update->error().display());
    co_return true;
  }
  const auto sync_span =
      span.child("sync_metadata", platform::log::Level::Info,
                 Fields{{"epoch", std::to_string((*update)->epoch)}, {"spec", label}});
  auto syncing = sync_metadata<Kind>(cache, std::move(**update), sync_span);
  auto synced = co_await std::move(syncing);
  // After a failed sync the cache keeps its former content until a later update succeeds.
  if (!synced) BRISK_ERROR_S(span, kSyncTarget, "Processing updates: {}", synced.error().display());
  co_return true;
}

namespace {

using WatchStream = transport::ResponseStream<codec::ObjectApiWatchRequest>;

// The cache, signal and stream are owned by the coroutine's frame. That keeps the cache reference
// passed to handle_watch_item valid, and ties the stream's life to the loop.
template <class Kind>
asio::awaitable<void> dispatch_loop(std::shared_ptr<ObjectCache<Kind>> cache,
                                    std::shared_ptr<ShutdownSignal> shutdown, WatchStream stream) {
  const std::string label(Kind::kLabel);
  const auto span =
      platform::log::Span().child("dispatch_loop", platform::log::Level::Info, {{"spec", label}});
  BRISK_DEBUG_S(span, kSyncTarget, "{} starting dispatch loop", label);
  for (;;) {
    // Checked on each round, so a shutdown raised while an item was being handled ends the loop
    // before another wait begins.
    if (shutdown->is_set()) {
      BRISK_DEBUG_S(span, kSyncTarget, "{} shutdown exiting", label);
      break;
    }
    // Only the winner takes: when the shutdown listener wins, an unread
    // response stays in the stream's queue, and the stream goes with this
    // watcher.
    enum Won : std::size_t { kShutdown, kItem };  // the select's branches, in order
    auto selecting = platform::select(*shutdown, stream);
    auto r = co_await std::move(selecting);
    if (r.index() == kShutdown) break;
    auto handling = handle_watch_item<Kind>(*cache, std::move(std::get<kItem>(r)), span);
    if (!co_await std::move(handling)) break;
  }
  BRISK_DEBUG_S(span, kSyncTarget, "{} terminated", label);
}

}  // namespace

// Returns at once, and the loop runs on its own. The caller keeps no handle to it, so it can be
// stopped only through the shutdown signal or by the stream ending or failing.
template <class Kind>
void start_watcher(const asio::any_io_executor& ex, std::shared_ptr<ObjectCache<Kind>> cache,
                   std::shared_ptr<ShutdownSignal> shutdown,
                   transport::ResponseStream<codec::ObjectApiWatchRequest> stream,
                   const platform::log::Span& parent) {
  BRISK_DEBUG_SF(parent, kSyncTarget, (Fields{{"spec", std::string(Kind::kLabel)}}),
                 "spawning sync controller");
  // Creating the awaitable runs none of its body; the loop begins only when co_spawn launches it.
  // The arguments are moved into its frame, so nothing in it refers to this function's locals.
  auto task = dispatch_loop<Kind>(std::move(cache), std::move(shutdown), std::move(stream));
  // The completion handler is the one place where an exception escaping the loop can be noticed,
  // since nobody awaits the task.
  asio::co_spawn(platform::strand_of(ex), std::move(task), [](const std::exception_ptr& e) {
    platform::log_escaped(e, kSyncTarget, "watcher task failed");
  });
}

// The instantiations name the shared cache through this, so that the
// macro's argument never stands right before a `>>` (a type there cannot
// take the parentheses a macro argument should have).
template <class Kind>
using WatchedCache = std::shared_ptr<ObjectCache<Kind>>;

// The template bodies are in this source file, so other sources can link only against the kinds
// listed here; a further kind needs its own line.
#define FLUVIO_CORE_WATCHER(K)                                                                     \
  template platform::Result<StoreObject<K>, IoError> to_store_object<K>(codec::MetadataObject<K>); \
  template asio::awaitable<platform::Result<void, IoError>> sync_metadata<K>(                      \
      ObjectCache<K>&, codec::WatchUpdate<K>, platform::log::Span);                                \
  template asio::awaitable<bool> handle_watch_item<K>(                                             \
      ObjectCache<K>&, std::optional<transport::TResult<codec::ObjectApiWatchResponse>>,           \
      platform::log::Span);                                                                        \
  template void start_watcher<K>(                                                                  \
      const asio::any_io_executor&, WatchedCache<K>, std::shared_ptr<ShutdownSignal>,              \
      transport::ResponseStream<codec::ObjectApiWatchRequest>, const platform::log::Span&);
FLUVIO_CORE_WATCHER(codec::TopicKind)
FLUVIO_CORE_WATCHER(codec::PartitionKind)
FLUVIO_CORE_WATCHER(codec::SpuKind)
#undef FLUVIO_CORE_WATCHER

}  // namespace fluvio::core
