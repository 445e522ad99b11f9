#include "fluvio/codec/bytes.hpp"

namespace fluvio::codec {

Bytes Bytes::copy_from(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  return from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Bytes Bytes::from_vector(std::vector<std::uint8_t>&& bytes) {
  if (bytes.empty()) return {};
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  Bytes b;
  b.data_ = owner->data();
  b.size_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

}  // namespace fluvio::codec
