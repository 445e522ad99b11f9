// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value all
// ones, result complemented; crc32c("123456789") == 0xE3069283.
//
// crc32c() folds buffers of 256 bytes or more with carry-less
// multiplication over 512-bit registers (VPCLMULQDQ, AVX-512) where the
// processor has it; without it, buffers of a few KiB or more are split
// between 128-bit folding (PCLMULQDQ) and SSE4.2 crc32 streams run side by
// side. Shorter buffers run the crc32 instruction over three interleaved
// streams, and processors without SSE4.2 a table-driven form. The choice is
// made once, at the first call.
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
