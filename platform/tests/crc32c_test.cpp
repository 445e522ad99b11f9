#include "platform/crc32c.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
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

// Every path against the table-driven form: every length up to 4 KiB and
// lengths that cross each block size (the three-way streams of 256 and
// 8192 bytes, the 512-bit folding blocks of 16, 64 and 256 bytes, the
// 128-bit path's chunks of 4160) at every start alignment within a cache
// line, from register zero and continuing from a non-zero register part
// way through.
struct Path {
  const char* name;
  bool (*available)();
  std::uint32_t (*extend)(std::uint32_t, const std::uint8_t*, std::size_t);
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

class Crc32cPath : public ::testing::TestWithParam<Path> {};

TEST_P(Crc32cPath, AgreesWithPortable) {
  const Path& path = GetParam();
  if (!path.available()) GTEST_SKIP() << path.name << " is not supported by this processor";
  constexpr std::size_t kLarge[] = {3 * 256 + 255,
                                    4160 - 1,
                                    4160,
                                    4160 + 15,
                                    2 * 4160 + 1000,
                                    3 * 8192 - 1,
                                    std::size_t{3} * 8192,
                                    3 * 8192 + 777,
                                    6 * 8192 + 3 * 256 + 13,
                                    65536 + 255,
                                    65536 + 256 + 64 + 16 + 15,
                                    (1 << 20) + 77};
  constexpr std::size_t kMax = (1 << 20) + 77;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> msg(kMax);
  for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
  // prefix[n] is the checksum of the first n bytes of msg.
  std::vector<std::uint32_t> prefix(kMax + 1);
  for (std::size_t n = 0; n < kMax; ++n) {
    prefix[n + 1] = crc32c_portable_extend(prefix[n], msg.data() + n, 1);
  }
  std::vector<std::uint8_t> storage(kMax + std::size_t{2} * 64);
  auto* const line = storage.data() + (-reinterpret_cast<std::uintptr_t>(storage.data()) & 63);
  const auto check = [&](const std::uint8_t* p, std::size_t len, std::size_t align) {
    ASSERT_EQ(path.extend(0, p, len), prefix[len]) << "len " << len << " align " << align;
    const std::size_t split = len / 3;
    ASSERT_EQ(path.extend(prefix[split], p + split, len - split), prefix[len])
        << "len " << len << " align " << align << " split " << split;
  };
  for (std::size_t align = 0; align < 64; ++align) {
    std::copy(msg.begin(), msg.end(), line + align);
    for (std::size_t len = 0; len <= 4096; ++len) {
      ASSERT_NO_FATAL_FAILURE(check(line + align, len, align));
    }
    for (std::size_t len : kLarge) ASSERT_NO_FATAL_FAILURE(check(line + align, len, align));
  }
  // In buffers of just the length, so that the sanitizers see a read past
  // the end.
  for (std::size_t len = 1; len <= 2 * 4160 + 64; len += 7) {
    const std::vector<std::uint8_t> exact(msg.begin(),
                                          msg.begin() + static_cast<std::ptrdiff_t>(len));
    ASSERT_EQ(path.extend(0, exact.data(), len), prefix[len]) << "len " << len;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Crc32cPath,
    ::testing::Values(Path{"dispatch", [] { return true; }, crc32c_extend},
                      Path{"hw", crc32c_hw_available, crc32c_hw_extend},
                      Path{"clmul", crc32c_clmul_available, crc32c_clmul_extend},
                      Path{"avx512", crc32c_avx512_available, crc32c_avx512_extend}),
    [](const auto& info) { return std::string(info.param.name); });
