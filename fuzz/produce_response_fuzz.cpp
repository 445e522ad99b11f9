// The produce response decoder at the version the first byte picks.
#include <cstddef>
#include <cstdint>

#include "fluvio/codec/produce.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto ver = static_cast<fluvio::codec::ApiVersion>(static_cast<std::int8_t>(data[0]) % 25);
  fluvio::codec::Reader r({data + 1, size - 1});
  (void)fluvio::codec::decode_produce_response(r, ver);
  return 0;
}
