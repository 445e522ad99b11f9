// Each object kind's watch update as decoded from a response's buffer; the
// first byte picks the kind and the version.
#include <cstddef>
#include <cstdint>

#include "fluvio/codec/classic_watch.hpp"

namespace {
template <class Kind>
void decode(fluvio::codec::Reader& r, fluvio::codec::ApiVersion ver) {
  auto u = fluvio::codec::decode_from<fluvio::codec::WatchUpdate<Kind>>(r, ver);
  if (u) (void)fluvio::codec::debug_string(*u);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = fluvio::codec;
  if (size < 1) return 0;
  const auto ver = static_cast<c::ApiVersion>(data[0] / 7 % 24 - 1);
  c::Reader r({data + 1, size - 1});
  switch (data[0] % 7) {
    case 0: decode<c::TopicKind>(r, ver); break;
    case 1: decode<c::PartitionKind>(r, ver); break;
    case 2: decode<c::SpuKind>(r, ver); break;
    case 3: decode<c::CustomSpuKind>(r, ver); break;
    case 4: decode<c::SpuGroupKind>(r, ver); break;
    case 5: decode<c::SmartModuleObjectKind>(r, ver); break;
    default: decode<c::TableFormatKind>(r, ver); break;
  }
  return 0;
}
