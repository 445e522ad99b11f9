#include "platform/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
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

namespace {

__attribute__((target("sse4.2"))) std::uint64_t crc32_serial(std::uint64_t c, const std::uint8_t* p,
                                                             std::size_t len) {
  for (; len >= 8; p += 8, len -= 8) c = _mm_crc32_u64(c, load_le64(p));
  for (; len; --len) c = _mm_crc32_u8(static_cast<std::uint32_t>(c), *p++);
  return c;
}

}  // namespace

namespace {

// The register after p[0, len) from register c, three streams at a time.
__attribute__((target("sse4.2"))) std::uint64_t three_streams(std::uint64_t c,
                                                              const std::uint8_t* p,
                                                              std::size_t len) {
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
  return crc32_serial(c, p, len);
}

}  // namespace

std::uint32_t crc32c_hw_extend(std::uint32_t crc, const std::uint8_t* p, std::size_t len) {
  return ~static_cast<std::uint32_t>(three_streams(~crc, p, len));
}

namespace {

// Folding with carry-less multiplication. A 128-bit lane holds 16 message
// bytes; as everywhere in this reflected CRC, bit i of the stream is the
// coefficient of the highest remaining power, so the lane's low 64 bits H
// (the first 8 bytes) and high 64 bits L stand for H*x^64 + L. Moving the
// lane d bits further on multiplies it by x^d, and modulo P that is
//   H * (x^(64+d) mod P) + L * (x^d mod P),
// two carry-less products that fit in a lane, added (xor) to the lane d
// bits later. Lanes are never reduced inside the loop: the last 16 bytes
// left standing go through the crc32 instruction, which does the reduction
// (crc32 of a 128-bit X from register 0 is X*x^32 mod P).
//
// Constants are 32-bit reflected polynomials (bit i is the coefficient of
// x^(31-i)), which pclmulqdq reads as 64-bit values multiplied by x^32; its
// product, read as a 128-bit lane, is one more factor of x. Hence the
// exponents 64 + d - 33 and d - 33.
constexpr std::uint32_t x_pow_mod(std::size_t n) {
  std::uint32_t v = 0x80000000u;  // x^0
  for (; n; --n) v = (v >> 1) ^ ((v & 1) ? kPoly : 0);
  return v;
}
static_assert(x_pow_mod(31) == 1u);     // x^31 is the lowest bit
static_assert(x_pow_mod(32) == kPoly);  // x^32 = P - x^32 modulo P

struct FoldBy {
  std::uint64_t low;   // multiplier for the lane's first 8 bytes
  std::uint64_t high;  // and for its last 8
};

// Variables, so that the constants are computed by the compiler whatever
// the optimisation level.
template <std::size_t Bytes>
constexpr FoldBy kFoldBy = {x_pow_mod(8 * Bytes + 31), x_pow_mod(8 * Bytes - 33)};

__attribute__((target("pclmul,sse4.2"))) inline __m128i fold_constants(FoldBy k) {
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

// lane * x^d + next, for the d of k.
__attribute__((target("pclmul,sse4.2"))) inline __m128i fold(__m128i lane, __m128i k,
                                                             __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
      next);
}

__attribute__((target("pclmul,sse4.2"))) inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four consecutive lanes to one lane congruent to them, standing where the
// last one stands.
__attribute__((target("pclmul,sse4.2"))) inline __m128i combine4(__m128i l0, __m128i l1, __m128i l2,
                                                                 __m128i l3) {
  const __m128i r = fold(l0, fold_constants(kFoldBy<48>), l3);
  return fold(l1, fold_constants(kFoldBy<32>), fold(l2, fold_constants(kFoldBy<16>), r));
}

// The register after the lane, with every earlier byte folded into it.
__attribute__((target("pclmul,sse4.2"))) inline std::uint64_t reduce(__m128i lane) {
  const std::uint64_t c = _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(lane)));
  return _mm_crc32_u64(c, static_cast<std::uint64_t>(_mm_extract_epi64(lane, 1)));
}

// Folds the remaining whole 16-byte steps into the lane, then reduces it.
__attribute__((target("pclmul,sse4.2"))) std::uint64_t finish(__m128i lane, const std::uint8_t*& p,
                                                              std::size_t& len) {
  const __m128i k16 = fold_constants(kFoldBy<16>);
  for (; len >= 16; p += 16, len -= 16) lane = fold(lane, k16, load128(p));
  return reduce(lane);
}

// The register c followed by n zero bytes, c * x^(8n) mod P, given
// k = kShiftBy<n> = x^(8n-33) mod P: the product c*k of at most 63 bits is
// read back from pclmulqdq's low half as c*k*x, and crc32 of it from
// register 0 multiplies by x^32 and reduces.
template <std::size_t Bytes>
constexpr std::uint32_t kShiftBy = x_pow_mod(8 * Bytes - 33);

__attribute__((target("pclmul,sse4.2"))) inline std::uint64_t shift(std::uint64_t c,
                                                                    std::uint32_t k) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(c)),
                                               _mm_cvtsi64_si128(static_cast<long long>(k)), 0);
  return _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(product)));
}

// The 128-bit path: folding 16 bytes takes two pclmulqdq, which on the AMD
// EPYC we run on issue about one every second cycle, so folding alone does
// 11 GB/s against the three crc32 streams' 20. pclmulqdq and crc32 run on
// different execution units, though, so each chunk is split between four
// folded lanes and three crc32 streams that run in the same loop, 64 bytes
// folded to 3 x 64 crc32'd a step: 25 to 33 GB/s against the streams' 21
// in codec_bench over 1 MiB (eight lanes did no better).
constexpr std::size_t kClmulLanes = 4;
constexpr std::size_t kClmulSteps = 16;
constexpr std::size_t kClmulFoldPart = (kClmulSteps + 1) * 16 * kClmulLanes;
constexpr std::size_t kClmulStream = kClmulSteps * 64;  // eight crc32 a step
constexpr std::size_t kClmulChunk = kClmulFoldPart + 3 * kClmulStream;
constexpr std::size_t kAvx512Block = 256;  // four 64-byte registers in flight

// Below one block past the aligning bytes crc32c_avx512_extend hands over
// to the three crc32 streams itself; from 320 bytes on folding is faster
// (a size sweep of codec_bench's path benchmarks on an AMD EPYC: 24 against
// 17 GB/s at 320 bytes, 36 against 29 at 768).
constexpr std::size_t kAvx512Threshold = kAvx512Block;

// The register after a chunk at p from register c: the fold part from c,
// the three streams from 0, each then shifted over what follows it.
__attribute__((target("pclmul,sse4.2"))) std::uint64_t clmul_chunk(std::uint64_t c,
                                                                   const std::uint8_t* p) {
  __m128i a[kClmulLanes];
  for (std::size_t i = 0; i < kClmulLanes; ++i) a[i] = load128(p + 16 * i);
  // A register c in front of the rest of the message is the same as c
  // added to its first 32 bits.
  a[0] = _mm_xor_si128(a[0], _mm_cvtsi64_si128(static_cast<long long>(c)));
  const __m128i k = fold_constants(kFoldBy<16 * kClmulLanes>);
  const std::uint8_t* s = p + kClmulFoldPart;
  std::uint64_t c0 = 0, c1 = 0, c2 = 0;
  for (std::size_t step = 1; step <= kClmulSteps; ++step) {
    const std::uint8_t* f = p + step * 16 * kClmulLanes;
    for (std::size_t i = 0; i < kClmulLanes; ++i) a[i] = fold(a[i], k, load128(f + 16 * i));
    for (std::size_t w = 0; w < 64; w += 8) {
      c0 = _mm_crc32_u64(c0, load_le64(s + w));
      c1 = _mm_crc32_u64(c1, load_le64(s + kClmulStream + w));
      c2 = _mm_crc32_u64(c2, load_le64(s + 2 * kClmulStream + w));
    }
    s += 64;
  }
  const std::uint64_t folded = reduce(combine4(a[0], a[1], a[2], a[3]));
  return shift(folded, kShiftBy<3 * kClmulStream>) ^ shift(c0, kShiftBy<2 * kClmulStream>) ^
         shift(c1, kShiftBy<kClmulStream>) ^ c2;
}

}  // namespace

bool crc32c_clmul_available() {
  static const bool available =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.2");
  return available;
}

__attribute__((target("pclmul,sse4.2"))) std::uint32_t crc32c_clmul_extend(std::uint32_t crc,
                                                                           const std::uint8_t* p,
                                                                           std::size_t len) {
  const std::size_t head = -reinterpret_cast<std::uintptr_t>(p) & 15;
  if (len < head + kClmulChunk) return crc32c_hw_extend(crc, p, len);
  std::uint64_t c = crc32_serial(~crc, p, head);
  p += head;
  len -= head;
  for (; len >= kClmulChunk; p += kClmulChunk, len -= kClmulChunk) c = clmul_chunk(c, p);
  return ~static_cast<std::uint32_t>(three_streams(c, p, len));
}

namespace {

#define BRISK_AVX512_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.2")))

BRISK_AVX512_TARGET inline __m512i fold512(__m512i v, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(v, k, 0x00),
                                   _mm512_clmulepi64_epi128(v, k, 0x11), next, 0x96);
}

BRISK_AVX512_TARGET inline __m512i load512(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

BRISK_AVX512_TARGET inline __m512i fold_constants512(FoldBy k) {
  const auto lo = static_cast<long long>(k.low), hi = static_cast<long long>(k.high);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// g++ 12 warns of a maybe-uninitialized operand inside the unmasked form of
// vextracti32x4 (which its cast to 128 bits uses too); the zero-masked form
// keeping every element is the same instruction.
template <int I>
BRISK_AVX512_TARGET inline __m128i lane(__m512i v) {
  return _mm512_maskz_extracti32x4_epi32(0xF, v, I);
}

}  // namespace

// __builtin_cpu_supports reports AVX-512 features only when XCR0 shows that
// the operating system saves the opmask and ZMM state (libgcc masks XCR0
// with 0xE6 before it sets them), so no xgetbv of our own.
bool crc32c_avx512_available() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") &&
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.2");
  return available;
}

BRISK_AVX512_TARGET std::uint32_t crc32c_avx512_extend(std::uint32_t crc, const std::uint8_t* p,
                                                       std::size_t len) {
  const std::size_t head = -reinterpret_cast<std::uintptr_t>(p) & 63;
  if (len < head + kAvx512Block) return crc32c_hw_extend(crc, p, len);
  std::uint64_t c = crc32_serial(~crc, p, head);
  p += head;
  len -= head;
  // As in clmul_chunk, the register goes into the first 32 bits.
  __m512i a0 = _mm512_xor_si512(load512(p),
                                _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(c)));
  __m512i a1 = load512(p + 64), a2 = load512(p + 128), a3 = load512(p + 192);
  p += kAvx512Block;
  len -= kAvx512Block;
  const __m512i k = fold_constants512(kFoldBy<kAvx512Block>);
  for (; len >= kAvx512Block; p += kAvx512Block, len -= kAvx512Block) {
    a0 = fold512(a0, k, load512(p));
    a1 = fold512(a1, k, load512(p + 64));
    a2 = fold512(a2, k, load512(p + 128));
    a3 = fold512(a3, k, load512(p + 192));
  }
  const __m512i k64 = fold_constants512(kFoldBy<64>);
  __m512i v = fold512(fold512(fold512(a0, k64, a1), k64, a2), k64, a3);
  for (; len >= 64; p += 64, len -= 64) v = fold512(v, k64, load512(p));
  c = finish(combine4(lane<0>(v), lane<1>(v), lane<2>(v), lane<3>(v)), p, len);
  return ~static_cast<std::uint32_t>(crc32_serial(c, p, len));
}

#undef BRISK_AVX512_TARGET

namespace {

using ExtendFn = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

struct Paths {
  ExtendFn long_path;
  std::size_t threshold;
};

Paths choose_paths() {
  if (crc32c_avx512_available()) return {crc32c_avx512_extend, kAvx512Threshold};
  if (crc32c_clmul_available()) return {crc32c_clmul_extend, kClmulChunk};
  return {crc32c_hw_extend, 0};
}

}  // namespace

std::uint32_t crc32c_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  if (!crc32c_hw_available()) return crc32c_portable_extend(crc, data, len);
  static const Paths paths = choose_paths();
  return len >= paths.threshold ? paths.long_path(crc, data, len)
                                : crc32c_hw_extend(crc, data, len);
}

#else

bool crc32c_hw_available() { return false; }
bool crc32c_clmul_available() { return false; }
bool crc32c_avx512_available() { return false; }
std::uint32_t crc32c_hw_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  return crc32c_portable_extend(crc, data, len);
}
std::uint32_t crc32c_clmul_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  return crc32c_portable_extend(crc, data, len);
}
std::uint32_t crc32c_avx512_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  return crc32c_portable_extend(crc, data, len);
}
std::uint32_t crc32c_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  return crc32c_portable_extend(crc, data, len);
}

#endif

}  // namespace platform
