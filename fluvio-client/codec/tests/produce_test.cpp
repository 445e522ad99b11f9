// The produce request and response: the two ungated fields, the int16
// isolation, the millisecond time-out and its range, the gates of both
// bodies, and SmartModule invocations inside the request.
#include "fluvio/codec/produce.hpp"

#include <gtest/gtest.h>

#include "decode_util.hpp"
#include "test_util.hpp"
#include "testing/wire_peer.hpp"

using namespace fluvio::codec;
using namespace codec_test;

namespace {

// A batch as the decoder gives it back: length and checksum as computed.
Batch<RawRecords> batch_of(std::size_t record_bytes) {
  // Sending the batch through the encoder and decoder fills in the values that are computed on
  // writing. Without this, a request built here would differ from its decoded copy and the
  // round-trip comparisons would fail.
  RecordSet set;
  Batch<RawRecords> b;
  b.records.bytes = Bytes::from_vector(std::vector<std::uint8_t>(record_bytes, 0x61));
  set.batches.push_back(b);
  auto bytes = encoded(set, 0);
  Reader r{std::span<const std::uint8_t>(bytes)};
  return decode_from<RecordSet>(r, 0)->batches.at(0);
}

ProduceRequest one_batch_request() {
  ProduceRequest req;
  // 1.5 s is 1500 ms, 05 DC on the wire. The sizes and byte offsets in the tests below depend on
  // this request having no transactional id and a single batch of ten record bytes.
  req.timeout = platform::Duration{1, 500'000'000};
  req.topics = {TopicProduceData{"t", {PartitionProduceData{0, RecordSet{{batch_of(10)}}}}, {}}};
  return req;
}

}  // namespace

TEST(ProduceRequest, SizesAtEachVersion) {
  const auto req = one_batch_request();
  // The whole batch takes 67 bytes, 57 besides its records, and batch_len counts twelve fewer than
  // the whole.
  EXPECT_EQ(batch_of(10).batch_len, 55);
  // 1 (no transactional id) + 6 + 4 + (2 + 1 + 4 + 4 + 4 + 67) + 4 at 8 and above.
  const std::pair<ApiVersion, std::size_t> sizes[] = {{-1, 5}, {0, 93},  {7, 93},
                                                      {8, 97}, {22, 97}, {23, 97}};
  for (auto [ver, size] : sizes) {
    // The size is computed separately from the encoding, so a field or gate changed in one must be
    // changed in the other. At version -1 the 5 bytes are the absent-id flag and the topic count.
    EXPECT_EQ(produce_request_write_size(req, ver), size) << ver;
    EXPECT_EQ(encoded(req, ver).size(), size) << ver;
  }
  auto with_id = req;
  with_id.transactional_id = "tx";
  // The flag byte is there either way; an id of "tx" adds a two-byte length and two characters.
  EXPECT_EQ(encoded(with_id, 23).size(), 97u + 4);
  // At a negative version only the transactional id and the topic count.
  EXPECT_EQ(encoded(with_id, -1), hex("01 00 02 74 78 00 00 00 01"));
}

TEST(ProduceRequest, Bytes) {
  auto bytes = encoded(one_batch_request(), 23);
  // no transactional id, ReadUncommitted, 1500 ms, one topic "t", one
  // partition 0, a record set of 67 bytes.
  EXPECT_EQ(codec_test::to_hex({bytes.begin(), bytes.begin() + 26}),
            "00 00 01 00 00 05 DC 00 00 00 01 00 01 74 00 00 00 01 00 00 00 00 00 00 00 43");
  // With no SmartModules the request still ends with a four-byte count of zero.
  EXPECT_EQ(codec_test::to_hex({bytes.end() - 4, bytes.end()}), "00 00 00 00");
  // Version 7 ends with the batch: no SmartModule count.
  auto v7 = encoded(one_batch_request(), 7);
  EXPECT_EQ(std::vector<std::uint8_t>(v7.end() - 10, v7.end()),
            std::vector<std::uint8_t>(10, 0x61));
}

TEST(ProduceRequest, Isolation) {
  auto req = one_batch_request();
  // The wire values are -1 for ReadCommitted and 1 for ReadUncommitted, written as a two-byte
  // integer.
  for (auto [iso, bytes] : {std::pair{Isolation::ReadCommitted, "FF FF"},
                            std::pair{Isolation::ReadUncommitted, "00 01"}}) {
    req.isolation = iso;
    auto out = encoded(req, 0);
    // Offset 1 holds only while the transactional id is absent and takes just its flag byte.
    EXPECT_EQ(codec_test::to_hex({out.begin() + 1, out.begin() + 3}), bytes);
  }
  EXPECT_EQ(enum_name(Isolation::ReadCommitted), "ReadCommitted");
  EXPECT_EQ(enum_name(Isolation::ReadUncommitted), "ReadUncommitted");
}

TEST(ProduceRequest, TimeoutRange) {
  struct Case {
    platform::Duration timeout;
    const char* millis;  // nullptr: refused
  };
  // The time is cut down to whole milliseconds before the range check: 999,999 ns gives 0, and
  // 2,147,483.647999999 s gives 2147483647, the largest int32. One nanosecond more reaches
  // 2147483648 and is refused. The last case would overflow 64 bits if its seconds were simply
  // multiplied by 1000, yet must be refused as well.
  const Case cases[] = {
      {{1, 500'000'000}, "00 00 05 DC"},
      {{0, 999'999}, "00 00 00 00"},
      {{2'147'483, 647'999'999}, "7F FF FF FF"},
      {{2'147'483, 648'000'000}, nullptr},
      {{2'147'484, 0}, nullptr},
      {{UINT64_MAX, 999'999'999}, nullptr},
  };
  for (const auto& c : cases) {
    ProduceRequest req;
    req.timeout = c.timeout;
    // Version -1 does not write the time-out, but an oversized one is refused there too, so the
    // range check must not sit behind the version gate.
    for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0, 23}) {
      std::vector<std::uint8_t> out;
      auto st = encode(req, out, ver);
      if (!c.millis) {
        EXPECT_EQ(error_text(st), "Timeout must fit into 4 bytes integer value") << ver;
        EXPECT_EQ(codec_test::error_kind(st), platform::IoKind::InvalidInput);
        // A refused request leaves nothing of its frame behind.
        std::vector<std::uint8_t> frame{1, 2};
        // The vector already holds two bytes, so the frame encoder has to cut back to the length
        // it started with rather than empty it.
        EXPECT_FALSE(encode_produce_request_frame(RequestMessage<ProduceRequest>(req), frame));
        EXPECT_EQ(frame, (std::vector<std::uint8_t>{1, 2}));
      } else if (ver >= 0) {
        ASSERT_TRUE(st);
        // The time-out follows one flag byte and two isolation bytes. At version -1 it is not on
        // the wire, so there is nothing to compare.
        EXPECT_EQ(codec_test::to_hex({out.begin() + 3, out.begin() + 7}), c.millis);
      }
    }
  }
}

TEST(ProduceRequest, RoundTripAtEveryGate) {
  auto req = one_batch_request();
  req.transactional_id = "tx";
  req.isolation = Isolation::ReadCommitted;
  SmartModuleInvocation inv{SmartModuleWasmPredefined{"m"}, invocation_kind::Filter{}, {}};
  inv.params.inner = {{"k", "v"}};
  inv.params.lookback = Lookback{5, platform::Duration{2, 0}};
  req.smartmodules = {inv};
  // The second partition's set holds two batches of different sizes, one without record bytes, so
  // the decoder must find the end of each batch and of the set from their lengths.
  req.topics[0].partitions.push_back(
      PartitionProduceData{3, RecordSet{{batch_of(1), batch_of(0)}}});
  // The versions sit on both sides of the gates: SmartModules appear at 8, their lookback at 20
  // and the lookback's age at 21.
  for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0, 7, 8, 19, 20, 21, 23}) {
    auto sent = req;
    // Topics are read back element by element; at a negative version their
    // contents are not on the wire, so only an empty list comes back whole.
    if (ver < 0) sent.topics.clear();
    auto back = decode_bytes<ProduceRequest>(encoded(sent, ver), ver);
    ASSERT_TRUE(back) << ver << error_text(back);
    auto want = sent;
    // The expected value is the sent one minus what the version leaves out; below 0 the
    // transactional id is what remains.
    if (ver < 0) want = ProduceRequest{"tx", {}, {}, {}, {}, {}};
    if (ver < 8) want.smartmodules.clear();
    // The lower bound keeps this from indexing the list that was just cleared for versions below
    // 8.
    if (ver >= 8 && ver < 20) want.smartmodules[0].params.lookback.reset();
    // This applies to version 20 alone, where the lookback is sent without its age; below that the
    // optional is already empty and must not be dereferenced.
    if (ver >= 20 && ver < 21) want.smartmodules[0].params.lookback->age.reset();
    EXPECT_EQ(*back, want) << ver;
  }
}

TEST(ProduceRequest, DebugForm) {
  ProduceRequest req;
  req.timeout = platform::Duration{1, 500'000'000};
  req.topics = {TopicProduceData{"t", {}, {}}};
  // The data members print as a type marker, and the time-out uses the duration's own debug form.
  EXPECT_EQ(debug_string(req),
            "ProduceRequest { transactional_id: None, isolation: ReadUncommitted, timeout: 1.5s, "
            "topics: [TopicProduceData { name: \"t\", partitions: [], data: "
            "PhantomData<RecordSet> }], smartmodules: [], data: PhantomData<RecordSet> }");
}

TEST(SmartModuleInvocation, Encodings) {
  SmartModuleInvocation inv{SmartModuleWasmPredefined{"m"}, invocation_kind::Filter{}, {}};
  // In order: source tag 00, the name "m" with its length, kind tag 00 for Filter, and a two-byte
  // parameter count. From version 20 a lookback flag follows, present even when there is no
  // lookback.
  EXPECT_EQ(encoded(inv, 19), hex("00 00 01 6D 00 00 00"));
  EXPECT_EQ(encoded(inv, 20), hex("00 00 01 6D 00 00 00 00"));
  inv.params.lookback = Lookback{5, std::nullopt};
  // The lookback adds its flag and an eight-byte last value; version 21 adds a flag for the age.
  EXPECT_EQ(encoded(inv, 20), hex("00 00 01 6D 00 00 00 01 00 00 00 00 00 00 00 05"));
  EXPECT_EQ(encoded(inv, 21), hex("00 00 01 6D 00 00 00 01 00 00 00 00 00 00 00 05 00"));
  inv.params.lookback->age = platform::Duration{1, 0};
  // The 13 bytes are the age's flag plus a duration of eight bytes of seconds and four of
  // nanoseconds.
  EXPECT_EQ(encoded(inv, 21).size(), 7u + 1 + 8 + 13);
  EXPECT_EQ(encoded(std::vector<SmartModuleInvocation>{}, 23), hex("00 00 00 00"));
  EXPECT_EQ(encoded(std::optional<SmartModuleInvocation>{}, 23), hex("00"));

  // Each kind's tag and payload, with the write size the formula gives.
  struct Case {
    SmartModuleInvocationKind kind;
    const char* bytes;
  };
  using namespace invocation_kind;
  // Generic nests a second tag with its own numbering, so one payload type has two tags: Aggregate
  // is 03 on its own but 01 inside Generic, and Join is 05 but 02.
  const Case kinds[] = {
      {Map{}, "01"},
      {ArrayMap{}, "02"},
      {Aggregate{{9, 8}}, "03 00 00 00 02 09 08"},
      {FilterMap{}, "04"},
      {Join{"t"}, "05 00 01 74"},
      {JoinStream{"t", "d"}, "06 00 01 74 00 01 64"},
      {Generic{None{}}, "07 00"},
      {Generic{Aggregate{{}}}, "07 01 00 00 00 00"},
      {Generic{Join{"t"}}, "07 02 00 01 74"},
      {Generic{JoinStream{"t", "d"}}, "07 03 00 01 74 00 01 64"},
  };
  for (const auto& c : kinds) EXPECT_EQ(encoded(c.kind, 20), hex(c.bytes)) << c.bytes;
  SmartModuleInvocation adhoc{SmartModuleWasmAdhoc{{1, 2, 3}}, Aggregate{{7}}, {{{"a", "b"}}, {}}};
  EXPECT_EQ(encoded(adhoc, 19),
            hex("01 00 00 00 03 01 02 03 03 00 00 00 01 07 00 01 00 01 61 00 01 62"));
  // Source 1 + 4 + 3, kind 1 + 4 + 1 and parameters 2 + 3 + 3 make 22; version 19 has no lookback
  // flag.
  EXPECT_EQ(smartmodule_invocation_write_size(adhoc, 19), 22u);
}

TEST(SmartModuleInvocation, DebugForms) {
  SmartModuleInvocation inv{SmartModuleWasmPredefined{"m"},
                            invocation_kind::JoinStream{"t", "d"},
                            {{{"k", "v"}}, Lookback{1, std::nullopt}}};
  // A predefined source prints its name directly after the word, with neither quotes nor a
  // separator.
  EXPECT_EQ(debug_string(inv),
            "SmartModuleInvocation { wasm: Predefinedm, kind: JoinStream { topic: \"t\", "
            "derivedstream: \"d\" }, params: SmartModuleExtraParams { inner: {\"k\": \"v\"}, "
            "lookback: Some(Lookback { last: 1, age: None }) } }");
  // An ad hoc source shows the number of its bytes instead of their contents.
  EXPECT_EQ(debug_string(SmartModuleWasmSource{SmartModuleWasmAdhoc{{1, 2, 3}}}),
            "Adhoc(\"3 bytes\")");
  EXPECT_EQ(debug_string(SmartModuleInvocationKind{invocation_kind::Aggregate{{1}}}),
            "Aggregate { accumulator: [1] }");
  EXPECT_EQ(
      debug_string(SmartModuleInvocationKind{invocation_kind::Generic{invocation_kind::None{}}}),
      "Generic(None)");
}

TEST(ProduceResponse, Gates) {
  ProduceResponse resp;
  resp.responses = {TopicProduceResponse{
      "t", {PartitionProduceResponse{1, ErrorCode(ErrorKind::NotLeaderForPartition), 10, 20, 30}}}};
  resp.throttle_time_ms = 5;
  // count 4 + name 3 + count 4 + partition (4 + 2 + 8), then 4 throttle from
  // 1, 8 append time from 2, 8 start offset from 5.
  const std::pair<ApiVersion, std::size_t> sizes[] = {{-1, 0}, {0, 25}, {1, 29}, {2, 37},
                                                      {4, 37}, {5, 45}, {23, 45}};
  // Below version 0 the response body is empty, without even a topic count, whereas the request
  // still writes two fields.
  for (auto [ver, size] : sizes) {
    auto bytes = encoded(resp, ver);
    EXPECT_EQ(bytes.size(), size) << ver;
    // Starting at 1 makes the check below fail if the helper does not store the remaining byte
    // count.
    std::size_t left = 1;
    auto back = decode_bytes<ProduceResponse>(bytes, ver, &left);
    ASSERT_TRUE(back) << ver;
    EXPECT_EQ(left, 0u);
    auto want = resp;
    auto& p = want.responses[0].partitions[0];
    if (ver < 0) want = ProduceResponse{};  // p is not used below 0
    if (ver < 1) want.throttle_time_ms = 0;
    // Replacing want as a whole can destroy the partition that p refers to, so these two lines
    // must keep their ver >= 0 condition.
    if (ver >= 0 && ver < 2) p.log_append_time_ms = 0;
    if (ver >= 0 && ver < 5) p.log_start_offset = 0;
    EXPECT_EQ(*back, want) << ver;
  }
}

TEST(ProduceResponse, NegativeTopicCountThenThrottle) {
  // A topic count of -1 reads as an empty list without ending the decoding: the next four bytes
  // are still taken as the throttle time.
  std::size_t left = 1;
  auto r = decode_bytes<ProduceResponse>(hex("FF FF FF FF 00 00 00 07"), 1, &left);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->responses.empty());
  EXPECT_EQ(r->throttle_time_ms, 7);
  EXPECT_EQ(left, 0u);
}

TEST(ProduceResponse, Failures) {
  // The inputs stop or go wrong one field later each time: in the topic count, in the partition
  // index, at error code 3, which is not a known code, and after two bytes of the first eight-byte
  // field.
  expect_decode_failures<ProduceResponse>(
      {
          {"00 00", "can't read i32"},
          {"00 00 00 01 00 01 74 00 00 00 01 00 00", "can't read u32"},
          {"00 00 00 01 00 01 74 00 00 00 01 00 00 00 00 00 03", "Unknown ErrorCode type 3"},
          {"00 00 00 01 00 01 74 00 00 00 01 00 00 00 00 00 00 00 00", "can't read i64"},
      },
      23);
}
