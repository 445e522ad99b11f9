#include "fluvio/producer/siphash.hpp"

#include <bit>

namespace fluvio::producer {

void SipHasher::round() {
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = std::rotl(v2_, 32);
}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) round();
  v0_ ^= m;
}

void SipHasher::write(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  for (std::uint8_t b : bytes) {
    tail_ |= std::uint64_t{b} << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

std::uint64_t SipHasher::finish() && {
  // The last word: the remaining bytes and the message length mod 256 in
  // its top byte.
  compress(tail_ | (total_ & 0xFF) << 56);
  v2_ ^= 0xFF;
  for (int i = 0; i < d_; ++i) round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher h(1, 3, k0, k1);
  h.write(bytes);
  // The move is what calls finish(), which uses the hasher up (&&).
  // NOLINTNEXTLINE(performance-move-const-arg)
  return std::move(h).finish();
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher h(2, 4, k0, k1);
  h.write(bytes);
  // The move is what calls finish(), which uses the hasher up (&&).
  // NOLINTNEXTLINE(performance-move-const-arg)
  return std::move(h).finish();
}

}  // namespace fluvio::producer
