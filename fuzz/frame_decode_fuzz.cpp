// Frames cut from an arbitrary byte stream delivered in arbitrary pieces.
#include <cstdint>
#include <vector>

#include "codec_fuzz_util.hpp"
#include "fluvio/codec/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  codec_fuzz::install_sink();
  using namespace fluvio::codec;
  if (size == 0) return 0;
  // The first byte picks the piece size in which the bytes arrive.
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::vector<std::uint8_t> buffer;
  std::size_t taken = 0;
  for (std::size_t pos = 1; pos < size; pos += piece) {
    const std::size_t n = std::min(piece, size - pos);
    buffer.insert(buffer.end(), data + pos, data + pos + n);
    for (;;) {
      auto frame = frame_decode(buffer);
      if (!frame) return 0;  // a bad size: the stream is unusable
      if (!frame->has_value()) break;
      taken += (*frame)->size() + 4;
      if (taken > size) std::abort();
      // Every frame starts with a correlation id.
      Reader r(**frame);
      (void)decode_i32(r);
    }
    if (buffer.size() > size) std::abort();
  }
  return 0;
}
