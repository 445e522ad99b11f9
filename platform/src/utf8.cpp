#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {
// Past a run of ASCII, eight bytes at a time; at most seven ASCII bytes are
// left for the caller to step over one by one.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, 8);
    if (chunk & 0x8080808080808080ULL) break;
    i += 8;
  }
  return i;
}
}  // namespace

bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    i = ascii_run_end(s, i);
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    if (step.kind != Utf8Step::Valid) return false;
    i += step.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  // Valid text is copied a run at a time, up to the next bad sequence.
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    i = ascii_run_end(s, i);
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // The longest valid prefix of a bad sequence (or the lone byte) becomes
    // one replacement character, and reading resumes at the offending byte.
    const Utf8Step step = utf8_step(s, i);
    if (step.kind == Utf8Step::Valid) {
      i += step.len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append(kReplacement);
    i += step.len > 0 ? step.len : 1;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

}  // namespace platform
