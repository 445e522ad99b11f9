// The watch envelope: request bodies per kind and version, the counted byte
// string of a response and its checks, updates and their downcast.
#include "fluvio/codec/watch.hpp"

#include <gtest/gtest.h>

#include "fluvio/codec/partition.hpp"
#include "fluvio/codec/spu.hpp"
#include "fluvio/codec/topic.hpp"
#include "platform/log_capture.hpp"
#include "test_util.hpp"
#include "testing/watch_reverse.hpp"

using namespace fluvio::codec;
using namespace codec_test;

namespace {

// Encodes a default subscription at ver and wraps the bytes with a free label, so one body serves
// each kind. The version sits in the TypeBuffer as well, and callers pass the same one to
// encoded().
ObjectApiWatchRequest watch_request(std::string_view label, ApiVersion ver) {
  std::vector<std::uint8_t> sub;
  EXPECT_TRUE(encode(WatchSubscription{}, sub, ver));
  return ObjectApiWatchRequest{
      TypeBuffer{ver, std::string(label), ByteBuf{Bytes::from_vector(std::move(sub))}}};
}

// Fills left on failure too, since it reads the reader after the decode whatever the result.
// Callers pass temporary vectors, so the response must not point into bytes once this returns.
Result<ObjectApiWatchResponse> decode_response_bytes(const std::vector<std::uint8_t>& bytes,
                                                     ApiVersion ver, std::size_t* left = nullptr) {
  Reader r{std::span<const std::uint8_t>(bytes)};
  auto out = decode_watch_response(r, ver);
  if (left) *left = r.remaining();
  return out;
}

}  // namespace

TEST(WatchRequest, BodiesPerKindAndVersion) {
  for (ApiVersion ver = 15; ver <= 18; ++ver) {
    // 2 length bytes, 5 of label, a 4-byte count and 9 of subscription make 20. Only the label
    // length differs between kinds: 9 letters give 24, 3 give 18.
    EXPECT_EQ(encoded(watch_request("Topic", ver), ver).size(), 20u);
    EXPECT_EQ(encoded(watch_request("Partition", ver), ver).size(), 24u);
    EXPECT_EQ(encoded(watch_request("SPU", ver), ver).size(), 18u);
  }
  // Split as 00 05, the five letters, the count 9, then eight zero bytes and the compact flag.
  EXPECT_EQ(encoded(watch_request("Topic", 18), 18),
            hex("00 05 54 6F 70 69 63 00 00 00 09 00 00 00 00 00 00 00 00 00"));
  // Below 11 the subscription follows the label without a count; below 10 it
  // has no compact flag.
  EXPECT_EQ(encoded(watch_request("SPU", 10), 10),
            hex("00 03 53 50 55 00 00 00 00 00 00 00 00 00"));
  // Eight zero bytes follow the label here, against nine at version 10.
  EXPECT_EQ(encoded(watch_request("SPU", 9), 9), hex("00 03 53 50 55 00 00 00 00 00 00 00 00"));
  // A negative version writes nothing at all, not even the label.
  EXPECT_TRUE(encoded(watch_request("SPU", -1), -1).empty());
}

TEST(WatchRequest, LogsTheEncodingItUses) {
  auto sink = platform::log::CaptureSink::install();
  // The encoded bytes are dropped: only the log records matter here.
  encoded(watch_request("SPU", 18), 18);
  encoded(watch_request("SPU", 9), 9);
  auto recs = sink->records();
  platform::log::set_sink(nullptr);
  std::vector<std::pair<std::string, std::string>> debug;
  for (const auto& r : recs) {
    // Takes the first field's value, so a debug record without fields throws from at(0) and fails
    // the test.
    if (r.level == platform::log::Level::Debug) debug.push_back({r.message, r.fields.at(0).value});
  }
  // The logged number is the subscription's length alone, without label or count: 9 with the
  // compact flag at version 18, 8 without it at version 9.
  EXPECT_EQ(debug, (std::vector<std::pair<std::string, std::string>>{
                       {"encoding using new with", "9"}, {"encoding using old with len", "8"}}));
}

TEST(WatchRequest, DebugForm) {
  auto req = watch_request("SPU", 11);
  EXPECT_EQ(debug_string(req),
            "ObjectApiWatchRequest(TypeBuffer { version: 11, ty: \"SPU\", buf: ByteBuf { inner: "
            "b\"\\0\\0\\0\\0\\0\\0\\0\\0\\0\" } })");
}

TEST(WatchResponse, CountedByteString) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // nullptr: decodes
    // Read only for cases that decode.
    std::size_t buf_len;
  };
  const Case cases[] = {
      {"count equals the rest", hex("00 01 54 00 00 00 02 AA BB"), nullptr, 2},
      {"count below the rest leaves bytes", hex("00 01 54 00 00 00 01 AA BB"), nullptr, 1},
      {"empty buffer", hex("00 01 54 00 00 00 00"), nullptr, 0},
      {"count beyond the rest", hex("00 01 54 00 00 00 09 01 02 03 04 05 06 07 08"),
       "not enough bytes, need: 9, remaining: 8", 0},
      // Compared without sign: a count with its top bit set is not negative.
      {"huge count", hex("00 01 54 FF FF FF FF 01"),
       "not enough bytes, need: 4294967295, remaining: 1", 0},
      {"short count", hex("00 01 54 00 00"), "can't read u32", 0},
      {"short label", hex("00"), "can't read string length", 0},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a value left by the previous one cannot satisfy the check below.
    std::size_t left = 0;
    auto r = decode_response_bytes(c.bytes, 17, &left);
    if (c.error) {
      EXPECT_EQ(error_text(r), c.error) << c.name;
      // Each failure in the table is a shortage of bytes, so the kind is the same whether the
      // label, the count or the body is cut.
      EXPECT_EQ(codec_test::error_kind(r), platform::IoKind::UnexpectedEof) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_EQ(r->inner.version, 17) << c.name;
    EXPECT_EQ(r->inner.ty, "T") << c.name;
    EXPECT_EQ(r->inner.buf.inner.size(), c.buf_len) << c.name;
    // 7 is the fixed front: 2 length bytes, the one-letter label and the 4-byte count. In the
    // second case 9 - 7 - 1 leaves 1 byte unread.
    EXPECT_EQ(left, c.bytes.size() - 7 - c.buf_len) << c.name;
  }
  // An empty buffer holds no update: the epoch is missing.
  auto empty = decode_response_bytes(hex("00 05 54 6F 70 69 63 00 00 00 00"), 15);
  ASSERT_TRUE(empty);
  // The outer optional tells whether the label matched, the inner result whether the bytes
  // decoded. Here the first holds and the second carries the error.
  auto update = downcast<TopicKind>(empty->inner);
  ASSERT_TRUE(update);
  EXPECT_EQ(error_text(*update), "can't read i64");
}

TEST(WatchUpdate, EmptyListsAndBadMessageType) {
  const auto epoch = "00 00 00 00 00 00 00 07 ";
  // The two int32 counts follow the epoch. FF FF FF FF is -1 and must read as an empty list, not
  // as a huge one or an error.
  for (const char* counts : {"00 00 00 00 00 00 00 00", "FF FF FF FF 00 00 00 00"}) {
    auto bytes = hex(std::string(epoch) + counts);
    Reader r{std::span<const std::uint8_t>(bytes)};
    auto u = decode_from<WatchUpdate<SpuKind>>(r, 18);
    ASSERT_TRUE(u) << counts;
    EXPECT_EQ(*u, (WatchUpdate<SpuKind>{7, {}, {}}));
  }
  // A count of 1, then 02 as the first byte of a change. The type is read before the object, so
  // the error names it although the object's bytes are absent.
  auto bad = hex(std::string(epoch) + "00 00 00 01 02");
  Reader r{std::span<const std::uint8_t>(bad)};
  auto u = decode_from<WatchUpdate<SpuKind>>(r, 18);
  EXPECT_EQ(error_text(u), "Unknown MsgType type 2");
  EXPECT_EQ(codec_test::error_kind(u), platform::IoKind::InvalidData);
  // A negative version reads nothing.
  Reader none{std::span<const std::uint8_t>(bad)};
  // Success with a default value, the decoding side of the empty encoding of a negative version.
  EXPECT_EQ(*decode_from<WatchUpdate<SpuKind>>(none, -1), WatchUpdate<SpuKind>{});
  EXPECT_EQ(none.remaining(), bad.size());
}

TEST(WatchUpdate, DowncastChecksTheLabel) {
  auto sink = platform::log::CaptureSink::install();
  // Epoch 1, two zero counts and a spare FF. The bytes are copied because the vector from hex()
  // dies with this statement.
  TypeBuffer t{18, "SPU",
               ByteBuf{Bytes::copy_from(std::span<const std::uint8_t>(
                   hex("00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 FF")))}};
  // A label mismatch gives an empty optional, not a decode error.
  EXPECT_FALSE(downcast<TopicKind>(t));
  auto u = downcast<SpuKind>(t);
  auto recs = sink->records();
  platform::log::set_sink(nullptr);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->epoch, 1);  // the trailing byte is ignored
  // At least two, because the calls may log more; the indexing below needs these. Record 0 is the
  // mismatch, with the wanted label before the one found, and record 1 the accepted downcast.
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "downcast failed");
  EXPECT_EQ(recs[0].fields[0].value, "Topic");
  EXPECT_EQ(recs[0].fields[1].value, "SPU");
  EXPECT_EQ(recs[1].message, "downcasting");
}

namespace {

TopicObject sample_topic() {
  TopicObject t;
  t.name = "events";
  t.spec.replicas = ReplicaComputed{ReplicaParams{3, 1, false}};
  // The second limit stays empty, so its absence has to survive the round trip too.
  t.spec.storage = StorageLimits{5, std::nullopt};
  t.status.replica_map = {{0, {5001}}, {1, {5001}}};
  return t;
}

PartitionObject sample_partition() {
  PartitionObject p;
  p.name = "events-1";
  p.spec.leader = 5001;
  p.spec.replicas = {5001};
  p.status.leader = ReplicaProgress{5001, 10, 12};
  p.status.size = 100;
  return p;
}

SpuObject sample_spu() {
  SpuObject s;
  s.name = "spu-0";
  s.spec.id = 5001;
  s.spec.public_endpoint.port = 9010;
  s.spec.public_endpoint.addresses = {ExternalAddress{"spu1", std::nullopt}};
  s.status.resolution = 1;
  return s;
}

// Encodes an update, decodes the envelope, downcasts it and compares the whole value, for each
// version from 15 to 18. A failed ASSERT leaves only this helper, so the caller still goes on to
// the next kind.
template <class Kind>
void expect_frame_round_trip(const MetadataObject<Kind>& object) {
  // The same object goes into both lists, once as a change and once bare, so both forms are
  // checked. The Delete change carries the full object.
  WatchUpdate<Kind> update{42, {WatchChange<Kind>{MsgType::Delete, object}}, {object}};
  for (ApiVersion ver = 15; ver <= 18; ++ver) {
    // The version is needed twice: for the update inside the buffer and for the envelope around
    // it.
    auto bytes = encoded(watch_response(update, ver), ver);
    auto r = decode_response_bytes(bytes, ver);
    ASSERT_TRUE(r) << Kind::kLabel << ver;
    EXPECT_EQ(r->inner.version, ver);
    auto back = downcast<Kind>(r->inner);
    ASSERT_TRUE(back && *back) << Kind::kLabel << ver;
    EXPECT_EQ(**back, update) << Kind::kLabel << ver;
  }
}

}  // namespace

TEST(WatchResponse, FramesOfEachKind) {
  expect_frame_round_trip(sample_topic());
  expect_frame_round_trip(sample_partition());
  expect_frame_round_trip(sample_spu());
}

TEST(WatchRequest, ReverseDecodeForThePeer) {
  // 10 is the form without a count, 15 and 18 the counted one. The version is not on the wire, so
  // the decoder must be given the one used to encode.
  for (ApiVersion ver : std::initializer_list<ApiVersion>{10, 15, 18}) {
    auto req = watch_request("Partition", ver);
    auto bytes = encoded(req, ver);
    Reader r{std::span<const std::uint8_t>(bytes)};
    auto back = decode_from<ObjectApiWatchRequest>(r, ver);
    ASSERT_TRUE(back) << ver;
    EXPECT_EQ(*back, req) << ver;
  }
}

TEST(WatchResponse, LogsWhatItDecodes) {
  auto sink = platform::log::CaptureSink::install();
  ASSERT_TRUE(decode_response_bytes(hex("00 03 53 50 55 00 00 00 01 AA"), 18));
  auto recs = sink->records();
  platform::log::set_sink(nullptr);
  std::vector<std::string> debug;
  for (const auto& r : recs) {
    if (r.level != platform::log::Level::Debug) continue;
    std::string line = r.message;
    // Field names join the line as well, so renaming a field fails the test just as a changed
    // value does.
    for (const auto& f : r.fields) line += " " + f.name + "=" + f.value;
    debug.push_back(line);
  }
  // The order is checked too: the label is logged before the buffer is copied, and len=1 is the
  // count from the frame.
  EXPECT_EQ(debug, (std::vector<std::string>{"decoding new", "decoding tybuffer using new protocol",
                                             "decoded type ty=SPU", "copy bytes len=1"}));
}
