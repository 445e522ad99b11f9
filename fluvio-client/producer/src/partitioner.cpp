#include "fluvio/producer/config.hpp"
#include "fluvio/producer/siphash.hpp"

namespace fluvio::producer {

std::uint32_t DefaultPartitioner::partition(const PartitionerConfig& config,
                                            std::optional<std::span<const std::uint8_t>> key,
                                            std::span<const std::uint8_t>) {
  const std::uint64_t count = config.partition_count;
  if (count == 0) return 0;  // callers never ask; no division by zero either way
  if (key) {
    SipHasher h(1, 3, 0, 0);
    std::uint8_t len[8];
    const std::uint64_t n = key->size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    h.write(len);
    h.write(*key);
    // The move is what calls finish(), which uses the hasher up (&&).
    // NOLINTNEXTLINE(performance-move-const-arg)
    return static_cast<std::uint32_t>(std::move(h).finish() % count);
  }
  const std::uint32_t c = counter_.fetch_add(1, std::memory_order_relaxed);
  return static_cast<std::uint32_t>(c % count);
}

}  // namespace fluvio::producer
