/*
 * Parses version text into three numbers with optional pre-release and build parts, prints it back
 * and defines a total order. Parsing cuts suffixes off the end, build first, then pre-release, and
 * what remains must be exactly three numbers; one bad part rejects the whole text. Both suffixes
 * are checked and compared as dot-separated identifiers by the same helpers. Build parts take part
 * in the order, although Semantic Versioning ignores them for precedence.
 */
#include "platform/semver.hpp"

#include <vector>

namespace platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string as well, so callers that need a digit check for emptiness themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A numeric part: digits only, no leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    // 18446744073709551615 still fits; with a last digit of 6 the addition overflows and the
    // number is refused rather than wrapped.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty string gives one empty piece,
// which lets callers reject stray dots. The pieces are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Identifiers are non-empty runs of [0-9A-Za-z-]; numeric pre-release
// identifiers may not have leading zeros (build ones may).
bool valid_identifiers(std::string_view s, bool pre) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
    }
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // Digits only; compare by value without converting (they may be long).
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  auto sa = strip(a), sb = strip(b);
  // Without leading zeros the longer number is the larger, and at equal length text order is
  // numeric order.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (auto c = sa.compare(sb); c != 0) return c <=> 0;
  // Equal values are told apart by their zeros: "007" sorts after "7", so different build texts
  // don't compare equal.
  return a.size() <=> b.size();
}

// The first differing identifier decides, and a numeric one sorts below one with letters:
// "alpha.1" before "alpha.beta". If one list is the start of the other, the shorter sorts first:
// "alpha" before "alpha.1".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto xa = split_dots(a), xb = split_dots(b);
  for (std::size_t i = 0; i < xa.size() && i < xb.size(); ++i) {
    const bool na = all_digits(xa[i]), nb = all_digits(xb[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric_text(xa[i], xb[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = xa[i].compare(xb[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return xa.size() <=> xb.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build goes first because it may hold a hyphen: in "1.0.0+a-b" the hyphen must not start a
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-a-b" has the pre-release "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  auto parts = split_dots(rest);
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_number(parts[0]), minor = parse_number(parts[1]),
       patch = parse_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release sorts above its own pre-releases: 1.0.0 after 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // The other way round from pre-releases: 1.0.0 sorts before 1.0.0+1.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace platform
