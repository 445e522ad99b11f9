// SipHash with c compression and d finalisation rounds; the partitioner
// uses SipHash-1-3 with both keys zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fluvio::producer {

// Hashes the concatenation of the parts, as if they were one message.
class SipHasher {
 public:
  SipHasher(int c, int d, std::uint64_t k0, std::uint64_t k1)
      : c_(c),
        d_(d),
        v0_(k0 ^ 0x736F6D6570736575ull),
        v1_(k1 ^ 0x646F72616E646F6Dull),
        v2_(k0 ^ 0x6C7967656E657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  void write(std::span<const std::uint8_t> bytes);
  std::uint64_t finish() &&;

 private:
  void compress(std::uint64_t m);
  void round();

  int c_, d_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet making a whole word
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

}  // namespace fluvio::producer
