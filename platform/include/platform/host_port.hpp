// Splitting an address of the form "host:port" into its two parts, the one
// rule for every peer address the daemon and its clients take.
//
//   "127.0.0.1:2223" -> {"127.0.0.1", "2223"}
//   "[::1]:9003"     -> {"::1", "9003", bracketed}
//   "::1:9010"       -> {"::1", "9010"}  (a cluster's metadata joins an
//                                          announced IPv6 host to its port
//                                          without brackets)
//
// It checks only the form: whether the host is an address or a name, and the
// port a number, is for the caller to judge. The views point into the text.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;
  bool bracketed = false;  // the host stood in brackets
};

// The port is what follows the last colon, or the colon right after a
// closing bracket. Nullopt when there is no colon, a bracket is left open, or
// anything but a colon follows the closing bracket.
inline std::optional<HostPort> split_host_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    return HostPort{text.substr(1, close - 1), text.substr(close + 2), true};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPort{text.substr(0, colon), text.substr(colon + 1), false};
}

}  // namespace platform
