// The records of fetched batches: each batch's raw records decompressed by
// the kind in its attributes and decoded into a record list.
//
// A BatchIterator walks the batches of one fetched partition response and
// then an optional trailing error item (the partition's error code). A batch
// that cannot be decoded (unknown kind, corrupt or over-long compressed
// data, a malformed record list, or one that would cost more memory than
// the limit once decoded) is replaced by an ErrorCode::Other item
// carrying the CompressionError's text, logged at ERROR with its debug form,
// and the walk goes on with the next batch.
//
//   BatchIterator it(std::move(response.records.batches), trailing);
//   while (auto item = decode_batch_records(it)) { ... }
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "fluvio/codec/batch.hpp"
#include "fluvio/codec/error_code.hpp"
#include "fluvio/codec/record.hpp"
#include "fluvio/compression/compress.hpp"

namespace fluvio::compression {

using DecodedBatch = codec::Batch<std::vector<codec::Record>>;
using BatchItem = std::variant<DecodedBatch, codec::ErrorCode>;

// One batch decoded: base offset, header and schema id copied, the records
// decoded, and batch_len recomputed as 49 + the encoded size of each record
// (the uncompressed length, whatever the fetched batch said). Keys and
// values share the decompressed buffer (or the fetched one when the batch is
// not compressed). `limit` bounds both the decompressed bytes and what the
// decoded batch costs in memory: those bytes plus sizeof(Record) per record
// (64 MiB by default; beyond it the batch is refused, whatever its kind).
// The records go into `storage`'s allocation (emptied first): a caller
// walking batch after batch hands back the list it is done with, instead of
// a fresh one of a hundred bytes a record each time.
Result<DecodedBatch> decode_batch(const codec::Batch<codec::RawRecords>& batch,
                                  std::size_t limit = kMaxDecompressedBatchSize,
                                  std::vector<codec::Record> storage = {});

class BatchIterator {
 public:
  explicit BatchIterator(std::vector<codec::Batch<codec::RawRecords>> batches,
                         std::optional<codec::ErrorCode> trailing = std::nullopt,
                         std::size_t limit = kMaxDecompressedBatchSize)
      : batches_(std::move(batches)), trailing_(std::move(trailing)), limit_(limit) {}

  // The next decoded batch (or the error item in its place), then the
  // trailing item once, then nothing, for ever.
  std::optional<BatchItem> next();
  // The same, a batch's records decoded into `storage` (see decode_batch),
  // which is taken only when a batch is decoded.
  std::optional<BatchItem> next(std::vector<codec::Record>& storage);

 private:
  std::vector<codec::Batch<codec::RawRecords>> batches_;
  std::size_t pos_ = 0;
  std::optional<codec::ErrorCode> trailing_;
  std::size_t limit_;
};

inline std::optional<BatchItem> decode_batch_records(BatchIterator& it) { return it.next(); }

}  // namespace fluvio::compression
