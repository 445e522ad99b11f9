// A socket address as the configuration takes it: an IPv4 address and a port
// ("127.0.0.1:2223") or an IPv6 address in square brackets and a port
// ("[::1]:2223", optionally with a numeric scope, "[fe80::1%2]:80"). Host names
// are not addresses; resolving them is not the configuration's business.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisk_core {

struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  static std::optional<SocketAddress> parse(std::string_view text);

  // The standard text form; IPv6 in its shortest form (RFC 5952), in brackets.
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace brisk_core
