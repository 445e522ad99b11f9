// The stream-fetch response decoder with its record set, from a shared
// buffer as the transport hands frames over, at the version the first byte
// picks.
#include <cstddef>
#include <cstdint>

#include "fluvio/codec/stream_fetch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto ver = static_cast<fluvio::codec::ApiVersion>(static_cast<std::int8_t>(data[0]) % 25);
  const auto frame =
      fluvio::codec::Bytes::copy_from(std::span<const std::uint8_t>(data + 1, size - 1));
  fluvio::codec::Reader r(frame);
  (void)fluvio::codec::decode_stream_fetch_response(r, ver);
  return 0;
}
