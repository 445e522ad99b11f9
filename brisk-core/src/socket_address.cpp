#include "brisk_core/socket_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

#include "platform/host_port.hpp"

namespace brisk_core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, no sign, leading zeros allowed (as port numbers are
// commonly written), the whole text consumed and within the type's range.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Four decimal octets; a leading zero is refused because other tools read it
// as octal.
bool parse_ipv4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const size_t dot = s.find('.');
    const std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return false;
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    auto v = parse_decimal<unsigned>(part);
    if (!v || *v > 255) return false;
    out[i] = static_cast<std::uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

std::string ipv4_text(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::uint16_t g[8];
  for (std::size_t i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // IPv4-mapped addresses keep their dotted tail.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return "::ffff:" + ipv4_text(b.data() + 12);
  }
  // The longest run of two or more zero groups (the first of equal runs)
  // becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  const auto split = platform::split_host_port(text);
  if (!split) return std::nullopt;
  std::string_view host = split->host;
  if (split->bracketed) {
    if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
      auto scope = parse_decimal<std::uint32_t>(host.substr(pct + 1));
      if (!scope) return std::nullopt;
      a.scope_id = *scope;
      host = host.substr(0, pct);
    }
    // inet_pton needs a terminated string; an IPv6 text is at most 45 chars.
    if (host.size() > 45) return std::nullopt;
    char buf[46];
    host.copy(buf, host.size());
    buf[host.size()] = '\0';
    if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
    a.is_v6 = true;
  } else if (!parse_ipv4(host, a.bytes.data())) {
    return std::nullopt;
  }
  auto port = parse_decimal<std::uint16_t>(split->port);
  if (!port) return std::nullopt;
  a.port = *port;
  return a;
}

std::string SocketAddress::to_string() const {
  if (!is_v6) return fmt::format("{}:{}", ipv4_text(bytes.data()), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_text(bytes), scope_id, port);
  return fmt::format("[{}]:{}", ipv6_text(bytes), port);
}

}  // namespace brisk_core
