#pragma once

namespace fluvio::transport {
inline constexpr const char* kLog = "fluvio::transport";
}
