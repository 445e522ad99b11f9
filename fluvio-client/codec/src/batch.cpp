/*
 * Encodes, decodes and prints record batches and the record sets that hold them. Records stay one
 * opaque byte string here: encoding puts the header in front of them and computes length and
 * checksum, and decoding cuts them out by the batch's length field. A record set is a byte length
 * followed by batches back to back, so its codec calls the batch codec until that length is used
 * up. Sizes must agree with what encode writes, because both length fields are written ahead of
 * their content.
 */
#include "fluvio/codec/batch.hpp"

#include "platform/crc32c.hpp"

namespace fluvio::codec {

void Codec<BatchHeader>::debug(DebugOut& out, const BatchHeader& h) {
  // Each closure keeps a reference to a header field, not a copy; this holds because h outlives
  // the whole chain of calls.
  auto f = [](const auto& v) { return [&v](DebugOut& o) { debug_to(o, v); }; };
  out.record("BatchHeader")
      .field("partition_leader_epoch", f(h.partition_leader_epoch))
      .field("magic", f(h.magic))
      .field("crc", f(h.crc))
      .field("attributes", f(h.attributes))
      .field("last_offset_delta", f(h.last_offset_delta))
      .field("first_timestamp", f(h.first_timestamp))
      .field("max_time_stamp", f(h.max_time_stamp))
      .field("producer_id", f(h.producer_id))
      .field("producer_epoch", f(h.producer_epoch))
      .field("first_sequence", f(h.first_sequence))
      .finish();
}

void Codec<SchemaId>::debug(DebugOut& out, const SchemaId& s) {
  out.tuple("SchemaId").entry([&](DebugOut& o) { debug_to(o, s.value); }).finish();
}

void Codec<RawRecords>::debug(DebugOut& out, const RawRecords& r) {
  out.tuple("RawRecords")
      .entry([&](DebugOut& o) { debug_byte_string(o, r.bytes.span()); })
      .finish();
}

namespace detail {
void debug_batch(DebugOut& out, std::int64_t base_offset, std::int32_t batch_len,
                 const BatchHeader& header, const SchemaId& schema_id,
                 const std::function<void(DebugOut&)>& records) {
  out.record("Batch")
      .field("base_offset", [&](DebugOut& o) { debug_to(o, base_offset); })
      .field("batch_len", [&](DebugOut& o) { debug_to(o, batch_len); })
      .field("header", [&](DebugOut& o) { debug_to(o, header); })
      .field("schema_id", [&](DebugOut& o) { debug_to(o, schema_id); })
      .field("records", records)
      .finish();
}
}  // namespace detail

// ---- batch ----------------------------------------------------------------

Status Codec<Batch<RawRecords>>::encode(const Batch<RawRecords>& b, Writer& w, ApiVersion ver) {
  BRISK_TRACE(target::kBatch, "encoding batch..");
  // The length field counts what follows it, so base_offset (8 bytes) and the field itself (4)
  // come off. A batch of 161 bytes in total gets the length 149. The value is computed here;
  // b.batch_len is not used for encoding.
  const std::size_t after_len = size(b, ver) - 12;
  if (after_len > static_cast<std::size_t>(INT32_MAX)) {
    return invalid_input(fmt::format("batch of {} record bytes is too large for its length field",
                                     b.records.bytes.size()));
  }
  BRISK_TRACE(target::kBatch, "Encoding Batch");
  const auto& h = b.header;
  BRISK_TRY(codec::encode(b.base_offset, w, ver));
  BRISK_TRY(codec::encode(static_cast<std::int32_t>(after_len), w, ver));
  // Leader epoch and magic come before the checksum and are not covered by it, so changing either
  // leaves the checksum as it was.
  BRISK_TRY(codec::encode(h.partition_leader_epoch, w, ver));
  BRISK_TRY(codec::encode(h.magic, w, ver));
  // The checksummed part: the rest of the header (and the schema id) in a
  // small scratch buffer, then the records where they are.
  std::vector<std::uint8_t> tail;
  // Room for the largest tail: 36 bytes from attributes to first_sequence, plus 4 for a schema id.
  tail.reserve(40);
  Writer t(tail);
  BRISK_TRY(codec::encode(h.attributes, t, ver));
  BRISK_TRY(codec::encode(h.last_offset_delta, t, ver));
  BRISK_TRY(codec::encode(h.first_timestamp, t, ver));
  BRISK_TRY(codec::encode(h.max_time_stamp, t, ver));
  BRISK_TRY(codec::encode(h.producer_id, t, ver));
  BRISK_TRY(codec::encode(h.producer_epoch, t, ver));
  BRISK_TRY(codec::encode(h.first_sequence, t, ver));
  // Goes into the tail so that the checksum covers it as well. decode reads it at the same place,
  // between the header and the records.
  if (b.has_schema_id()) BRISK_TRY(codec::encode(b.schema_id.value, t, ver));
  const auto& rec = b.records.bytes;
  // Continues the checksum of the tail over the records, which gives the checksum of both in
  // sequence without copying the records together. It is written before the bytes it covers, and
  // h.crc is not used.
  const std::uint32_t crc = platform::crc32c_extend(platform::crc32c(tail), rec.data(), rec.size());
  BRISK_TRY(codec::encode(crc, w, ver));
  // Checks the room for both parts at once, so the tail is not written when the records would not
  // fit behind it.
  if (w.remaining() < tail.size() + rec.size()) return unexpected_eof("not enough capacity for i8");
  w.put(tail);
  w.put(rec.span());
  return {};
}

Status Codec<Batch<RawRecords>>::decode(Batch<RawRecords>& b, Reader& r, ApiVersion ver) {
  BRISK_TRACE(target::kBatch, "decoding batch");
  BRISK_TRACE(target::kBatch, "decoding preamble");
  auto& h = b.header;
  BRISK_TRY(codec::decode(b.base_offset, r, ver));
  BRISK_TRY(codec::decode(b.batch_len, r, ver));
  BRISK_TRY(codec::decode(h.partition_leader_epoch, r, ver));
  BRISK_TRY(codec::decode(h.magic, r, ver));
  BRISK_TRY(codec::decode(h.crc, r, ver));
  BRISK_TRY(codec::decode(h.attributes, r, ver));
  BRISK_TRY(codec::decode(h.last_offset_delta, r, ver));
  BRISK_TRY(codec::decode(h.first_timestamp, r, ver));
  BRISK_TRY(codec::decode(h.max_time_stamp, r, ver));
  BRISK_TRY(codec::decode(h.producer_id, r, ver));
  BRISK_TRY(codec::decode(h.producer_epoch, r, ver));
  BRISK_TRY(codec::decode(h.first_sequence, r, ver));
  // Asked only once the whole header has been read, since the id's presence decides whether 4 more
  // bytes belong to the header or to the records.
  if (b.has_schema_id()) {
    BRISK_TRY(codec::decode(b.schema_id.value, r, ver));
    BRISK_TRACE_F(target::kBatch,
                  (platform::log::Fields{{"schema_id", std::to_string(b.schema_id.value)}}), "");
  }
  // In 64 bits: batch_len - 49 would overflow an int32 near its minimum.
  const std::int64_t records_len =
      std::int64_t{b.batch_len} - std::int64_t(kBatchHeaderSize) - (b.has_schema_id() ? 4 : 0);
  // The cast also catches a batch_len smaller than the header: 0 without a schema id gives -45,
  // which as an unsigned number exceeds what remains. A length of 149 leaves 104 record bytes, or
  // 100 with a schema id; exactly 45 means an empty record string.
  if (static_cast<std::uint64_t>(records_len) > r.remaining()) {
    return unexpected_eof(
        fmt::format("not enough buf records, expected: {}, found: {}", records_len, r.remaining()));
  }
  b.records.bytes = r.take_shared(static_cast<std::size_t>(records_len));
  return {};
}

// ---- record set -----------------------------------------------------------

std::size_t Codec<RecordSet>::size(const RecordSet& s, ApiVersion ver) {
  // Starts with the 4 bytes of the set's own length field, which encode subtracts again; an empty
  // set is therefore 4 bytes long and has the length 0.
  std::size_t n = 4;
  for (const auto& b : s.batches) n += write_size(b, ver);
  return n;
}

// The total is known from the batches' sizes, so it is written first and
// the batches straight after it; the bytes are those of encoding the
// batches into a scratch buffer and writing its length in front.
Status Codec<RecordSet>::encode(const RecordSet& s, Writer& w, ApiVersion ver) {
  BRISK_TRACE(target::kBatch, "Record set encoding");
  const std::size_t total = size(s, ver) - 4;
  if (total > static_cast<std::size_t>(INT32_MAX)) {
    return invalid_input(
        fmt::format("record set of {} bytes is too large for its length field", total));
  }
  BRISK_TRY(codec::encode(static_cast<std::int32_t>(total), w, ver));
  for (const auto& b : s.batches) BRISK_TRY(codec::encode(b, w, ver));
  BRISK_TRACE(target::kBatch, "Record Set encode len: {}", total);
  return {};
}

Status Codec<RecordSet>::decode(RecordSet& s, Reader& r, ApiVersion ver) {
  std::int32_t len = 0;
  BRISK_TRY(codec::decode(len, r, ver));
  BRISK_TRACE_F(target::kBatch, (platform::log::Fields{{"len", std::to_string(r.remaining())}}),
                "raw buffer size");
  // Signed, compared without sign: a negative length always fails here.
  if (static_cast<std::uint64_t>(static_cast<std::int64_t>(len)) > r.remaining()) {
    return unexpected_eof(fmt::format("expected message len: {} but found {}", len, r.remaining()));
  }
  BRISK_TRACE_F(target::kBatch, (platform::log::Fields{{"len", std::to_string(len)}}),
                "Record sets decoded content");
  // Bounds the batches to this set: one whose length reaches past the set's end fails, even if r
  // holds further bytes after it.
  Reader limited = r.limited(static_cast<std::size_t>(len));
  std::size_t count = 0;
  while (limited.remaining() > 0) {
    BRISK_TRACE_F(target::kBatch,
                  (platform::log::Fields{{"count", std::to_string(count)},
                                         {"remaining", std::to_string(limited.remaining())}}),
                  "decoding batches");
    Batch<RawRecords> b;
    // A batch that fails to decode ends the loop but not the call: it is logged and dropped, the
    // batches before it are kept, and the result is still success. Only a set length that is
    // negative or larger than the input, or a missing length field, makes decode return an error.
    auto st = codec::decode(b, limited, ver);
    if (!st) {
      const auto& e = st.error();
      if (e.kind == platform::IoKind::UnexpectedEof) {
        BRISK_WARN_F(target::kBatch,
                     (platform::log::Fields{{"len", std::to_string(len)},
                                            {"remaining", std::to_string(limited.remaining())},
                                            {"version", std::to_string(ver)},
                                            {"count", std::to_string(count)}}),
                     "not enough bytes for decoding batch from recordset");
      } else {
        BRISK_WARN(target::kBatch, "problem decoding batch: {}", e.display());
      }
      break;
    }
    // Appends, so batches already in s stay in front of the decoded ones.
    s.batches.push_back(std::move(b));
    ++count;
  }
  // The limited reader has its own position, so r has to be moved by hand. After a full pass this
  // equals len; after a break it is wherever decoding stopped, which can be less.
  r.advance(limited.position());
  return {};
}

void Codec<RecordSet>::debug(DebugOut& out, const RecordSet& s) {
  out.record("RecordSet").field("batches", [&](DebugOut& o) { debug_to(o, s.batches); }).finish();
}

}  // namespace fluvio::codec
