// Helpers shared by the codec tests: hex byte vectors and encoding shortcuts.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fluvio/codec/codec.hpp"
#include "platform/hex.hpp"

namespace codec_test {

// "00 12 ab" -> {0x00, 0x12, 0xab}; spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    const int v = platform::hex_digit(static_cast<unsigned char>(c));
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return s;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Encodes v and checks that write_size agreed with the bytes written.
template <class T>
std::vector<std::uint8_t> encoded(const T& v, fluvio::codec::ApiVersion ver) {
  std::vector<std::uint8_t> out;
  auto st = fluvio::codec::encode(v, out, ver);
  EXPECT_TRUE(st) << st.error().display();
  EXPECT_EQ(out.size(), fluvio::codec::write_size(v, ver));
  return out;
}

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<no error>") : r.error().display();
}
template <class R>
platform::IoKind error_kind(const R& r) {
  return r ? platform::IoKind::Other : r.error().kind;
}

// Bits from a fixed seed, so that a failing generated case comes back on the
// next run; the generators of test values build on it.
class Random {
 public:
  explicit Random(std::uint32_t seed) : rng_(seed) {}
  std::uint64_t bits() { return rng_(); }
  std::size_t below(std::size_t n) { return n ? bits() % n : 0; }

 private:
  std::mt19937_64 rng_;
};

}  // namespace codec_test
