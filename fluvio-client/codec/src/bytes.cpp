#include "fluvio/codec/bytes.hpp"

namespace fluvio::codec {

Bytes Bytes::copy_from(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // The bytes and their count share one allocation: a copy per record
  // value is on the producer's hot path.
  std::shared_ptr<std::uint8_t[]> owner =
      std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(owner.get(), bytes.data(), bytes.size());
  const std::uint8_t* data = owner.get();
  return from_shared(std::move(owner), {data, bytes.size()});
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
