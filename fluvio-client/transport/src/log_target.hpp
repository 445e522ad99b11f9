#pragma once

#include "fluvio/transport/error.hpp"

namespace fluvio::transport {
inline constexpr const char* kLog = kLogTarget;
}

#include "platform/log.hpp"

// `kind` is the platform macro's suffix: TRACE, DEBUG_F, INFO_S (with a
// span), TRACE_SF, ...
#define FLV_LOG(kind, ...) BRISK_##kind(__VA_ARGS__)
