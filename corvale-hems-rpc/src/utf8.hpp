// One UTF-8 sequence at a time, for the JSON reader (which must tell a
// sequence cut off by the end of the input from an invalid one) and for the
// lossy text form of the reader's error line.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvale_hems_rpc::detail {

struct Utf8Step {
  enum Kind { Valid, Invalid, Truncated } kind;
  // Valid: the sequence's length. Otherwise: the bytes before the first one
  // that does not fit (0 for a bad lead byte), so a decoder can replace a
  // valid prefix as one.
  std::size_t len;
};

// The sequence starting at s[i], a byte of 0x80 or above.
inline Utf8Step utf8_step(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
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
    std::size_t j = i + 1 + k;
    if (j >= s.size()) return {Utf8Step::Truncated, 1 + k};
    unsigned char cc = s[j];
    if (cc < (k == 0 ? lo : 0x80) || cc > (k == 0 ? hi : 0xBF)) return {Utf8Step::Invalid, 1 + k};
  }
  return {Utf8Step::Valid, 1 + need};
}

}  // namespace corvale_hems_rpc::detail
