/*
 * Carries a timeout on the wire as a signed 32-bit count of milliseconds, held in memory as a
 * Duration. validate has to accept a value before encode sees it, because encode narrows without
 * checking.
 */
#include "fluvio/codec/produce.hpp"

namespace fluvio::codec {

namespace {
constexpr std::uint64_t kMaxMillis = INT32_MAX;
}

// The largest duration accepted is 2147483 s and 647 ms; one millisecond more is refused.
Status TimeoutMillis::validate(const platform::Duration& v) {
  // Seconds beyond what fits are refused before anything is multiplied.
  if (v.secs > kMaxMillis / 1000 + 1 || v.secs * 1000 + v.nanos / 1'000'000 > kMaxMillis) {
    return invalid_input("Timeout must fit into 4 bytes integer value");
  }
  return {};
}

Status TimeoutMillis::encode(const platform::Duration& v, Writer& w, ApiVersion ver) {
  // Parts of a millisecond are dropped: 1 s with 999,999 ns goes out as 1000.
  const auto ms = static_cast<std::int32_t>(v.secs * 1000 + v.nanos / 1'000'000);
  return Codec<std::int32_t>::encode(ms, w, ver);
}

Status TimeoutMillis::decode(platform::Duration& v, Reader& r, ApiVersion ver) {
  std::int32_t ms = 0;
  BRISK_TRY(Codec<std::int32_t>::decode(ms, r, ver));
  if (ms < 0) return invalid_data("negative timeout");
  v = platform::Duration{static_cast<std::uint64_t>(ms) / 1000,
                         static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  return {};
}

}  // namespace fluvio::codec
