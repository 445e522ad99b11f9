// Semantic versions (Semantic Versioning 2.0.0): major.minor.patch with an
// optional pre-release part after "-" and an optional build part after "+".
//
// Versions are totally ordered: by major, minor and patch; then a version
// without a pre-release part above one with it, pre-release identifiers
// compared one by one (numeric ones by value and below alphanumeric ones,
// alphanumeric ones by their bytes, a shorter list below a longer one with
// the same start); then the build part the same way, where no build part
// comes first. Two versions are equal only when all parts are.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when absent
  std::string build;  // dot-separated identifiers, empty when absent

  // Nothing for a text that is not a semantic version ("1.2", "01.2.3",
  // "1.2.3-", "1.2.3-a..b", a value beyond 64 bits, ...).
  static std::optional<SemVer> parse(std::string_view text);
  // The canonical text: "1.2.3", "1.2.3-alpha.1+build.5".
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

}  // namespace platform
