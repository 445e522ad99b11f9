// The time a serial exchange waits for its reply: FLV_SOCKET_WAIT seconds,
// 60 by default.
#pragma once

#include <cstdint>

namespace fluvio::transport {

inline constexpr std::uint64_t kDefaultSocketWaitSecs = 60;

// An optional "+", then one or more decimal digits that fit in 64 bits;
// anything else (absent included) gives the default.
std::uint64_t parse_socket_wait(const char* text);
// Read once per process, on first use.
std::uint64_t socket_wait_time();

}  // namespace fluvio::transport
