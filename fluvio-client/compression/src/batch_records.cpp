#include "fluvio/compression/batch_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "codecs.hpp"
#include "fluvio/codec/buffer.hpp"
#include "platform/log.hpp"

namespace fluvio::compression {

namespace {

// A failure here is the consumer's to report.
constexpr const char* kTarget = "fluvio::consumer";
// The header fields after batch_len, and the record count.
constexpr std::uint64_t kDecodedBatchOverhead = 45 + 4;

// The memory cap is the one refusal that says nothing wrong of the batch
// itself (it may well be uncompressed): its records are skipped all the
// same, so its text names their offsets for whoever reads the error.
CompressionError naming_offsets(const CompressionError& refusal,
                                const codec::Batch<codec::RawRecords>& batch) {
  const std::int64_t first = batch.base_offset;
  const std::int64_t last =
      batch.header.last_offset_delta > 0 ? first + batch.header.last_offset_delta : first;
  return CompressionError::io(platform::IoError::custom(
      platform::IoKind::InvalidData,
      fmt::format("{}; offsets {} to {} skipped", refusal.display(), first, last)));
}

constexpr const char* kDecodedOverLimit = "decoded batch exceeds ";

// A decoded batch holds its decompressed bytes (keys and values are slices
// of them) and one Record per record, about a hundred bytes each however
// small the record is on the wire: 64 MiB of 7-byte records would cost a
// gigabyte. Both count against the limit, checked from the record count
// before any record is made.
Result<std::vector<codec::Record>> decode_records(const codec::Bytes& bytes, std::size_t limit,
                                                  std::vector<codec::Record>&& storage,
                                                  std::size_t& encoded_size) {
  codec::Reader r(bytes);
  if (bytes.size() >= 4) {
    const std::uint64_t count = static_cast<std::uint64_t>(
        std::max(0, static_cast<std::int32_t>(r.peek_be<std::uint32_t>())));
    const std::uint64_t cost = bytes.size() + count * sizeof(codec::Record);
    if (cost > limit) {
      return platform::unexpected(CompressionError::io(
          platform::IoError::custom(platform::IoKind::InvalidData,
                                    fmt::format("{}{} bytes: {} records from {} bytes",
                                                kDecodedOverLimit, limit, count, bytes.size()))));
    }
  }
  std::vector<codec::Record> records = std::move(storage);
  if (auto decoded = codec::decode_record_list(r, records, encoded_size); !decoded)
    return platform::unexpected(CompressionError::io(std::move(decoded).error()));
  return records;
}

}  // namespace

Result<DecodedBatch> decode_batch(const codec::Batch<codec::RawRecords>& batch, std::size_t limit,
                                  std::vector<codec::Record> storage) {
  auto kind = batch.compression();
  BRISK_TRY(kind);
  Result<std::vector<codec::Record>> records = std::vector<codec::Record>{};
  std::size_t encoded_size = 0;
  if (*kind == Compression::None) {
    records = decode_records(batch.records.bytes, limit, std::move(storage), encoded_size);
  } else {
    auto plain = decompress(*kind, batch.records.bytes.span(), limit);
    if (!plain && plain.error().display() == detail::over_limit_text(limit))
      return platform::unexpected(naming_offsets(plain.error(), batch));
    BRISK_TRY(plain);
    const auto shared = codec::Bytes::from_vector(std::move(*plain));
    records = decode_records(shared, limit, std::move(storage), encoded_size);
  }
  if (!records && records.error().display().rfind(kDecodedOverLimit, 0) == 0)
    return platform::unexpected(naming_offsets(records.error(), batch));
  BRISK_TRY(records);

  DecodedBatch out;
  out.base_offset = batch.base_offset;
  out.header = batch.header;
  out.schema_id = batch.schema_id;
  // Records come from at most the limit of bytes: this never saturates
  // with the default limit.
  const std::uint64_t len = kDecodedBatchOverhead + std::uint64_t{encoded_size};
  out.batch_len = static_cast<std::int32_t>(
      std::min<std::uint64_t>(len, std::numeric_limits<std::int32_t>::max()));
  out.records = std::move(*records);
  return out;
}

std::optional<BatchItem> BatchIterator::next() {
  std::vector<codec::Record> none;
  return next(none);
}

std::optional<BatchItem> BatchIterator::next(std::vector<codec::Record>& storage) {
  if (pos_ < batches_.size()) {
    auto decoded = decode_batch(batches_[pos_], limit_, std::exchange(storage, {}));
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
