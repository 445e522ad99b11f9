#include "platform/crc32c.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

using namespace platform;

namespace {
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Crc32c, CheckValues) {
  EXPECT_EQ(crc32c(as_bytes("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c(as_bytes("")), 0u);
  std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF);
  // The iSCSI test vectors (RFC 3720 B.4).
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  auto s = as_bytes("123456789");
  EXPECT_EQ(crc32c_extend(crc32c(s.first(4)), s.data() + 4, 5), 0xE3069283u);
}

// The accelerated path against the table path on random buffers of every
// length up to 4096 at every alignment, and over lengths that reach the
// long interleaved blocks.
TEST(Crc32c, AcceleratedAndPortablePathsAgree) {
  if (!crc32c_hw_available()) GTEST_SKIP() << "no SSE4.2 on this processor";
  std::mt19937 rng(7);
  std::vector<std::uint8_t> buf(3 * 8192 * 2 + 4096 + 16);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t len = 0; len <= 4096; ++len) {
    for (std::size_t align = 0; align < 8; ++align) {
      const auto* p = buf.data() + align;
      ASSERT_EQ(crc32c_hw_extend(0, p, len), crc32c_portable_extend(0, p, len))
          << "len " << len << " align " << align;
    }
  }
  for (std::size_t len : {3 * 8192 - 1, 3 * 8192, 3 * 8192 + 777, 6 * 8192 + 3 * 256 + 13}) {
    for (std::size_t align = 0; align < 8; ++align) {
      const auto* p = buf.data() + align;
      ASSERT_EQ(crc32c_hw_extend(0x1234, p, len), crc32c_portable_extend(0x1234, p, len)) << len;
    }
  }
}
