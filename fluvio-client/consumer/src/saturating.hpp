// Offset arithmetic on values from the peer: it saturates at the ends of the
// 64-bit range instead of overflowing (undefined in C++).
#pragma once

#include <cstdint>

#include "platform/saturating.hpp"

namespace fluvio::consumer::detail {

// On 64-bit offsets; narrower operands (deltas, counts) convert.
inline std::int64_t sat_add(std::int64_t a, std::int64_t b) { return platform::sat_add(a, b); }
inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) { return platform::sat_sub(a, b); }

}  // namespace fluvio::consumer::detail
