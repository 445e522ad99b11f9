// Record sets as a fetch response carries them, and the record lists of
// their uncompressed batches.
#include <cstdint>

#include "codec_fuzz_util.hpp"
#include "fluvio/codec/batch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  codec_fuzz::install_sink();
  using namespace fluvio::codec;
  auto bytes = Bytes::copy_from(std::span<const std::uint8_t>(data, size));
  Reader r(bytes);
  auto set = decode_record_set(r, 23);
  if (!set) return 0;
  codec_fuzz::check_bounded(set->batches.size() * 57, size);
  for (const auto& b : set->batches) {
    if (b.records.bytes.size() > size) std::abort();
    (void)b.compression();
    if (b.header.attributes & kCompressionMask) continue;
    Reader rr(b.records.bytes);
    auto records = decode_record_list(rr);
    if (records) codec_fuzz::check_bounded(records->size(), b.records.bytes.size());
  }
  (void)debug_string(*set);
  // What was read encodes again, with the lengths and checksums computed.
  std::vector<std::uint8_t> out;
  if (!encode(*set, out, 0) || out.size() != write_size(*set, 0)) std::abort();
  return 0;
}
