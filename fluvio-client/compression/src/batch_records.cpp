#include "fluvio/compression/batch_records.hpp"

#include <limits>

#include "fluvio/codec/buffer.hpp"
#include "platform/log.hpp"

namespace fluvio::compression {

namespace {

// A failure here is the consumer's to report.
constexpr const char* kTarget = "fluvio::consumer";
// The header fields after batch_len, and the record count.
constexpr std::int64_t kDecodedBatchOverhead = 45 + 4;

Result<std::vector<codec::Record>> decode_records(const codec::Bytes& bytes) {
  codec::Reader r(bytes);
  auto records = codec::decode_record_list(r);
  if (!records) return platform::unexpected(CompressionError::io(std::move(records).error()));
  return std::move(*records);
}

}  // namespace

Result<DecodedBatch> decode_batch(const codec::Batch<codec::RawRecords>& batch, std::size_t limit) {
  auto kind = batch.compression();
  BRISK_TRY(kind);
  Result<std::vector<codec::Record>> records = std::vector<codec::Record>{};
  if (*kind == Compression::None) {
    records = decode_records(batch.records.bytes);
  } else {
    auto plain = decompress(*kind, batch.records.bytes.span(), limit);
    BRISK_TRY(plain);
    const auto shared = codec::Bytes::from_vector(std::move(*plain));
    records = decode_records(shared);
  }
  BRISK_TRY(records);

  DecodedBatch out;
  out.base_offset = batch.base_offset;
  out.header = batch.header;
  out.schema_id = batch.schema_id;
  std::int64_t len = kDecodedBatchOverhead;
  for (const auto& rec : *records) len += static_cast<std::int64_t>(codec::record_write_size(rec));
  // Records come from at most the decompression limit of bytes, so this
  // only saturates for uncompressed batches beyond 2 GiB.
  out.batch_len = static_cast<std::int32_t>(
      std::min<std::int64_t>(len, std::numeric_limits<std::int32_t>::max()));
  out.records = std::move(*records);
  return out;
}

std::optional<BatchItem> BatchIterator::next() {
  if (pos_ < batches_.size()) {
    auto decoded = decode_batch(batches_[pos_], limit_);
    batches_[pos_] = {};  // the fetched bytes are no longer needed
    ++pos_;
    if (pos_ == batches_.size()) {
      batches_.clear();
      batches_.shrink_to_fit();
      pos_ = 0;
    }
    if (decoded) return BatchItem{std::move(*decoded)};
    BRISK_ERROR(kTarget, "{}", decoded.error().debug());
    return BatchItem{codec::ErrorCode::other(decoded.error().display())};
  }
  if (trailing_) {
    auto item = BatchItem{std::move(*trailing_)};
    trailing_.reset();
    return item;
  }
  return std::nullopt;
}

}  // namespace fluvio::compression
