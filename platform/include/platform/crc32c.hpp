// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value all
// ones, result complemented; crc32c("123456789") == 0xE3069283.
//
// crc32c() folds buffers of 256 bytes or more with carry-less
// multiplication over 512-bit registers (VPCLMULQDQ, AVX-512) where the
// processor has it, runs the SSE4.2 crc32 instruction over three interleaved
// streams otherwise and for shorter buffers, and uses a table-driven form on
// processors without SSE4.2; the choice is made once, at the first call.
// The 128-bit PCLMULQDQ folding path is built and tested but not chosen: on
// the AMD EPYC we run on it is slower than the three streams (crc32c.cpp
// says why).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Continues a checksum: crc32c_extend(crc32c(a), b) == crc32c(a + b).
std::uint32_t crc32c_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);
inline std::uint32_t crc32c(std::span<const std::uint8_t> data) {
  return crc32c_extend(0, data.data(), data.size());
}

// The paths, for tests and benchmarks; each may only be called when its
// *_available() says so. The folding paths fold whenever the buffer holds
// one of their blocks (past the bytes that align it) and hand shorter ones
// to crc32c_hw_extend.
bool crc32c_hw_available();
std::uint32_t crc32c_hw_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);
bool crc32c_clmul_available();  // PCLMULQDQ and SSE4.2
std::uint32_t crc32c_clmul_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);
bool crc32c_avx512_available();  // VPCLMULQDQ, AVX-512F and the above, ZMM state enabled
std::uint32_t crc32c_avx512_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);
std::uint32_t crc32c_portable_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);

}  // namespace platform
