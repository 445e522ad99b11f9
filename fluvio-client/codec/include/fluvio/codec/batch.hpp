// Record batches and record sets.
//
// Wire form of a batch: base_offset i64, batch_len i32 (the bytes after it),
// then the header (partition_leader_epoch i32, magic i8, crc u32 = CRC-32C of
// every byte from attributes to the end of the batch, attributes i16,
// last_offset_delta i32, first_timestamp, max_time_stamp, producer_id i64,
// producer_epoch i16, first_sequence i32), a schema id u32 when
// attributes & 0x10, and the raw records: 57 bytes of preamble and header
// (61 with a schema id) before them.
//
// A record set is an i32 total byte count, then batches back to back.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fluvio/codec/bytes.hpp"
#include "fluvio/codec/compression.hpp"
#include "fluvio/codec/record.hpp"

namespace fluvio::codec {

inline constexpr std::int16_t kCompressionMask = 0x07;
inline constexpr std::int16_t kSchemaIdFlag = 0x10;
// Bytes of a batch on the wire before its records: base offset, batch
// length and header.
inline constexpr std::size_t kBatchPreambleSize = 57;
inline constexpr std::size_t kBatchHeaderSize = 45;

struct BatchHeader {
  std::int32_t partition_leader_epoch = -1;
  std::int8_t magic = 2;
  std::uint32_t crc = 0;
  std::int16_t attributes = 0;
  std::int32_t last_offset_delta = -1;
  std::int64_t first_timestamp = -1;
  std::int64_t max_time_stamp = -1;
  std::int64_t producer_id = -1;
  std::int16_t producer_epoch = -1;
  std::int32_t first_sequence = -1;
  friend bool operator==(const BatchHeader&, const BatchHeader&) = default;
};

struct SchemaId {
  std::uint32_t value = 0;
  friend bool operator==(const SchemaId&, const SchemaId&) = default;
};

// The encoded (and possibly compressed) record list of a batch.
struct RawRecords {
  Bytes bytes;
  friend bool operator==(const RawRecords&, const RawRecords&) = default;
};

// The records member is a RawRecords on the wire side; the producer and the
// consumer hold a record list in it.
template <class R = RawRecords>
struct Batch {
  std::int64_t base_offset = 0;
  std::int32_t batch_len = 0;
  BatchHeader header;
  SchemaId schema_id;
  R records{};

  bool has_schema_id() const { return (header.attributes & kSchemaIdFlag) != 0; }
  platform::Result<Compression, CompressionError> compression() const {
    return compression_from_i8(static_cast<std::int8_t>(header.attributes & kCompressionMask));
  }
  friend bool operator==(const Batch&, const Batch&) = default;
};

struct RecordSet {
  std::vector<Batch<RawRecords>> batches;
  friend bool operator==(const RecordSet&, const RecordSet&) = default;
};

template <>
struct Codec<BatchHeader> {
  static void debug(DebugOut& out, const BatchHeader& h);
};
template <>
struct Codec<SchemaId> {
  static void debug(DebugOut& out, const SchemaId& s);
};
template <>
struct Codec<RawRecords> {
  // RawRecords(b"..."), the bytes as an escaped byte string.
  static void debug(DebugOut& out, const RawRecords& r);
};

namespace detail {
void debug_batch(DebugOut& out, std::int64_t base_offset, std::int32_t batch_len,
                 const BatchHeader& header, const SchemaId& schema_id,
                 const std::function<void(DebugOut&)>& records);
}

// The stored batch_len and crc are not used by the encoder: both are
// computed from the records. The decoder checks neither the CRC nor magic.
template <>
struct Codec<Batch<RawRecords>> {
  static std::size_t size(const Batch<RawRecords>& b, ApiVersion) {
    return kBatchPreambleSize + (b.has_schema_id() ? 4 : 0) + b.records.bytes.size();
  }
  static Status encode(const Batch<RawRecords>& b, Writer& w, ApiVersion ver);
  static Status decode(Batch<RawRecords>& b, Reader& r, ApiVersion ver);
  static void debug(DebugOut& out, const Batch<RawRecords>& b) {
    detail::debug_batch(out, b.base_offset, b.batch_len, b.header, b.schema_id,
                        [&](DebugOut& o) { debug_to(o, b.records); });
  }
};

// A batch with its records decoded has a debug form only.
template <class R>
struct Codec<Batch<R>> {
  static void debug(DebugOut& out, const Batch<R>& b) {
    detail::debug_batch(out, b.base_offset, b.batch_len, b.header, b.schema_id,
                        [&](DebugOut& o) { debug_to(o, b.records); });
  }
};

template <>
struct Codec<RecordSet> {
  static std::size_t size(const RecordSet& s, ApiVersion ver);
  static Status encode(const RecordSet& s, Writer& w, ApiVersion ver);
  // A batch that fails to decode does not fail the set: it is dropped, the
  // batches before it are the result, and one WARN says why.
  static Status decode(RecordSet& s, Reader& r, ApiVersion ver);
  static void debug(DebugOut& out, const RecordSet& s);
};

inline Result<RecordSet> decode_record_set(Reader& r, ApiVersion ver) {
  return decode_from<RecordSet>(r, ver);
}

}  // namespace fluvio::codec
