// Metadata look-ups: find an object in a cache, waiting, bounded by the
// metadata time-out, only while the cache has never published a change.
// On a cache that has been filled, a missing object is absent at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "fluvio/core/store.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

namespace fluvio::core {

inline constexpr std::uint64_t kDefaultMetadataTimeoutMs = 60000;

// FLV_METADATA_TIMEOUT's value: an optional '+', then one or more digits
// that fit in 64 bits; anything else (absent, blanks, a sign '-', an empty
// text) gives the default.
std::uint64_t parse_metadata_timeout(const char* text);
// Read once per process, the first time a look-up has to wait.
std::uint64_t metadata_timeout_ms();

// Found (a copy), absent (nullopt), or the time-out error (TimedOut,
// "timed out searching metadata {label} failed due to timeout: {ms} ms").
template <class Kind>
using LookupResult = platform::Result<std::optional<StoreObject<Kind>>, platform::IoError>;

// One search of the cache (it waits for the cache's read lock).
template <class Kind>
using Search = std::function<boost::asio::awaitable<std::optional<StoreObject<Kind>>>(
    const ObjectCache<Kind>&)>;

// Runs in the span "lookup_and_wait" inside `parent`. `timeout_ms` unset:
// metadata_timeout_ms(). A time-out too large for the clock waits for ever.
template <class Kind>
boost::asio::awaitable<LookupResult<Kind>> lookup_and_wait(
    std::shared_ptr<const ObjectCache<Kind>> cache, Search<Kind> search,
    platform::log::Span parent = {}, std::optional<std::uint64_t> timeout_ms = std::nullopt);

// Runs in the span "lookup_by_key" (fields `key`, `Store`) inside `parent`.
template <class Kind>
boost::asio::awaitable<LookupResult<Kind>> lookup_by_key(
    std::shared_ptr<const ObjectCache<Kind>> cache, Key<Kind> key, platform::log::Span parent = {},
    std::optional<std::uint64_t> timeout_ms = std::nullopt);

// now + ms, or nothing when that is beyond the steady clock's range.
std::optional<std::chrono::steady_clock::time_point> saturating_deadline(
    std::chrono::steady_clock::time_point now, std::uint64_t ms);

}  // namespace fluvio::core
