/*
 * Lets the transport sources name their shared log target briefly, as kLog.
 */
#pragma once

#include "fluvio/transport/error.hpp"
#include "platform/log.hpp"

namespace fluvio::transport {
inline constexpr const char* kLog = kLogTarget;
}
