// Error codes with their payloads, and their texts.
#include <cstdint>

#include "codec_fuzz_util.hpp"
#include "fluvio/codec/error_code.hpp"

// Decodes one error code at version 0 and renders it, or the decoding error, as text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  codec_fuzz::install_sink();
  using namespace fluvio::codec;
  auto bytes = Bytes::copy_from(std::span<const std::uint8_t>(data, size));
  Reader r(bytes);
  auto e = decode_error_code(r, 0);
  if (!e) {
    (void)e.error().display();
    return 0;
  }
  (void)e->display();
  (void)e->debug();
  (void)debug_pretty(*e);
  // Allows 16 bytes beyond the input: 10 bytes read permit 26.
  if (error_code_write_size(*e) > size + 16) std::abort();
  return 0;
}
