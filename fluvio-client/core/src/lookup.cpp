/*
 * Finds metadata objects in a local cache and, when one is missing, waits once for the cache to
 * change and searches again. lookup_by_key wraps its key in a search and hands it to
 * lookup_and_wait, which bounds the wait by the caller's timeout or else by one taken from the
 * environment. An expired wait is a TimedOut error, while a second search that finds nothing is a
 * success holding an empty optional, so callers must tell the two apart.
 */
#include "fluvio/core/lookup.hpp"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/log.hpp"
#include "platform/select.hpp"

namespace fluvio::core {

using platform::log::Fields;

// Takes decimal digits after at most one leading '+'. Null, empty text, a lone "+", a sign or unit
// such as "-1" or "5s", and a value too big for 64 bits all give the default, so the caller sees
// no error. "+250" gives 250 and "0" gives 0.
std::uint64_t parse_metadata_timeout(const char* text) {
  if (!text) return kDefaultMetadataTimeoutMs;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultMetadataTimeoutMs;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultMetadataTimeoutMs;
    const std::uint64_t d = std::uint64_t(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 passes and gives exactly kMax, while 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (kMax - d) / 10) return kDefaultMetadataTimeoutMs;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t metadata_timeout_ms() {
  // The environment is read on the first call only; later changes to the variable have no effect
  // on this process.
  static const std::uint64_t value = parse_metadata_timeout(std::getenv("FLV_METADATA_TIMEOUT"));
  return value;
}

// An empty result means the deadline lies beyond what the clock can hold, and lookup_and_wait then
// waits with no deadline.
std::optional<std::chrono::steady_clock::time_point> saturating_deadline(
    std::chrono::steady_clock::time_point now, std::uint64_t ms) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono;
  // The room left on the clock, in whole milliseconds.
  const auto room = duration_cast<milliseconds>(Clock::time_point::max() - now).count();
  // The sign is tested before the cast, which would turn a negative count into a huge one. Values
  // of ms that pass are below room, so they also fit the signed cast in the next step.
  if (room < 0 || ms >= std::uint64_t(room)) return std::nullopt;
  return now + duration_cast<Clock::duration>(milliseconds(std::int64_t(ms)));
}

template <class Kind>
boost::asio::awaitable<LookupResult<Kind>> lookup_and_wait(
    std::shared_ptr<const ObjectCache<Kind>> cache, Search<Kind> search, platform::log::Span parent,
    std::optional<std::uint64_t> timeout_ms) {
  // Lazy spans: a look-up runs for every flush, and builds nothing while no
  // record would be kept.
  const auto span =
      parent.child_lazy("lookup_and_wait", platform::log::Level::Info, [] { return Fields{}; });
  auto searching = search(*cache);
  if (auto found = co_await std::move(searching)) co_return LookupResult<Kind>(std::move(found));

  // An explicit timeout of 0 counts as given and does not fall back to the default.
  const std::uint64_t ms = timeout_ms ? *timeout_ms : metadata_timeout_ms();
  const auto at = saturating_deadline(std::chrono::steady_clock::now(), ms);
  auto waiter = cache->change_waiter();
  bool timed_out = false;
  if (at) {
    enum Won : std::size_t { kChange, kDeadline };  // the select's branches, in order
    auto selecting = platform::select(waiter.select_branch(span), platform::deadline(*at));
    auto r = co_await std::move(selecting);
    timed_out = r.index() == kDeadline;
  } else {
    auto selecting = platform::select(waiter.select_branch(span));
    co_await std::move(selecting);
  }
  if (timed_out) {
    const std::string label(ObjectCache<Kind>::label());
    BRISK_DEBUG_SF(span, kStoreTarget, (Fields{{"SPEC", label}, {"Timeout", std::to_string(ms)}}),
                   "store look up timeout expired");
    co_return platform::unexpected(platform::IoError::custom(
        platform::IoKind::TimedOut, "timed out searching metadata " + label +
                                        " failed due to timeout: " + std::to_string(ms) + " ms"));
  }
  // Any change to this cache ends the wait, even one to an unrelated object, and there is no
  // second wait. The result can therefore be empty before the timeout has passed.
  auto searching_again = search(*cache);
  auto found = co_await std::move(searching_again);
  co_return LookupResult<Kind>(std::move(found));
}

template <class Kind>
boost::asio::awaitable<LookupResult<Kind>> lookup_by_key(
    std::shared_ptr<const ObjectCache<Kind>> cache, Key<Kind> key, platform::log::Span parent,
    std::optional<std::uint64_t> timeout_ms) {
  auto span = parent.child_lazy("lookup_by_key", platform::log::Level::Info, [&key] {
    return Fields{{"key", key_debug(key)}, {"Store", std::string(ObjectCache<Kind>::label())}};
  });
  // The closure keeps its key and passes a copy to find_object, since the search may run twice.
  Search<Kind> search = [key = std::move(key)](const ObjectCache<Kind>& c) {
    return c.find_object(key);
  };
  auto looking =
      lookup_and_wait<Kind>(std::move(cache), std::move(search), std::move(span), timeout_ms);
  co_return co_await std::move(looking);
}

// The instantiations spell the nested types through these, so that the
// macro's argument never stands right before a `>>` (a type there cannot
// take the parentheses a macro argument should have).
template <class Kind>
using LookupTask = boost::asio::awaitable<LookupResult<Kind>>;
template <class Kind>
using LookupCache = std::shared_ptr<const ObjectCache<Kind>>;

#define FLUVIO_CORE_LOOKUP(K)                                                               \
  template LookupTask<K> lookup_and_wait<K>(LookupCache<K>, Search<K>, platform::log::Span, \
                                            std::optional<std::uint64_t>);                  \
  template LookupTask<K> lookup_by_key<K>(LookupCache<K>, Key<K>, platform::log::Span,      \
                                          std::optional<std::uint64_t>);
FLUVIO_CORE_LOOKUP(codec::TopicKind)
FLUVIO_CORE_LOOKUP(codec::PartitionKind)
FLUVIO_CORE_LOOKUP(codec::SpuKind)
#undef FLUVIO_CORE_LOOKUP

}  // namespace fluvio::core
