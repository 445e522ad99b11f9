// The metadata sync controller: one watcher task per object kind reads the
// kind's watch stream and applies every update it carries to the kind's
// cache, until the stream ends, fails, or the shutdown signal is given.
//
// Threads: each watcher runs on a strand of its own, the only caller of
// sync_metadata() and handle_watch_item() on its cache; the shutdown
// signal may be set from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "fluvio/codec/watch.hpp"
#include "fluvio/core/store.hpp"
#include "fluvio/transport/multiplexer.hpp"
#include "platform/event.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

namespace fluvio::core {

inline constexpr const char* kSyncTarget = "fluvio::metadata::sync";

// Set once, never cleared; wakes every listener when set.
using ShutdownSignal = platform::Event;

// The object with the empty context; for partitions the key parsed from the
// name (InvalidData "problem converting: invalid partition syntax: {name}").
template <class Kind>
platform::Result<StoreObject<Kind>, platform::IoError> to_store_object(
    codec::MetadataObject<Kind> object);

// Applies one update: a non-empty object list is a full sync, else a
// non-empty change list a partial one, else nothing. Every object is
// converted before the cache is touched; one failure rejects the whole
// update (InvalidData "problem converting: " and the failure's text).
template <class Kind>
boost::asio::awaitable<platform::Result<void, platform::IoError>> sync_metadata(
    ObjectCache<Kind>& cache, codec::WatchUpdate<Kind> update, platform::log::Span span = {});

// What one result of the watch stream means to the watcher; false: the
// watcher ends (after its log line). `span`: the watcher's dispatch_loop.
template <class Kind>
boost::asio::awaitable<bool> handle_watch_item(
    ObjectCache<Kind>& cache, std::optional<transport::TResult<codec::ObjectApiWatchResponse>> item,
    platform::log::Span span = {});

// Spawns the kind's detached watcher task on `ex`; `parent`: the spans of
// the caller, for the line that says so.
template <class Kind>
void start_watcher(const boost::asio::any_io_executor& ex, std::shared_ptr<ObjectCache<Kind>> cache,
                   std::shared_ptr<ShutdownSignal> shutdown,
                   transport::ResponseStream<codec::ObjectApiWatchRequest> stream,
                   const platform::log::Span& parent = {});

}  // namespace fluvio::core
