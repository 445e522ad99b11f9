// Record lists, as the consumer reads them from decompressed batch records.
// The list is decoded twice: with the trace events (a sink installed) and
// without, which reads records in their shortest forms by a way of its own;
// both must give the same records, encoded size and stopping point, or the
// same error.
#include <cstdint>

#include "codec_fuzz_util.hpp"
#include "fluvio/codec/record.hpp"

namespace {

struct Outcome {
  fluvio::codec::Status status;
  std::vector<fluvio::codec::Record> records;
  std::size_t encoded_size = 0;
  std::size_t position = 0;
};

Outcome decode(const fluvio::codec::Bytes& bytes) {
  fluvio::codec::Reader r(bytes);
  Outcome out;
  out.status = fluvio::codec::decode_record_list(r, out.records, out.encoded_size);
  out.position = r.position();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fluvio::codec;
  auto bytes = Bytes::copy_from(std::span<const std::uint8_t>(data, size));
  codec_fuzz::install_sink();
  const auto sink = platform::log::sink();
  platform::log::set_sink(nullptr);
  const Outcome untraced = decode(bytes);
  platform::log::set_sink(sink);
  const Outcome traced = decode(bytes);
  if (untraced.status.has_value() != traced.status.has_value() ||
      untraced.records != traced.records || untraced.position != traced.position)
    std::abort();
  if (!traced.status) {
    if (untraced.status.error().display() != traced.status.error().display()) std::abort();
    return 0;
  }
  if (untraced.encoded_size != traced.encoded_size) std::abort();
  const auto& records = traced.records;
  codec_fuzz::check_bounded(records.size(), size);
  for (const auto& rec : records) {
    // Keys and values are slices of the input, never larger than it.
    if (rec.value.size() > size || (rec.key && rec.key->size() > size)) std::abort();
    (void)record_bytes_debug(rec.value, 64);
  }
  (void)debug_string(records);
  return 0;
}
