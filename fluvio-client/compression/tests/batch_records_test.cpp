#include "fluvio/compression/batch_records.hpp"

#include <gtest/gtest.h>

#include "fluvio/codec/buffer.hpp"
#include "platform/log_capture.hpp"

namespace fluvio::compression {
namespace {

using codec::Batch;
using codec::ErrorCode;
using codec::RawRecords;
using codec::Record;
using codec::RecordBytes;

std::vector<Record> records_of(std::initializer_list<const char*> values) {
  std::vector<Record> out;
  std::int64_t i = 0;
  for (const char* v : values) {
    Record r;
    r.offset_delta = i++;
    r.value = RecordBytes::from(v);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::uint8_t> encoded(const std::vector<Record>& records) {
  std::vector<std::uint8_t> out;
  codec::Writer w(out);
  EXPECT_TRUE(codec::encode_record_list(records, w));
  return out;
}

// A fetched batch: its raw records compressed with the kind in attributes.
Batch<RawRecords> fetched(std::int16_t attributes, const std::vector<Record>& records,
                          std::int64_t base_offset = 100) {
  Batch<RawRecords> b;
  b.base_offset = base_offset;
  b.batch_len = 12345;  // whatever the peer said; never used
  b.header.attributes = attributes;
  b.header.last_offset_delta = static_cast<std::int32_t>(records.size()) - 1;
  // Kinds 5 to 7 do not exist: their bytes are left as they are.
  auto kind = codec::compression_from_i8(static_cast<std::int8_t>(attributes & 7));
  auto packed = compress(kind.value_or(Compression::None), encoded(records));
  b.records.bytes = codec::Bytes::from_vector(std::move(*packed));
  return b;
}

std::vector<std::string> values(const BatchItem& item) {
  std::vector<std::string> out;
  for (const auto& r : std::get<DecodedBatch>(item).records) {
    out.emplace_back(r.value.as_text());
  }
  return out;
}

TEST(DecodeBatchRecords, DecodesEveryKindWithTheUncompressedLength) {
  const auto records = records_of({"hello", "world", ""});
  std::int32_t expected_len = 49;
  for (const auto& r : records) expected_len += static_cast<std::int32_t>(record_write_size(r));
  // 0x11: the bits above the low three do not change the kind.
  for (std::int16_t attributes : {0, 1, 2, 3, 4, 0x11}) {
    SCOPED_TRACE(attributes);
    auto b = fetched(attributes, records);
    auto decoded = decode_batch(b);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->base_offset, 100);
    EXPECT_EQ(decoded->header, b.header);
    EXPECT_EQ(decoded->batch_len, expected_len);
    EXPECT_EQ(decoded->records, records);
  }
  auto empty = decode_batch(fetched(4, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(empty->batch_len, 49);
}

TEST(DecodeBatchRecords, ABadBatchBecomesAnErrorItemAndTheWalkGoesOn) {
  auto capture = platform::log::CaptureSink::install();
  std::vector<Batch<RawRecords>> batches;
  batches.push_back(fetched(1, records_of({"a"})));
  auto corrupt = fetched(2, records_of({"b", "b", "b"}));
  auto bytes = corrupt.records.bytes.to_vector();
  bytes[bytes.size() - 2] ^= 0x40;  // inside the data of the last chunk
  corrupt.records.bytes = codec::Bytes::from_vector(std::move(bytes));
  batches.push_back(corrupt);
  batches.push_back(fetched(5, records_of({"c"})));
  // The record count in clear in front of compressed bytes is not the form.
  auto count_outside = fetched(0, records_of({"d"}));
  count_outside.header.attributes = 4;
  batches.push_back(count_outside);
  batches.push_back(fetched(4, records_of({"e", "f"})));

  BatchIterator it(std::move(batches), ErrorCode(codec::ErrorKind::OffsetOutOfRange));
  auto first = decode_batch_records(it);
  ASSERT_TRUE(first);
  EXPECT_EQ(values(*first), std::vector<std::string>{"a"});

  auto second = decode_batch_records(it);
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<ErrorCode>(*second));
  EXPECT_EQ(std::get<ErrorCode>(*second), ErrorCode::other("snappy: chunk checksum mismatch"));

  auto third = decode_batch_records(it);
  ASSERT_TRUE(third);
  EXPECT_EQ(std::get<ErrorCode>(*third),
            ErrorCode::other("unknown compression format: i8 representation: 5"));

  auto fourth = decode_batch_records(it);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(std::get<ErrorCode>(*fourth).kind(), codec::ErrorKind::Other);

  auto fifth = decode_batch_records(it);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(values(*fifth), (std::vector<std::string>{"e", "f"}));

  auto trailing = decode_batch_records(it);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(std::get<ErrorCode>(*trailing).kind(), codec::ErrorKind::OffsetOutOfRange);
  EXPECT_FALSE(decode_batch_records(it));
  EXPECT_FALSE(decode_batch_records(it));

  // The ERROR lines carry the debug forms as their whole message.
  std::vector<std::string> errors;
  for (const auto& r : capture->records()) {
    if (r.level == platform::log::Level::Error) {
      EXPECT_EQ(r.target, "fluvio::consumer");
      errors.push_back(r.message);
    }
  }
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0],
            "IoError(Custom { kind: InvalidData, error: \"snappy: chunk checksum mismatch\" })");
  EXPECT_EQ(errors[1], "UnknownCompressionFormat(\"i8 representation: 5\")");
  platform::log::set_sink(nullptr);
}

TEST(DecodeBatchRecords, ABatchBeyondTheCapIsAnErrorItem) {
  Record big;
  big.value = RecordBytes(codec::Bytes::from_vector(std::vector<std::uint8_t>(1 << 20, 'z')));
  std::vector<Batch<RawRecords>> batches;
  batches.push_back(fetched(1, {big}));
  batches.push_back(fetched(3, records_of({"small"})));
  BatchIterator it(std::move(batches), std::nullopt, 1 << 20);
  auto first = decode_batch_records(it);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ErrorCode>(*first),
            ErrorCode::other("decompressed batch exceeds 1048576 bytes"));
  auto second = decode_batch_records(it);
  ASSERT_TRUE(second);
  EXPECT_EQ(values(*second), std::vector<std::string>{"small"});
  EXPECT_FALSE(decode_batch_records(it));
}

TEST(DecodeBatchRecords, NoBatchesGivesTheTrailingItemOnlyOnce) {
  BatchIterator none({});
  EXPECT_FALSE(decode_batch_records(none));
  BatchIterator trailing({}, ErrorCode::other("x"));
  EXPECT_TRUE(decode_batch_records(trailing));
  EXPECT_FALSE(decode_batch_records(trailing));
}

}  // namespace
}  // namespace fluvio::compression
