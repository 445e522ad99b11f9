// Fetched batches as the consumer decodes them: the first byte is the
// batch's attributes, the rest its raw records, once as they are and once
// compressed with the kind of those attributes, then a trailing item.
#include <cstdint>
#include <cstdlib>

#include "codec_fuzz_util.hpp"
#include "fluvio/compression/batch_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  codec_fuzz::install_sink();
  using namespace fluvio;
  using namespace fluvio::compression;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  constexpr std::size_t kLimit = 1 << 20;

  std::vector<codec::Batch<codec::RawRecords>> batches(2);
  batches[0].header.attributes = data[0];
  batches[0].records.bytes = codec::Bytes::copy_from(body);
  batches[1].header.attributes = data[0];
  auto kind = codec::compression_from_i8(static_cast<std::int8_t>(data[0] & 7));
  auto packed = compress(kind.value_or(Compression::None), body);
  if (!packed) std::abort();
  batches[1].records.bytes = codec::Bytes::from_vector(std::move(*packed));

  BatchIterator it(std::move(batches), codec::ErrorCode::other("trailing"), kLimit);
  int items = 0;
  while (auto item = decode_batch_records(it)) {
    if (++items > 3) std::abort();
    if (auto* b = std::get_if<DecodedBatch>(&*item)) {
      codec_fuzz::check_bounded(b->records.size(), kLimit);
      if (b->batch_len < 49) std::abort();
      (void)codec::debug_string(*b);
    }
  }
  if (items != 3 || decode_batch_records(it)) std::abort();
  return 0;
}
