// The older watch form: an inline update read at its version and handed on
// re-encoded at 11, the seven labels, and the kinds only it knows.
#include "fluvio/codec/classic_watch.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace fluvio::codec;
using codec_test::encoded;
using codec_test::error_text;
using codec_test::hex;

namespace {

// Returns the response with the update still encoded in its TypeBuffer; downcast turns that into a
// typed update.
Result<ObjectApiWatchResponse> decode_bytes(const std::vector<std::uint8_t>& bytes,
                                            ApiVersion ver) {
  Reader r{std::span<const std::uint8_t>(bytes)};
  return decode_watch_response(r, ver);
}

// Written as an ordinary string with its length in front, as it stands at the start of a classic
// body.
std::vector<std::uint8_t> label(std::string_view l) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode(std::string(l), out, 0));
  return out;
}

// A classic body: the label, then the update encoded at ver.
template <class Kind>
std::vector<std::uint8_t> classic_body(const WatchUpdate<Kind>& u, ApiVersion ver) {
  // The label comes first because the decoder needs it to know which kind of update follows.
  auto out = label(Kind::kLabel);
  auto body = encoded(u, ver);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Decoding the classic body at ver gives the update re-encoded at 11, which
// decodes at 11 to `want`.
template <class Kind>
void expect_reencoded(const WatchUpdate<Kind>& sent, ApiVersion ver,
                      const WatchUpdate<Kind>& want) {
  // Sent and expected values are separate because fields that the older version does not carry are
  // lost on the way. The buffer is compared byte for byte with `want` encoded at 11, and then
  // decoded again, so a fault in the encoder and one in the decoder show up apart.
  auto r = decode_bytes(classic_body(sent, ver), ver);
  ASSERT_TRUE(r) << Kind::kLabel << " " << error_text(r);
  EXPECT_EQ(r->inner.version, 11);
  EXPECT_EQ(r->inner.ty, Kind::kLabel);
  EXPECT_EQ(r->inner.buf.inner.to_vector(), encoded(want, 11));
  auto back = downcast<Kind>(r->inner);
  // Downcast has two layers, the decoding result and an optional inside it; both must hold before
  // the double dereference below.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, want) << Kind::kLabel;
}

}  // namespace

TEST(ClassicWatch, EmptyTopicUpdate) {
  // Eight bytes of epoch, 0x2A = 42, then two four-byte counts of 0 for the changes and the full
  // list. With no objects in it the update has the same bytes at 10 and at 11, so the input can
  // serve as the expected buffer.
  const auto update = hex("00 00 00 00 00 00 00 2A 00 00 00 00 00 00 00 00");
  auto body = label("Topic");
  body.insert(body.end(), update.begin(), update.end());
  auto r = decode_bytes(body, 10);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(
      r->inner,
      (TypeBuffer{11, "Topic", ByteBuf{Bytes::copy_from(std::span<const std::uint8_t>(update))}}));
  auto u = downcast<TopicKind>(r->inner);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ(**u, (WatchUpdate<TopicKind>{42, {}, {}}));
}

TEST(ClassicWatch, Labels) {
  // The same 16 bytes are a valid empty update for each kind, so only the label varies in both
  // loops.
  const auto update = hex("00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00");
  for (std::string_view l :
       {"Topic", "SPU", "CustomSpu", "SmartModule", "Partition", "SpuGroup", "TableFormat"}) {
    auto body = label(l);
    body.insert(body.end(), update.begin(), update.end());
    auto r = decode_bytes(body, 10);
    ASSERT_TRUE(r) << l;
    EXPECT_EQ(r->inner.ty, l);
    EXPECT_EQ(r->inner.buf.inner.size(), 16u) << l;
  }
  // The match is exact: "SPX" has the length of a known label, "topic" differs only in case, and
  // the empty label is refused as well. The bytes after the label are valid, so the error can come
  // only from the label.
  for (std::string_view l : {"Foo", "SPX", "CustomSpX", "topic", ""}) {
    auto body = label(l);
    body.insert(body.end(), update.begin(), update.end());
    auto r = decode_bytes(body, 10);
    EXPECT_EQ(error_text(r), "invalid object type " + std::string(l)) << l;
    EXPECT_EQ(codec_test::error_kind(r), platform::IoKind::InvalidData);
  }
  // At a negative version the update is empty and only the label is read.
  auto r = decode_bytes(label("SPU"), -1);
  ASSERT_TRUE(r);
  // The buffer is not empty even so: it holds a default update written out in full at 11.
  EXPECT_EQ(r->inner.buf.inner.to_vector(), encoded(WatchUpdate<SpuKind>{}, 11));
}

TEST(ClassicWatch, TopicReencodedWithoutLaterFields) {
  // Sets optional and later fields to values other than their defaults, so that a field lost on
  // the way shows up in the comparison.
  TopicObject t;
  t.name = "t";
  t.spec.replicas = ReplicaComputed{ReplicaParams{2, 1, false}};
  t.spec.cleanup_policy = CleanupSegment{7};
  t.spec.storage = StorageLimits{1, std::nullopt};
  t.spec.compression = CompressionAlgorithm::Lz4;
  t.spec.deduplication = DedupSettings{1, std::nullopt, "m", {}};
  t.spec.system = true;
  // The same object goes in as a change and in the full list, since both lists have to be
  // converted.
  WatchUpdate<TopicKind> sent{3, {WatchChange<TopicKind>{MsgType::Update, t}}, {t}};
  auto want = sent;
  // Deduplication and the system flag are not carried at 10, so they come back as absent and
  // false; storage, cleanup policy and compression must survive.
  for (auto* o : {&want.changes[0].content, &want.all_objects[0]}) {
    o->spec.deduplication.reset();
    o->spec.system = false;
  }
  expect_reencoded(sent, 10, want);
}

TEST(ClassicWatch, PartitionAndSpuKinds) {
  PartitionObject p;
  p.name = "t-0";
  p.spec.leader = 1;
  p.status.size = 9;
  // Nothing is lost for partitions at 10, so sent and expected are the same.
  expect_reencoded(WatchUpdate<PartitionKind>{1, {}, {p}}, 10,
                   WatchUpdate<PartitionKind>{1, {}, {p}});
  SpuObject s;
  s.name = "s";
  s.spec.public_endpoint_local = ServiceEndpoint{};
  // The local public endpoint is set before sending but is not carried at version 0, so the
  // expected copy has it removed. This case uses 0 because the loss has to be seen at a version
  // without that field.
  auto s0 = s;
  s0.spec.public_endpoint_local.reset();
  expect_reencoded(WatchUpdate<SpuKind>{1, {}, {s}}, 0, WatchUpdate<SpuKind>{1, {}, {s0}});
}

TEST(ClassicWatch, FurtherKinds) {
  MetadataObject<CustomSpuKind> c;
  c.name = "c";
  c.spec.id = 7;
  c.spec.public_endpoint_local = ServiceEndpoint{1, "h", 0};
  c.status.resolution = 2;
  // The object travels as a Delete change with an empty full list, so the message type has to
  // survive the conversion as well as the content.
  expect_reencoded(
      WatchUpdate<CustomSpuKind>{1, {WatchChange<CustomSpuKind>{MsgType::Delete, c}}, {}}, 10,
      WatchUpdate<CustomSpuKind>{1, {WatchChange<CustomSpuKind>{MsgType::Delete, c}}, {}});

  MetadataObject<SpuGroupKind> g;
  g.name = "g";
  // The optional port-like number in fourth place is left absent while its neighbours are set,
  // which catches a reader that skips or adds a presence byte.
  g.spec = SpuGroupSettings{3,
                            100,
                            "r",
                            std::optional<std::uint16_t>{},
                            SpuGroupEndpoints{"a", {}},
                            {SpuGroupPair{"k", "v"}}};
  g.status = SpuGroupState{1, "why"};
  expect_reencoded(WatchUpdate<SpuGroupKind>{1, {}, {g}}, 10,
                   WatchUpdate<SpuGroupKind>{1, {}, {g}});

  MetadataObject<TableFormatKind> tf;
  tf.name = "tf";
  tf.spec.name = "tf";
  tf.spec.input_format = 0;
  // The column mixes present and absent optionals for the same reason: a single presence byte read
  // wrongly shifts the fields after it.
  tf.spec.columns =
      std::vector<TableFormatColumn>{TableFormatColumn{"h", {}, 2, "a.b", {}, true, false, 1, {}}};
  tf.status = TableFormatState{4, {}};
  expect_reencoded(WatchUpdate<TableFormatKind>{1, {}, {tf}}, 10,
                   WatchUpdate<TableFormatKind>{1, {}, {tf}});

  MetadataObject<SmartModuleObjectKind> sm;
  sm.name = "sm";
  // Both versions are semantic versions, one with a pre-release part, and must come through
  // unchanged.
  sm.spec.meta = SmartModuleMetadata{"pkg",
                                     "grp",
                                     *platform::SemVer::parse("1.2.3"),
                                     *platform::SemVer::parse("0.1.0-alpha"),
                                     "d",
                                     {},
                                     0,
                                     {},
                                     {{"p", SmartModuleParam{"x", true}}}};
  sm.spec.summary = 5;
  sm.spec.wasm = SmartModuleWasm{1, Bytes::copy_from("\x00asm")};
  expect_reencoded(WatchUpdate<SmartModuleObjectKind>{1, {}, {sm}}, 10,
                   WatchUpdate<SmartModuleObjectKind>{1, {}, {sm}});
}

TEST(ClassicWatch, OlderSmartModuleKeepsOnlyTheModule) {
  // name "m", input kind 1, output kind 2, source (language 0, "src"), the
  // module (format 1, 2 bytes), a parameter list ["a"]; the status is empty.
  auto body = label("SmartModule");
  // The first line is epoch 5, no changes and one object in the full list. The second starts with
  // the name, "00 01 6D"; the 01 before "00 00 03 73 72 63" marks the source as present, and the
  // 01 after CA FE does so for the parameter list.
  auto rest =
      hex("00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 01"
          "00 01 6D 01 02 01 00 00 03 73 72 63 01 00 00 00 02 CA FE 01 00 00 00 01 00 01 61");
  body.insert(body.end(), rest.begin(), rest.end());
  auto r = decode_bytes(body, 9);
  ASSERT_TRUE(r) << error_text(r);
  auto u = downcast<SmartModuleObjectKind>(r->inner);
  ASSERT_TRUE(u && *u);
  // Only name and module are expected. Kinds, source and parameters have to be read to reach the
  // end of the object, but are then dropped.
  MetadataObject<SmartModuleObjectKind> want;
  want.name = "m";
  want.spec.wasm =
      SmartModuleWasm{1, Bytes::copy_from(std::span<const std::uint8_t>(hex("CA FE")))};
  EXPECT_EQ(**u, (WatchUpdate<SmartModuleObjectKind>{5, {}, {want}}));
  // Written back below 10 in the older layout with the same module.
  EXPECT_EQ(encoded(want.spec, 9), hex("00 00 00 01 00 00 00 02 CA FE 00"));
}

TEST(ClassicWatch, SmartModuleFailures) {
  // A version text that is not a semantic version.
  // Metadata present, empty name and group, version "1.2".
  auto bytes = hex("01 00 00 00 00 00 03 31 2E 32");
  Reader r{std::span<const std::uint8_t>(bytes)};
  auto bad = decode_from<SmartModuleSettings>(r, 10);
  EXPECT_EQ(codec_test::error_kind(bad), platform::IoKind::InvalidData);
  EXPECT_EQ(error_text(bad), "invalid semantic version: \"1.2\"");
  // A module count beyond the bytes that follow is refused before anything is taken.
  auto wasm = hex("00 FF FF FF F0 01 02");
  Reader w{std::span<const std::uint8_t>(wasm)};
  // FF FF FF F0 is read as an unsigned count, 4294967280, not as -16, and compared with the 2
  // bytes left.
  EXPECT_EQ(error_text(decode_from<SmartModuleWasm>(w, 10)),
            "not enough bytes, need: 4294967280, remaining: 2");
  auto format = hex("02 00 00 00 00");
  Reader f{std::span<const std::uint8_t>(format)};
  EXPECT_EQ(error_text(decode_from<SmartModuleWasm>(f, 10)),
            "Unknown SmartModuleWasmFormat type 2");
  // The capacity check before the module bytes.
  std::vector<std::uint8_t> out;
  // The format takes one of the five bytes, leaving 4, while the count and "abc" need 4 + 3 = 7.
  Writer small(out, 5);
  EXPECT_EQ(error_text(encode(SmartModuleWasm{0, Bytes::copy_from("abc")}, small, 10)),
            "Not enough capacity for ByteBuf. Expected: 7, Remaining: 4");
}

namespace {
// Returns just the error text of decoding a T, so each case below fits on one line.
template <class T>
std::string failure(const char* bytes_hex, ApiVersion ver) {
  auto bytes = hex(bytes_hex);
  Reader r{std::span<const std::uint8_t>(bytes)};
  return error_text(decode_from<T>(r, ver));
}
}  // namespace

TEST(ClassicWatch, FurtherEnumerationRanges) {
  // Most cases use the first value past the valid range: 4 is accepted for this resolution in the
  // round trip above, 5 is not.
  EXPECT_EQ(failure<TableFormatState>("05 00", 10), "Unknown TableFormatStatusResolution type 5");
  EXPECT_EQ(failure<SpuGroupState>("03 00", 10), "Unknown SpuGroupStatusResolution type 3");
  // "00 01 74" is the name "t" and the next 01 marks the format as present, so the last byte is
  // the one refused.
  EXPECT_EQ(failure<TableFormatSettings>("00 01 74 01 01", 10), "Unknown DataFormat type 1");
  // Two absent optionals come first; the 01 marks the alignment as present and 3 is its value.
  EXPECT_EQ(failure<TableFormatColumn>("00 00 01 03", 10), "Unknown TableFormatAlignment type 3");
  EXPECT_EQ(failure<TableFormatColumn>("00 00 00 00 01 61 00 00 00 01 03", 10),
            "Unknown Color type 3");
  // These run at 9 because the input kind, output kind and source are read only in the older
  // layout. Each case has valid bytes up to the one under test.
  EXPECT_EQ(failure<SmartModuleSettings>("02 00", 9), "Unknown SmartModuleInputKind type 2");
  EXPECT_EQ(failure<SmartModuleSettings>("00 03", 9), "Unknown SmartModuleOutputKind type 3");
  EXPECT_EQ(failure<SmartModuleSettings>("00 00 01 01", 9),
            "Unknown SmartModuleSourceCodeLanguage type 1");
}
