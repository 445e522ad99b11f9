// The batch decompressors, on peer bytes: the first byte picks the kind,
// the rest is the compressed stream. Output never passes the limit, and
// whatever we compress we read back unchanged.
#include <cstdint>
#include <cstdlib>

#include "fluvio/compression/compress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fluvio::compression;
  if (size == 0) return 0;
  const auto kind = static_cast<Compression>(data[0] % 5);
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  constexpr std::size_t kLimit = 1 << 20;

  auto plain = decompress(kind, body, kLimit);
  if (plain && plain->size() > kLimit) std::abort();

  auto packed = compress(kind, body);
  if (!packed) std::abort();
  auto back = decompress(kind, *packed, kLimit);
  if (!back || !std::equal(back->begin(), back->end(), body.begin(), body.end())) std::abort();
  return 0;
}
