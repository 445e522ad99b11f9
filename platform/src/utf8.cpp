#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {
// The index of the first sequence at or after `i` that is not valid UTF-8,
// or s.size(); `bad` receives that sequence's step. ASCII goes eight bytes at
// a time, the bytes around it one by one.
std::size_t valid_run_end(std::string_view s, std::size_t i, Utf8Step& bad) {
  while (i < s.size()) {
    for (std::uint64_t chunk; i + 8 <= s.size(); i += 8) {
      std::memcpy(&chunk, s.data() + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    if (step.kind != Utf8Step::Valid) {
      bad = step;
      return i;
    }
    i += step.len;
  }
  return s.size();
}
}  // namespace

bool utf8_valid(std::string_view s) {
  Utf8Step bad{};
  return valid_run_end(s, 0, bad) == s.size();
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  // Valid text is copied a run at a time, up to the next bad sequence. The
  // longest valid prefix of a bad sequence (or the lone byte) becomes one
  // replacement character, and reading resumes at the offending byte.
  std::size_t run = 0;
  Utf8Step bad{};
  for (std::size_t i; (i = valid_run_end(s, run, bad)) < s.size();) {
    out.append(s.data() + run, i - run);
    out.append(kReplacement);
    run = i + (bad.len > 0 ? bad.len : 1);
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

}  // namespace platform
