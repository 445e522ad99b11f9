// The writers of quoted text (debug forms, JSON, byte strings) copy the runs
// of bytes that stand for themselves whole and escape only the byte after
// each run: a megabyte of text is mostly one run.
//
//   append_escaped<Plain::Json>(out, s, [](std::string& out, unsigned char c) { ... });
//
// Eight bytes are looked at a time; the answer is that of a byte-by-byte
// scan.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

// The bytes a writer escapes, besides those below 0x20, '"' and '\\' that
// all of them escape.
enum class Plain {
  Json,   // nothing more
  Debug,  // and DEL
  Ascii,  // and DEL and every byte of 0x80 and above
};

// For the escapes the writers make of the bytes after a run.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

namespace detail {
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// Non-zero when a byte of x is below n (n at most 0x80).
constexpr std::uint64_t any_below(std::uint64_t x, std::uint8_t n) {
  return (x - kOnes * n) & ~x & kHighs;
}
constexpr std::uint64_t any_equal(std::uint64_t x, std::uint8_t b) {
  return any_below(x ^ (kOnes * b), 1);
}

template <Plain kind>
constexpr bool escaped(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  if constexpr (kind == Plain::Debug) return c == 0x7f;
  if constexpr (kind == Plain::Ascii) return c >= 0x7f;
  return false;
}
}  // namespace detail

// The index of the first byte at or after `from` that `kind` escapes, or
// s.size().
template <Plain kind>
std::size_t plain_run_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    std::uint64_t hit =
        detail::any_below(x, 0x20) | detail::any_equal(x, '"') | detail::any_equal(x, '\\');
    if constexpr (kind == Plain::Debug) hit |= detail::any_equal(x, 0x7f);
    if constexpr (kind == Plain::Ascii) hit |= detail::any_equal(x, 0x7f) | (x & detail::kHighs);
    if (hit) break;
  }
  while (i < s.size() && !detail::escaped<kind>(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Appends `s` to `out`, each byte that `kind` escapes replaced by what
// escape(out, byte) appends for it.
template <Plain kind, class Escape>
void append_escaped(std::string& out, std::string_view s, Escape&& escape) {
  std::size_t run = 0;
  for (std::size_t i = 0; (i = plain_run_end<kind>(s, i)) < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = i + 1;
    escape(out, c);
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace platform
