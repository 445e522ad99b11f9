#include <gtest/gtest.h>

#include <string>

#include "fluvio/producer/config.hpp"
#include "fluvio/producer/siphash.hpp"

namespace fluvio::producer {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SipHash, ReproducesThePapersSipHash24Vectors) {
  std::uint8_t msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0F0E0D0C0B0A0908ull;
  EXPECT_EQ(siphash24(k0, k1, msg), 0xA129CA6149BE45E5ull);
  EXPECT_EQ(siphash24(k0, k1, {}), 0x726FDB47DD0E0E31ull);
}

TEST(SipHash, PartitionerHashMatchesTheIndependentScript) {
  // Printed by tests/siphash_vectors.py: SipHash-1-3, keys 0 and 0, over the
  // key length (u64 little-endian) and the key.
  struct Vector {
    const char* key;
    std::uint64_t hash;
  };
  const Vector vectors[] = {
      {"", 0xbd60acb658c79e45ull},          {"a", 0xbeb9a6bbf61b58b4ull},
      {"key", 0x2ab0dbc2bf550d79ull},       {"hello", 0x875d2e6a522e4e9cull},
      {"sensor-01", 0x3f30b9822918a26bull}, {"0123456789abcdef0123", 0x62f4c56c6749cf0bull},
  };
  for (const auto& v : vectors) {
    const std::string key = v.key;
    std::string input(8, '\0');
    for (int i = 0; i < 8; ++i) input[i] = static_cast<char>(key.size() >> (8 * i));
    input += key;
    EXPECT_EQ(siphash13(0, 0, bytes_of(input)), v.hash) << key;
    // Fed in pieces, the hasher gives the same value.
    SipHasher h(1, 3, 0, 0);
    h.write(bytes_of(std::string_view(input).substr(0, 3)));
    h.write(bytes_of(std::string_view(input).substr(3)));
    // finish() is for an rvalue only, so the move is what lets it be called.
    EXPECT_EQ(std::move(h).finish(), v.hash) << key;  // NOLINT(performance-move-const-arg)

    for (std::uint32_t count : {1u, 2u, 3u, 7u, 65536u}) {
      DefaultPartitioner p;
      EXPECT_EQ(p.partition({count}, bytes_of(key), {}), v.hash % count) << key << " " << count;
    }
  }
}

TEST(DefaultPartitioner, UnkeyedRecordsGoRoundFromZero) {
  DefaultPartitioner p;
  std::vector<std::uint32_t> got;
  got.reserve(5);
  for (int i = 0; i < 5; ++i) got.push_back(p.partition({3}, std::nullopt, {}));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2, 0, 1}));
  DefaultPartitioner one;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(one.partition({1}, std::nullopt, {}), 0u);
  // The same key always lands on the same partition, whatever came before.
  DefaultPartitioner k;
  const auto first = k.partition({5}, bytes_of("meter"), {});
  (void)k.partition({5}, std::nullopt, {});
  EXPECT_EQ(k.partition({5}, bytes_of("meter"), {}), first);
  // A count of 0 is refused before the partitioner is asked; asked anyway,
  // it does not divide by zero.
  EXPECT_EQ(k.partition({0}, std::nullopt, {}), 0u);
  EXPECT_EQ(k.partition({0}, bytes_of("meter"), {}), 0u);
}

}  // namespace
}  // namespace fluvio::producer
