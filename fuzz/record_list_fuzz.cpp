// Record lists, as the consumer reads them from decompressed batch records.
#include <cstdint>

#include "codec_fuzz_util.hpp"
#include "fluvio/codec/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  codec_fuzz::install_sink();
  using namespace fluvio::codec;
  auto bytes = Bytes::copy_from(std::span<const std::uint8_t>(data, size));
  Reader r(bytes);
  auto records = decode_record_list(r);
  if (!records) return 0;
  codec_fuzz::check_bounded(records->size(), size);
  for (const auto& rec : *records) {
    // Keys and values are slices of the input, never larger than it.
    if (rec.value.size() > size || (rec.key && rec.key->size() > size)) std::abort();
    (void)record_bytes_debug(rec.value, 64);
  }
  (void)debug_string(*records);
  return 0;
}
