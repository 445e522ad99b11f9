// The watch response decoder (both forms: 10 and below is the older inline
// one) followed by the downcast the client core does, at the version the
// first byte picks.
#include <cstddef>
#include <cstdint>

#include "fluvio/codec/classic_watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = fluvio::codec;
  if (size < 1) return 0;
  const auto ver = static_cast<c::ApiVersion>(static_cast<std::int8_t>(data[0]) % 20);
  c::Reader r({data + 1, size - 1});
  auto resp = c::decode_watch_response(r, ver);
  if (!resp) return 0;
  (void)c::downcast<c::TopicKind>(resp->inner);
  (void)c::downcast<c::SpuKind>(resp->inner);
  if (auto u = c::downcast<c::PartitionKind>(resp->inner); u && *u) {
    for (auto& o : (*u)->all_objects) (void)c::partition_key_from_name(std::move(o));
  }
  return 0;
}
