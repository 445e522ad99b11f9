// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value all
// ones, result complemented; crc32c("123456789") == 0xE3069283.
//
// crc32c() uses the SSE4.2 crc32 instruction over three interleaved streams
// when the processor has it, and a table-driven form otherwise; the choice
// is made once, at the first call.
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

// The two paths, for tests and benchmarks. crc32c_hw_extend may only be
// called when crc32c_hw_available().
bool crc32c_hw_available();
std::uint32_t crc32c_hw_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);
std::uint32_t crc32c_portable_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);

}  // namespace platform
