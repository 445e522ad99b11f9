// The stream-fetch request and response: the version windows of the
// SmartModule fields, the one-byte isolation, the sizes, and a response whose
// record set holds a damaged batch.
#include "fluvio/codec/stream_fetch.hpp"

#include <gtest/gtest.h>

#include "decode_util.hpp"
#include "platform/log_capture.hpp"
#include "test_util.hpp"
#include "testing/wire_peer.hpp"

using namespace fluvio::codec;
using namespace codec_test;

namespace {

// The SmartModule fields stay empty, so the sizes below count only their smallest encodings.
StreamFetchRequest request(std::optional<std::string> consumer = std::nullopt) {
  StreamFetchRequest req;
  req.topic = "t";
  req.partition = 2;
  req.fetch_offset = 5;
  req.max_bytes = 1000;
  req.isolation = Isolation::ReadCommitted;
  req.consumer_id = std::move(consumer);
  return req;
}

}  // namespace

// For topic "t" the fixed part is 20. Version 18 carries old and new fields together, 20 + 4 + 2 +
// 4 = 30; version 19 drops the old ones, 20 + 4 = 24; version 23 adds one byte for the absent
// consumer id.
TEST(StreamFetchRequest, SizesAtEachVersion) {
  // topic length + 19, then legacy bytes (4) at 11-18, two absent options
  // (1 each) at 16-18, the invocation count (4) from 18, the consumer id from 23.
  const std::pair<ApiVersion, std::size_t> sizes[] = {{-1, 0},  {0, 20},  {10, 20}, {11, 24},
                                                      {15, 24}, {16, 26}, {17, 26}, {18, 30},
                                                      {19, 24}, {22, 24}, {23, 25}};
  for (auto [ver, size] : sizes) {
    EXPECT_EQ(stream_fetch_request_write_size(request(), ver), size) << ver;
    EXPECT_EQ(encoded(request(), ver).size(), size) << ver;
  }
  // A present id takes its option byte, a two-byte length and the text: 24 + 1 + 2 + 1 = 28. At 22
  // it is dropped without an error.
  EXPECT_EQ(encoded(request("c"), 23).size(), 28u);
  EXPECT_EQ(encoded(request("c"), 22).size(), 24u);
}

TEST(StreamFetchRequest, Bytes) {
  // The part common to these versions: topic, partition 2, offset 5, max_bytes 1000 (03 E8) and
  // isolation 1. What follows differs only by the gated fields.
  const char* head = "00 01 74 00 00 00 02 00 00 00 00 00 00 00 05 00 00 03 E8 01";
  EXPECT_EQ(encoded(request(), 17), hex(std::string(head) + "00 00 00 00 00 00"));
  EXPECT_EQ(encoded(request(), 18), hex(std::string(head) + "00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(encoded(request(), 19), hex(std::string(head) + "00 00 00 00"));
  EXPECT_EQ(encoded(request("c"), 23), hex(std::string(head) + "00 00 00 00 01 00 01 63"));
  auto uncommitted = request();
  uncommitted.isolation = Isolation::ReadUncommitted;
  EXPECT_EQ(encoded(uncommitted, 0).back(), 0);
}

TEST(StreamFetchRequest, RoundTripAtEveryGate) {
  // Every gated field gets a value that differs from its default, so a gate that is off by one
  // version shows up as a difference.
  auto req = request("c");
  req.legacy_wasm = {1, 2};
  SmartModuleInvocation inv{SmartModuleWasmAdhoc{{7}}, invocation_kind::Map{}, {}};
  req.smartmodule = inv;
  req.derivedstream = DerivedStreamInvocation{"d", {}};
  req.smartmodules = {inv};
  for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0, 10, 11, 15, 16, 18, 19, 22, 23}) {
    auto back = decode_bytes<StreamFetchRequest>(encoded(req, ver), ver);
    ASSERT_TRUE(back) << ver;
    auto want = req;
    if (ver < 0) want = StreamFetchRequest{};
    // Both ends are inclusive: the legacy bytes are on the wire at 11 and at 18, and gone at 10
    // and 19.
    if (ver < 11 || ver > 18) want.legacy_wasm.clear();
    if (ver < 16 || ver > 18) {
      want.smartmodule.reset();
      want.derivedstream.reset();
    }
    // The list starts at 18, the last version of the single smartmodule field, so that one version
    // must return both.
    if (ver < 18) want.smartmodules.clear();
    if (ver < 23) want.consumer_id.reset();
    EXPECT_EQ(*back, want) << ver;
  }
}

TEST(StreamFetchRequest, DebugFormLeavesOutTheLegacyBytes) {
  auto req = request("c");
  // The bytes are non-empty, so their absence from the text is the formatter's doing.
  req.legacy_wasm = {1};
  EXPECT_EQ(debug_string(req),
            "StreamFetchRequest { topic: \"t\", partition: 2, fetch_offset: 5, max_bytes: 1000, "
            "isolation: ReadCommitted, smartmodule: None, derivedstream: None, smartmodules: [], "
            "consumer_id: Some(\"c\"), data: PhantomData<RecordSet> }");
}

namespace {

// The error code is a kind without a payload, so it takes two bytes, and the record set is empty.
// The sizes below depend on both.
StreamFetchResponse response() {
  StreamFetchResponse r;
  r.topic = "t";
  r.stream_id = 9;
  r.partition.partition_index = 2;
  r.partition.error_code = ErrorCode(ErrorKind::OffsetOutOfRange);
  r.partition.high_watermark = 100;
  r.partition.next_filter_offset = 50;
  r.partition.log_start_offset = 3;
  r.partition.aborted = std::vector<AbortedTransaction>{{1, 2}};
  return r;
}

}  // namespace

TEST(StreamFetchResponse, Gates) {
  // topic 3 + stream id 4 + index 4 + error 2 + hw 8 + (8 from 11) + start 8
  // + aborted 1 + 4 + 16 + records 4.
  const std::pair<ApiVersion, std::size_t> sizes[] = {{-1, 0}, {10, 54}, {11, 62}, {23, 62}};
  // At 10 the sum is 3 + 4 + 4 + 2 + 8 + 8 + 1 + 4 + 16 + 4 = 54, and the next filter offset makes
  // it 62 from 11. Below 11 that field decodes to 0, not to the 50 that was set.
  for (auto [ver, size] : sizes) {
    auto bytes = encoded(response(), ver);
    EXPECT_EQ(bytes.size(), size) << ver;
    std::size_t left = 1;
    auto back = decode_bytes<StreamFetchResponse>(bytes, ver, &left);
    ASSERT_TRUE(back) << ver;
    EXPECT_EQ(left, 0u);
    auto want = response();
    if (ver < 0) want = StreamFetchResponse{};
    if (ver < 11) want.partition.next_filter_offset = 0;
    EXPECT_EQ(*back, want) << ver;
  }
  // At 10 the log start offset follows the high watermark directly.
  auto v10 = encoded(response(), 10);
  // Offset 21 is topic 3 + stream id 4 + index 4 + error 2 + high watermark 8.
  EXPECT_EQ(codec_test::to_hex({v10.begin() + 21, v10.begin() + 29}), "00 00 00 00 00 00 00 03");
}

TEST(StreamFetchResponse, AbortedList) {
  struct Case {
    const char* bytes;
    std::optional<std::vector<AbortedTransaction>> want;
    const char* error;
  };
  // A flag byte, a four-byte count, then two i64 per entry. Flag 0 means no list, whereas flag 1
  // with a count of 0 or -1 means a list that is present and empty; the two stay distinct. Where
  // error is set, want is not looked at.
  const Case cases[] = {
      {"00", std::nullopt, nullptr},
      {"01 00 00 00 00", std::vector<AbortedTransaction>{}, nullptr},
      {"01 FF FF FF FF", std::vector<AbortedTransaction>{}, nullptr},
      {"01 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02",
       std::vector<AbortedTransaction>{{1, 2}}, nullptr},
      {"02", std::nullopt, "not valid bool value"},
      {"", std::nullopt, "not enough buf for bool"},
      {"01 00 00 00 01 00 00 00 00", std::nullopt, "can't read i64"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    Reader r{std::span<const std::uint8_t>(bytes)};
    auto a = decode_aborted_transactions(r);
    if (c.error) {
      EXPECT_EQ(error_text(a), c.error) << c.bytes;
    } else {
      ASSERT_TRUE(a) << c.bytes;
      EXPECT_EQ(*a, c.want) << c.bytes;
    }
  }
}

TEST(StreamFetchResponse, DamagedBatchKeepsTheResponse) {
  StreamFetchResponse resp;
  resp.topic = "t";
  Batch<RawRecords> b;
  // Ten record bytes make each batch 57 + 10 = 67 bytes long.
  b.records.bytes = Bytes::copy_from("0123456789");
  resp.partition.records.batches = {b, b};
  auto bytes = encoded(resp, 23);
  // The second batch's length (offset 8 of the batch) says 40: records of -5 bytes.
  const std::size_t second = bytes.size() - 67;
  bytes[second + 8] = 0;
  bytes[second + 9] = 0;
  bytes[second + 10] = 0;
  bytes[second + 11] = 40;
  // The sink has to be in place before decoding, because the warning is the only sign that a batch
  // was dropped: the decode itself succeeds and keeps the first batch.
  auto sink = platform::log::CaptureSink::install();
  auto back = decode_bytes<StreamFetchResponse>(bytes, 23);
  const bool warned = sink->contains(platform::log::Level::Warn,
                                     "not enough bytes for decoding batch from recordset");
  // The sink is removed before the first ASSERT, which would otherwise return early and leave it
  // installed for later tests.
  platform::log::set_sink(nullptr);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(back->partition.records.batches.size(), 1u);
  EXPECT_TRUE(warned);
}

TEST(StreamFetchResponse, Failures) {
  // Each input ends inside a field: two of the stream id's four bytes, one of the error code's
  // two, and two of the high watermark's eight.
  expect_decode_failures<StreamFetchResponse>(
      {
          {"00 01 74 00 00", "can't read u32"},
          {"00 01 74 00 00 00 09 00 00 00 02 00", "can't read i16"},
          {"00 01 74 00 00 00 09 00 00 00 02 00 00 00 00", "can't read i64"},
      },
      23);
}

TEST(StreamFetchResponse, DefaultPartitionResponseSize) {
  // 27 is index 4, error 2, high watermark 8, log start offset 8, aborted flag 1 and records
  // length 4, with nothing for the next filter offset. The second case adds a list count, one
  // 16-byte entry, and the error's text as 2 + 3 bytes.
  EXPECT_EQ(default_fetch_partition_response_size(FetchablePartitionResponse{}), 27u);
  FetchablePartitionResponse p;
  p.aborted = std::vector<AbortedTransaction>{{1, 2}};
  p.error_code = ErrorCode::other("abc");
  EXPECT_EQ(default_fetch_partition_response_size(p), 27u + 4 + 16 + 5);
}
