/*
 * Copies borrowed bytes into shared storage that the resulting Bytes keeps alive.
 */
#include "fluvio/transport/bytes.hpp"

#include <cstring>

namespace fluvio::transport {

Bytes Bytes::copy_of(std::span<const std::uint8_t> bytes) {
  auto owner = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  // memcpy must not be given the null data() an empty span may have.
  if (!bytes.empty()) std::memcpy(owner.get(), bytes.data(), bytes.size());
  const std::uint8_t* p = owner.get();
  return Bytes(std::move(owner), p, bytes.size());
}

}  // namespace fluvio::transport
