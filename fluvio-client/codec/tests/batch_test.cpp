/*
 * Checks the byte layout of record batches and of the sets that hold them, along with their debug
 * forms and the compression kinds. Batches are built by small helpers, encoded, and then damaged
 * or cut short at fixed offsets to see what decoding accepts. Length and CRC are worked out on
 * encoding but not verified on decoding. A set fails only if its own length does not fit the
 * input; a bad batch inside it ends the list with a warning.
 */
#include "fluvio/codec/batch.hpp"

#include <gtest/gtest.h>

#include "platform/crc32c.hpp"
#include "platform/log_capture.hpp"
#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;
using platform::IoKind;

namespace {

// A producer batch of one record "hi", uncompressed, made at 1700000000000 ms.
Batch<RawRecords> hi_batch() {
  // The encoded list is 13 bytes: a four-byte count, then a nine-byte record whose first byte 0x10
  // is the zigzag form of 8, the bytes that follow it. The value length 2 is likewise written as
  // 04.
  Record r;
  r.value = RecordBytes::from("hi");
  std::vector<std::uint8_t> list;
  Writer w(list);
  EXPECT_TRUE(encode_record_list({r}, w));
  Batch<RawRecords> b;
  b.header.last_offset_delta = 0;
  b.header.first_timestamp = 1700000000000;
  b.header.max_time_stamp = 1700000000000;
  b.records.bytes = Bytes::from_vector(std::move(list));
  return b;
}

// The length field 0x3A = 58 counts what follows it: 45 header bytes and 13 record bytes. With the
// 12 bytes of base offset and length in front, the batch takes 70 bytes.
const char* kHiBatch =
    "00 00 00 00 00 00 00 00  00 00 00 3A  FF FF FF FF  02  83 DD 2E B9  00 00  00 00 00 00"
    "00 00 01 8B CF E5 68 00  00 00 01 8B CF E5 68 00  FF FF FF FF FF FF FF FF  FF FF"
    "FF FF FF FF  00 00 00 01 10 00 00 00 00 04 68 69 00";

// The filler is not a valid record list, which is fine because RawRecords are carried as opaque
// bytes. The schema id is set in every case but reaches the wire only when the attributes hold
// kSchemaIdFlag.
Batch<RawRecords> raw_batch(std::size_t record_bytes, std::int16_t attributes = 0) {
  Batch<RawRecords> b;
  b.header.attributes = attributes;
  b.schema_id.value = 0xABCD;
  b.records.bytes = Bytes::from_vector(std::vector<std::uint8_t>(record_bytes, 0x5A));
  return b;
}

RecordSet set_of(std::vector<Batch<RawRecords>> batches) { return RecordSet{std::move(batches)}; }

// The length is passed separately from the bytes so that a test can declare more, or less, than is
// really there.
std::vector<std::uint8_t> with_set_len(std::vector<std::uint8_t> batches, std::int32_t len) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  EXPECT_TRUE(encode(len, w, 0));
  out.insert(out.end(), batches.begin(), batches.end());
  return out;
}

}  // namespace

TEST(Batch, ProducerBatchBytes) {
  auto bytes = encoded(hi_batch(), 0);
  EXPECT_EQ(bytes, hex(kHiBatch));
  // The CRC covers every byte from the attributes on.
  EXPECT_EQ(platform::crc32c(std::span(bytes).subspan(21)), 0x83DD2EB9u);
}

TEST(Batch, LengthAndCrcAreComputed) {
  // The stored 999 and 1 must not reach the output. The length written is 45 + 10 = 55 = 0x37, and
  // the whole batch is 57 + 10 = 67 bytes.
  auto b = raw_batch(10);
  b.batch_len = 999;
  b.header.crc = 1;
  auto plain = encoded(b, 0);
  EXPECT_EQ(plain.size(), 67u);
  EXPECT_EQ(std::vector<std::uint8_t>(plain.begin() + 8, plain.begin() + 12), hex("00 00 00 37"));

  // The flag adds four bytes between header and records, at offsets 57 to 60, and the length field
  // counts them: 0x3B = 59.
  auto schema = raw_batch(10, kSchemaIdFlag);
  auto with_schema = encoded(schema, 0);
  EXPECT_EQ(with_schema.size(), 71u);
  EXPECT_EQ(std::vector<std::uint8_t>(with_schema.begin() + 8, with_schema.begin() + 12),
            hex("00 00 00 3B"));
  EXPECT_EQ(std::vector<std::uint8_t>(with_schema.begin() + 57, with_schema.begin() + 61),
            hex("00 00 AB CD"));
  // Bytes 17 to 20 hold the CRC. Changing only the schema id must change them, which shows that
  // the id is covered too.
  auto other_schema = schema;
  other_schema.schema_id.value = 1;
  auto other_bytes = encoded(other_schema, 0);
  EXPECT_NE(std::vector<std::uint8_t>(with_schema.begin() + 17, with_schema.begin() + 21),
            std::vector<std::uint8_t>(other_bytes.begin() + 17, other_bytes.begin() + 21));

  // Only the sixth record byte differs from the filler, so a changed CRC shows that the records
  // are covered.
  auto changed = raw_batch(10);
  changed.records.bytes = Bytes::copy_from(hex("5A 5A 5A 5A 5A 5B 5A 5A 5A 5A"));
  auto changed_bytes = encoded(changed, 0);
  EXPECT_NE(std::vector<std::uint8_t>(plain.begin() + 17, plain.begin() + 21),
            std::vector<std::uint8_t>(changed_bytes.begin() + 17, changed_bytes.begin() + 21));
}

TEST(RecordSet, RoundTripAndNoChecks) {
  // Three shapes in a row: plain, with a schema id, and with no record bytes. Each batch starts
  // where the previous one's length says it ends, so a miscounted schema id would shift the third
  // one.
  auto set = set_of({hi_batch(), raw_batch(10, kSchemaIdFlag), raw_batch(0)});
  auto bytes = encoded(set, 0);
  EXPECT_EQ(bytes.size(), 4u + 70 + 71 + 57);
  // A wrong CRC and another magic still decode.
  bytes[4 + 17] ^= 0xFF;
  // Offset 4 skips the set length; within the batch, magic is byte 16 and the CRC starts at byte
  // 17.
  bytes[4 + 16] = 7;
  auto frame = Bytes::copy_from(bytes);
  Reader r(frame);
  auto back = decode_record_set(r, 0);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->batches.size(), 3u);
  EXPECT_EQ(back->batches[0].header.magic, 7);
  EXPECT_EQ(back->batches[0].batch_len, 58);
  EXPECT_EQ(back->batches[0].records, hi_batch().records);
  EXPECT_EQ(back->batches[1].schema_id.value, 0xABCDu);
  EXPECT_EQ(back->batches[2].records.bytes.size(), 0u);
  EXPECT_EQ(r.remaining(), 0u);
  // Raw records are slices of the frame.
  EXPECT_EQ(back->batches[0].records.bytes.data(), frame.data() + 4 + 57);

  // The record list is decoded only now, from the raw slice, as a second step apart from decoding
  // the set.
  auto list_reader = Reader(back->batches[0].records.bytes);
  auto records = decode_record_list(list_reader);
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)[0].value.as_text(), "hi");
}

TEST(RecordSet, DeclaredLengthBeyondTheInput) {
  // The declared length is compared with the bytes left before a batch is read, so 60 zero bytes
  // fail as too short and not as a bad batch. A length of -1 is refused by the same check.
  auto bytes = with_set_len(std::vector<std::uint8_t>(60, 0), 100);
  Reader r{std::span<const std::uint8_t>(bytes)};
  auto s = decode_record_set(r, 0);
  EXPECT_EQ(error_kind(s), IoKind::UnexpectedEof);
  EXPECT_EQ(error_text(s), "expected message len: 100 but found 60");
  auto neg = with_set_len({}, -1);
  Reader r2{std::span<const std::uint8_t>(neg)};
  EXPECT_EQ(error_text(decode_record_set(r2, 0)), "expected message len: -1 but found 0");
  // Length 0 ends the set at once and leaves the two bytes after it to the caller.
  auto empty = with_set_len({1, 2}, 0);
  Reader r3{std::span<const std::uint8_t>(empty)};
  auto e = decode_record_set(r3, 0);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->batches.empty());
  EXPECT_EQ(r3.remaining(), 2u);
}

TEST(RecordSet, FailingBatchIsDroppedWithAWarning) {
  auto sink = platform::log::CaptureSink::install();
  auto good = encoded(raw_batch(10), 0);

  // A second batch that the set's length covers but the source cuts short.
  auto cut = good;
  // The set is 67 + 30 = 97 bytes. The cut batch yields its first 27 bytes, up to the last offset
  // delta; the next field needs 8 bytes and finds 3.
  cut.insert(cut.end(), good.begin(), good.begin() + 30);
  auto short_set = with_set_len(cut, static_cast<std::int32_t>(cut.size()));
  Reader r{std::span<const std::uint8_t>(short_set)};
  auto s = decode_record_set(r, 5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->batches.size(), 1u);
  EXPECT_EQ(r.remaining(), 3u);  // the short field was not consumed

  // batch_len 40: records length -5.
  auto bad_len = good;
  bad_len.insert(bad_len.end(), good.begin(), good.end());
  // Byte 11 of the second batch is the low byte of its length. 40 minus the 45 header bytes gives
  // -5, found only after the header was read, which leaves the 10 record bytes.
  bad_len[67 + 11] = 40;
  auto bad_set = with_set_len(bad_len, static_cast<std::int32_t>(bad_len.size()));
  Reader r2{std::span<const std::uint8_t>(bad_set)};
  auto s2 = decode_record_set(r2, 5);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->batches.size(), 1u);
  platform::log::set_sink(nullptr);

  std::vector<platform::log::CapturedRecord> warns;
  for (const auto& rec : sink->records()) {
    if (rec.level == platform::log::Level::Warn) warns.push_back(rec);
  }
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_EQ(w.message, "not enough bytes for decoding batch from recordset");
    EXPECT_EQ(w.target, "fluvio::codec::batch");
  }
  auto field = [](const platform::log::CapturedRecord& rec, const std::string& name) {
    for (const auto& f : rec.fields) {
      if (f.name == name) return f.value;
    }
    return std::string("<none>");
  };
  EXPECT_EQ(field(warns[0], "len"), "97");
  EXPECT_EQ(field(warns[0], "remaining"), "3");
  EXPECT_EQ(field(warns[0], "version"), "5");
  EXPECT_EQ(field(warns[0], "count"), "1");
  EXPECT_EQ(field(warns[1], "remaining"), "10");

  // The text of that failure on its own.
  Reader r3{std::span<const std::uint8_t>(bad_len).subspan(67)};
  // Decoded alone, the batch returns the error that the set turns into a warning.
  EXPECT_EQ(error_text(decode_from<Batch<RawRecords>>(r3, 0)),
            "not enough buf records, expected: -5, found: 10");
}

TEST(Batch, DebugForm) {
  auto b = raw_batch(2);
  b.records.bytes = Bytes::copy_from(hex("00 41 0A 22 FF"));
  // The debug form shows stored values: length and CRC stay 0 because only encoding computes them,
  // and schema id 0xABCD = 43981 appears although the flag is not set.
  EXPECT_EQ(debug_string(b),
            "Batch { base_offset: 0, batch_len: 0, header: BatchHeader { partition_leader_epoch: "
            "-1, magic: 2, crc: 0, attributes: 0, last_offset_delta: -1, first_timestamp: -1, "
            "max_time_stamp: -1, producer_id: -1, producer_epoch: -1, first_sequence: -1 }, "
            "schema_id: SchemaId(43981), records: RawRecords(b\"\\0A\\n\\\"\\xff\") }");
  EXPECT_EQ(debug_string(RecordSet{}), "RecordSet { batches: [] }");
}

TEST(Compression, KindsAndErrors) {
  EXPECT_EQ(*compression_from_i8(3), Compression::Lz4);
  EXPECT_EQ(*compression_from_i8(0x13 & 0x07), Compression::Lz4);
  auto bad = compression_from_i8(7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unknown compression format: i8 representation: 7");
  EXPECT_EQ(bad.error().debug(), "UnknownCompressionFormat(\"i8 representation: 7\")");
  EXPECT_EQ(compression_display(Compression::Zstd), "zstd");
  EXPECT_EQ(compression_display(Compression::Snappy), "snappy");
  EXPECT_EQ(compression_debug(Compression::Gzip), "Gzip");
  EXPECT_EQ(CompressionError::lz4("frame").display(), "error flushing Snap encoder: frame");
  EXPECT_EQ(CompressionError::snap("x").display(), "error flushing Snap encoder: x");
  EXPECT_EQ(CompressionError::unreachable().display(), "Unreachable error");
  EXPECT_EQ(CompressionError::unreachable().debug(), "UnreachableError");
  auto io = CompressionError::io(platform::IoError::custom(IoKind::InvalidData, "bad"));
  EXPECT_EQ(io.display(), "bad");
  EXPECT_EQ(io.debug(), "IoError(Custom { kind: InvalidData, error: \"bad\" })");
  // 0x14 has a higher bit set besides the low value 4; the kind must come out as Zstd regardless.
  auto b = raw_batch(0, 0x14);
  EXPECT_EQ(*b.compression(), Compression::Zstd);
}
