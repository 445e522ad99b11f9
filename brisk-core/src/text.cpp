/*
 * Checks UTF-8 and trims white space from both ends of a text, one code point at a time. The
 * result is a view into the caller's text, so it must not outlive it.
 */
#include "brisk_core/text.hpp"

#include "platform/utf8.hpp"

namespace brisk_core {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return platform::utf8_valid(s); }

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto d = platform::utf8_decode(s, begin);
    if (!d || !is_white_space(d->value)) break;
    begin += d->len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto d = platform::utf8_decode(s, start);
    // The length check keeps malformed bytes: unless the decoded code point ends exactly at end,
    // trimming stops there.
    if (!d || start + d->len != end || !is_white_space(d->value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace brisk_core
