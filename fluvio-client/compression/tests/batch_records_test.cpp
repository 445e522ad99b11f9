#include "fluvio/compression/batch_records.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fluvio/codec/buffer.hpp"
#include "platform/log_capture.hpp"

// The heap this program holds, and its peak since the last reset: every
// block carries its size in front of it.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = 16;  // keeps malloc's alignment
}  // namespace

void* operator new(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p + kHeader;
}
void operator delete(void* q) noexcept {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  g_live.fetch_sub(n, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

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
  for (std::int16_t attributes : std::initializer_list<std::int16_t>{0, 1, 2, 3, 4, 0x11}) {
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
            ErrorCode::other("decompressed batch exceeds 1048576 bytes; offsets 100 to 100 "
                             "skipped"));
  auto second = decode_batch_records(it);
  ASSERT_TRUE(second);
  EXPECT_EQ(values(*second), std::vector<std::string>{"small"});
  EXPECT_FALSE(decode_batch_records(it));
}

// A decoded record costs about a hundred bytes however small it is on the
// wire: 64 MiB of 7-byte records, 9.6 million of them, which zstd packs
// into some 18 KB, would cost a gigabyte once decoded.
TEST(DecodeBatchRecords, ManySmallRecordsCostNoMoreThanTheLimit) {
  std::vector<std::uint8_t> one;
  codec::Writer w(one);
  ASSERT_TRUE(codec::encode(Record{}, w, 0));
  ASSERT_EQ(one.size(), 7u);
  const std::size_t count = (kMaxDecompressedBatchSize - 4) / one.size();
  // The record list streamed through a zstd compressor in slices, so that
  // the test never holds the 64 MiB itself.
  std::vector<std::uint8_t> slice(4);
  codec::Writer(slice).patch_be32(0, static_cast<std::uint32_t>(count));
  std::vector<std::uint8_t> run;
  for (std::size_t i = 0; i < 8192; ++i) run.insert(run.end(), one.begin(), one.end());
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  std::vector<std::uint8_t> packed(1 << 20);
  ZSTD_outBuffer out{packed.data(), packed.size(), 0};
  std::size_t left = count;
  for (bool first = true; left > 0 || first; first = false) {
    const std::size_t n = std::min(left, run.size() / one.size());
    if (!first) slice.assign(run.begin(), run.begin() + std::ptrdiff_t(n * one.size()));
    if (!first) left -= n;
    ZSTD_inBuffer in{slice.data(), slice.size(), 0};
    const auto mode = left == 0 && !first ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t rc = 0;
    do {
      rc = ZSTD_compressStream2(cctx.get(), &out, &in, mode);
      ASSERT_FALSE(ZSTD_isError(rc));
    } while (in.pos < in.size || (mode == ZSTD_e_end && rc != 0));
  }
  packed.resize(out.pos);
  EXPECT_LT(packed.size(), 64u << 10);

  std::vector<Batch<RawRecords>> batches;
  batches.push_back(fetched(4, {}));
  batches[0].records.bytes = codec::Bytes::from_vector(std::move(packed));
  batches.push_back(fetched(4, records_of({"next"})));
  BatchIterator it(std::move(batches));

  const std::size_t before = g_live.load();
  g_peak.store(before);
  auto first = decode_batch_records(it);
  const std::size_t cost = g_peak.load() - before;
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<ErrorCode>(*first));
  EXPECT_EQ(std::get<ErrorCode>(*first),
            ErrorCode::other(fmt::format("decoded batch exceeds 67108864 bytes: {} records from "
                                         "67108864 bytes; offsets 100 to 100 skipped",
                                         count)));
  // The decompressed bytes, and for a moment the half of them that the
  // output buffer's last growth copies from; the Records of the list alone
  // would be 1 GB.
  EXPECT_LE(cost, kMaxDecompressedBatchSize + kMaxDecompressedBatchSize / 2 + (1u << 20));
  auto second = decode_batch_records(it);
  ASSERT_TRUE(second);
  EXPECT_EQ(values(*second), std::vector<std::string>{"next"});
  EXPECT_FALSE(decode_batch_records(it));
}

// The same bound holds for an uncompressed batch, and counts the records
// with the bytes: a list that fits the limit only in bytes is refused.
TEST(DecodeBatchRecords, TheLimitCountsRecordsWithTheirBytes) {
  const auto records = records_of({"a", "b", "c", "d"});
  const std::size_t bytes = encoded(records).size();
  for (std::int16_t kind : std::initializer_list<std::int16_t>{0, 4}) {
    SCOPED_TRACE(kind);
    const std::size_t exact = bytes + records.size() * sizeof(Record);
    std::vector<Batch<RawRecords>> batches;
    batches.push_back(fetched(kind, records));
    batches.push_back(fetched(kind, records));
    BatchIterator it(std::move(batches), std::nullopt, exact);
    EXPECT_TRUE(std::holds_alternative<DecodedBatch>(*decode_batch_records(it)));
    BatchIterator over({fetched(kind, records)}, std::nullopt, exact - 1);
    auto refused = decode_batch_records(over);
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::get<ErrorCode>(*refused),
              ErrorCode::other(fmt::format(
                  "decoded batch exceeds {} bytes: 4 records from {} bytes; offsets 100 to 103 "
                  "skipped",
                  exact - 1, bytes)));
  }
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
