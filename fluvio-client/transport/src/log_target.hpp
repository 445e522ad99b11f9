#pragma once

#include "fluvio/transport/error.hpp"

namespace fluvio::transport {
inline constexpr const char* kLog = kLogTarget;
}

#include "platform/log.hpp"

// Log events on the per-request path are formatted only while a sink is
// installed; without one they would be dropped after formatting. `kind` is
// the macro's suffix: TRACE, DEBUG_F, INFO_S (with a span), TRACE_SF, ...
#define FLV_LOG(kind, ...)                                     \
  do {                                                         \
    if (::platform::log::enabled()) BRISK_##kind(__VA_ARGS__); \
  } while (0)
