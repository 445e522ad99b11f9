// UTF-8 checks and repair for text that comes from outside (file names,
// peers' bytes, record values).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One UTF-8 sequence: for a reader that must tell a sequence cut off by the
// end of its input from an invalid one.
struct Utf8Step {
  enum Kind { Valid, Invalid, Truncated } kind;
  // Valid: the sequence's length. Otherwise: the bytes before the first one
  // that does not fit (0 for a bad lead byte), so a decoder can replace a
  // valid prefix as one.
  std::size_t len;
};

// The sequence starting at s[i], a byte of 0x80 or above. Overlong forms,
// surrogates and values past U+10FFFF are invalid.
inline Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Step::Invalid, 0};
  }
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t j = i + 1 + k;
    if (j >= s.size()) return {Utf8Step::Truncated, 1 + k};
    const auto cc = static_cast<unsigned char>(s[j]);
    if (cc < (k == 0 ? lo : 0x80) || cc > (k == 0 ? hi : 0xBF)) return {Utf8Step::Invalid, 1 + k};
  }
  return {Utf8Step::Valid, 1 + need};
}

// True when all of `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// Replaces every invalid UTF-8 sequence of `bytes` by U+FFFD: a sequence that
// breaks off is replaced once, up to the byte where it broke, and reading
// resumes there (the usual "maximal subpart" rule).
std::string utf8_lossy(std::string_view bytes);

// One code point and the length of its sequence.
struct Utf8CodePoint {
  char32_t value;
  std::size_t len;
};

// The code point whose sequence starts at s[i] (any byte), or nothing when
// the bytes there are not well-formed UTF-8 (by utf8_step's rules).
inline std::optional<Utf8CodePoint> utf8_decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Utf8CodePoint{b0, 1};
  const Utf8Step step = utf8_step(s, i);
  if (step.kind != Utf8Step::Valid) return std::nullopt;
  // The lead byte keeps 7 - len bits of the value (5, 4 or 3), each
  // continuation byte 6.
  char32_t cp = b0 & (0x7F >> step.len);
  for (std::size_t k = 1; k < step.len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return Utf8CodePoint{cp, step.len};
}

}  // namespace platform
