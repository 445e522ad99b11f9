#include "platform/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace platform {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

// Slicing-by-8 tables: kTable[k][b] is the register after byte b followed by
// k zero bytes.
struct Tables {
  std::uint32_t t[8][256];
};

constexpr Tables make_tables() {
  Tables tb{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
    tb.t[0][b] = c;
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < 8; ++k) tb.t[k][b] = (tb.t[k - 1][b] >> 8) ^ tb.t[0][tb.t[k - 1][b] & 0xFF];
  }
  return tb;
}

constexpr Tables kTables = make_tables();

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // x86 and the other targets we build for are little-endian
}

}  // namespace

std::uint32_t crc32c_portable_extend(std::uint32_t crc, const std::uint8_t* p, std::size_t len) {
  const auto& t = kTables.t;
  std::uint32_t c = ~crc;
  while (len >= 8) {
    const std::uint64_t w = load_le64(p) ^ c;
    c = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
        t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

#if defined(__x86_64__)

namespace {

// Combining three streams needs "advance this register over n zero bytes",
// a linear map on the 32 register bits; it is tabulated per register byte
// for the two stream lengths used.
constexpr std::size_t kLong = 8192;
constexpr std::size_t kShort = 256;

using Matrix = std::array<std::uint32_t, 32>;

constexpr std::uint32_t times(const Matrix& m, std::uint32_t v) {
  std::uint32_t sum = 0;
  for (int i = 0; v; ++i, v >>= 1) {
    if (v & 1) sum ^= m[i];
  }
  return sum;
}

constexpr Matrix square(const Matrix& m) {
  Matrix r{};
  for (int i = 0; i < 32; ++i) r[i] = times(m, m[i]);
  return r;
}

using ShiftTable = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ShiftTable make_shift(std::size_t zero_bytes) {
  // One zero bit, then squared up to one zero byte.
  Matrix op{};
  op[0] = kPoly;
  for (int i = 1; i < 32; ++i) op[i] = 1u << (i - 1);
  for (int i = 0; i < 3; ++i) op = square(op);
  // op is now "one zero byte"; compose the powers of two that sum to n.
  Matrix acc{};
  for (int i = 0; i < 32; ++i) acc[i] = 1u << i;
  for (std::size_t n = zero_bytes; n; n >>= 1) {
    if (n & 1) {
      Matrix next{};
      for (int i = 0; i < 32; ++i) next[i] = times(op, acc[i]);
      acc = next;
    }
    op = square(op);
  }
  ShiftTable tb{};
  for (int k = 0; k < 4; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) tb[k][b] = times(acc, b << (8 * k));
  }
  return tb;
}

const ShiftTable kShiftLong = make_shift(kLong);
const ShiftTable kShiftShort = make_shift(kShort);

std::uint32_t shift(const ShiftTable& t, std::uint32_t c) {
  return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

__attribute__((target("sse4.2"))) std::uint64_t three_way(std::uint64_t c0, const std::uint8_t* p,
                                                          std::size_t block,
                                                          const ShiftTable& table) {
  std::uint64_t c1 = 0, c2 = 0;
  const std::uint8_t* end = p + block;
  while (p < end) {
    c0 = _mm_crc32_u64(c0, load_le64(p));
    c1 = _mm_crc32_u64(c1, load_le64(p + block));
    c2 = _mm_crc32_u64(c2, load_le64(p + 2 * block));
    p += 8;
  }
  std::uint32_t c = shift(table, static_cast<std::uint32_t>(c0)) ^ static_cast<std::uint32_t>(c1);
  return shift(table, c) ^ static_cast<std::uint32_t>(c2);
}

}  // namespace

bool crc32c_hw_available() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}

__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw_extend(std::uint32_t crc,
                                                                 const std::uint8_t* p,
                                                                 std::size_t len) {
  std::uint64_t c = ~crc;
  while (len && (reinterpret_cast<std::uintptr_t>(p) & 7)) {
    c = _mm_crc32_u8(static_cast<std::uint32_t>(c), *p++);
    --len;
  }
  while (len >= 3 * kLong) {
    c = three_way(c, p, kLong, kShiftLong);
    p += 3 * kLong;
    len -= 3 * kLong;
  }
  while (len >= 3 * kShort) {
    c = three_way(c, p, kShort, kShiftShort);
    p += 3 * kShort;
    len -= 3 * kShort;
  }
  while (len >= 8) {
    c = _mm_crc32_u64(c, load_le64(p));
    p += 8;
    len -= 8;
  }
  while (len--) c = _mm_crc32_u8(static_cast<std::uint32_t>(c), *p++);
  return ~static_cast<std::uint32_t>(c);
}

std::uint32_t crc32c_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  return crc32c_hw_available() ? crc32c_hw_extend(crc, data, len)
                               : crc32c_portable_extend(crc, data, len);
}

#else

bool crc32c_hw_available() { return false; }
std::uint32_t crc32c_hw_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  return crc32c_portable_extend(crc, data, len);
}
std::uint32_t crc32c_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  return crc32c_portable_extend(crc, data, len);
}

#endif

}  // namespace platform
