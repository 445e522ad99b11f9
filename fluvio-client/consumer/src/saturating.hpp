// Offset arithmetic on values from the peer: it saturates at the ends of the
// 64-bit range instead of overflowing (undefined in C++).
#pragma once

#include "platform/saturating.hpp"

namespace fluvio::consumer::detail {

using platform::sat_add;
using platform::sat_sub;

}  // namespace fluvio::consumer::detail
