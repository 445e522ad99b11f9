/*
 * Gives the socket wait in seconds from FLV_SOCKET_WAIT, read once on the first call and kept, or
 * a default when the text is not a whole unsigned number.
 */
#include "fluvio/transport/socket_wait.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace fluvio::transport {

std::uint64_t parse_socket_wait(const char* text) {
  if (text == nullptr) return kDefaultSocketWaitSecs;
  const char* p = text;
  const char* end = text + std::strlen(text);
  // from_chars accepts no plus sign, so one is stepped over here; the digit check then refuses
  // "++5" and "+".
  if (p != end && *p == '+') ++p;
  if (p == end || *p < '0' || *p > '9') return kDefaultSocketWaitSecs;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(p, end, v);
  // Trailing text or a value beyond 64 bits gives the default: "30s" is not read as 30.
  if (ec != std::errc() || ptr != end) return kDefaultSocketWaitSecs;
  return v;
}

std::uint64_t socket_wait_time() {
  static const std::uint64_t secs = parse_socket_wait(std::getenv("FLV_SOCKET_WAIT"));
  return secs;
}

}  // namespace fluvio::transport
