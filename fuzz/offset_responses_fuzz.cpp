// The three offset response decoders; the first byte picks the decoder and
// the version.
#include <cstddef>
#include <cstdint>

#include "fluvio/codec/offsets.hpp"

// Runs one of three decoders on the bytes after the first, ignoring decode errors.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = fluvio::codec;
  if (size < 1) return 0;
  // The signed byte yields versions -24 to 24: 200 reads as -56, giving -18, while 200 % 3 = 2
  // below picks the default case.
  const auto ver = static_cast<c::ApiVersion>(static_cast<std::int8_t>(data[0]) / 3 % 25);
  c::Reader r({data + 1, size - 1});
  switch (data[0] % 3) {
    case 0:
      if (auto v = c::decode_fetch_offsets_response(r, ver)) {
        for (const auto& t : v->topics) {
          for (const auto& p : t.partitions) (void)c::fetch_offset_partition_response_display(p);
        }
      }
      break;
    case 1: (void)c::decode_update_offsets_response(r, ver); break;
    default: (void)c::decode_update_consumer_offset_response(r, ver); break;
  }
  return 0;
}
