// Size and round-trip properties over generated values: for every type at
// the versions where its gates change (and -1), write_size equals the bytes
// written, and decoding what was encoded gives the value back, with fields
// the version excludes at their defaults and computed fields (batch length,
// CRC) taken as the encoder computes them.
#include <gtest/gtest.h>

#include <random>

#include "fluvio/codec/api_versions.hpp"
#include "fluvio/codec/batch.hpp"
#include "platform/crc32c.hpp"
#include "test_util.hpp"
#include "testing/wire_peer.hpp"

using namespace fluvio::codec;

namespace {

// All values come from one seeded stream, so each draw shifts every later one: adding or
// reordering a call changes the rest of that test's cases, though a given build repeats them on
// every run.
class Gen : public codec_test::Random {
 public:
  using Random::Random;

  // For unsigned types the lower edge is 0, and the small values split into two ends of the range:
  // as a uint16_t, 5 stays 5 while -100 becomes 65436.
  template <class T>
  T integer() {
    // Small values, edges and anything, in equal parts.
    switch (below(3)) {
      case 0: return static_cast<T>(static_cast<std::int64_t>(below(200)) - 100);
      case 1: return below(2) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
      default: return static_cast<T>(bits());
    }
  }
  // max counts pieces, not bytes. The pieces are one to four bytes of UTF-8, so twelve of them can
  // fill 48 bytes and a length taken in characters would not match. The empty string comes up too,
  // which some callers must allow for.
  std::string text(std::size_t max = 12) {
    static const char* pieces[] = {
        "a", "Z", "0", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\n"};
    std::string s;
    for (std::size_t n = below(max + 1); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }
  Bytes bytes(std::size_t max = 40) {
    std::vector<std::uint8_t> v(below(max + 1));
    for (auto& b : v) b = static_cast<std::uint8_t>(bits());
    return Bytes::copy_from(v);
  }
  // Builds 0 to max elements, max included. The vector is sized first and then assigned to, so T
  // needs a default constructor; each runs once per element, in order.
  template <class T, class F>
  std::vector<T> list(F&& each, std::size_t max = 4) {
    std::vector<T> v(below(max + 1));
    for (auto& e : v) e = each();
    return v;
  }

  // The kind is drawn first and error_payload_index then says which payload it carries, so kind
  // and payload agree. A payload index above 9 falls to the default case and is built as a
  // SystemSpec, so a new payload type needs its own case here.
  ErrorCode error_code() {
    auto kinds = all_error_kinds();
    const ErrorKind k = kinds[below(kinds.size())];
    switch (error_payload_index(k)) {
      case 0: return ErrorCode(k);
      case 1: return ErrorCode(k, text());
      case 2: return ErrorCode(k, error_payload::RequestTimedOut{bits(), RequestKind::Produce});
      case 3:
        return ErrorCode(
            k, error_payload::OffsetEvicted{integer<std::int64_t>(), integer<std::int64_t>()});
      case 4: return ErrorCode(k, error_payload::Name{text()});
      case 5:
        return ErrorCode(
            k, error_payload::Invalid{text(), below(2) ? std::optional(text()) : std::nullopt});
      case 6: return ErrorCode(k, error_payload::InvalidExports{text(), text()});
      case 7: {
        // The key starts absent and half the cases then get one. That key may itself have zero
        // bytes, which must come back as present and empty, not as absent.
        SmartModuleTransformRuntimeError p{text(), integer<std::int64_t>(),
                                           static_cast<SmartModuleKind>(below(7)), std::nullopt,
                                           RecordBytes(bytes())};
        if (below(2)) p.record_key = RecordBytes(bytes());
        return ErrorCode(k, std::move(p));
      }
      case 8: return ErrorCode(k, SmartModuleInitRuntimeError{text()});
      case 9: return ErrorCode(k, error_payload::MemoryLimit{bits(), bits()});
      default: return ErrorCode(k, error_payload::SystemSpec{text(), text()});
    }
  }

  // The suffixes keep to the semantic versioning grammar: a numeric part with leading zeros, such
  // as 007, is allowed in build metadata but not in a pre-release. Either suffix, both or neither
  // may be present.
  platform::SemVer semver() {
    platform::SemVer v{bits() % 100, bits() % 100, bits(), "", ""};
    if (below(2)) v.pre = below(2) ? "alpha.1" : "rc-2.x";
    if (below(2)) v.build = "b.007";
    return v;
  }

  Record record() {
    Record r;
    r.attributes = integer<std::int8_t>();
    r.timestamp_delta = integer<std::int64_t>();
    r.offset_delta = integer<std::int64_t>();
    if (below(2)) r.key = RecordBytes(bytes());
    r.value = RecordBytes(bytes(300));
    r.headers = integer<std::int64_t>();
    return r;
  }

  // batch_len and crc get arbitrary values because the encoder computes its own; a test must
  // replace them before comparing. schema_id is likewise set in every batch, even where
  // has_schema_id() is false and the id will not be written.
  Batch<RawRecords> batch() {
    Batch<RawRecords> b;
    b.base_offset = integer<std::int64_t>();
    b.batch_len = integer<std::int32_t>();
    auto& h = b.header;
    h.partition_leader_epoch = integer<std::int32_t>();
    h.magic = integer<std::int8_t>();
    h.crc = integer<std::uint32_t>();
    h.attributes = integer<std::int16_t>();
    h.last_offset_delta = integer<std::int32_t>();
    h.first_timestamp = integer<std::int64_t>();
    h.max_time_stamp = integer<std::int64_t>();
    h.producer_id = integer<std::int64_t>();
    h.producer_epoch = integer<std::int16_t>();
    h.first_sequence = integer<std::int32_t>();
    b.schema_id.value = integer<std::uint32_t>();
    // These are arbitrary bytes, not encoded records, so the round trip works only while
    // RawRecords carries them unparsed.
    b.records.bytes = bytes(200);
    return b;
  }
};

// Encodes at ver, checks the size, decodes at ver and returns the value.
template <class T>
T round_trip(const T& v, ApiVersion ver) {
  std::vector<std::uint8_t> out;
  auto st = encode(v, out, ver);
  // EXPECT is used throughout because the ASSERT macros return without a value and cannot stand in
  // a function that returns T. The message tests st again since it is only to ask for an error
  // when there is one.
  EXPECT_TRUE(st) << (st ? "" : st.error().display());
  EXPECT_EQ(out.size(), write_size(v, ver)) << debug_string(v) << " at " << ver;
  auto shared = Bytes::copy_from(out);
  Reader r(shared);
  auto back = decode_from<T>(r, ver);
  EXPECT_TRUE(back) << (back ? "" : back.error().display()) << " for " << debug_string(v);
  // A decoder that stops early can still give an equal value; the leftover bytes reveal it.
  EXPECT_EQ(r.remaining(), 0u);
  // After a failed decode the caller gets a default value to compare, rather than a read of an
  // empty result.
  return back ? std::move(*back) : T{};
}

constexpr int kRounds = 200;

}  // namespace

TEST(RoundTrip, Primitives) {
  Gen g(1);
  for (int i = 0; i < kRounds; ++i) {
    const auto n = g.integer<std::int64_t>();
    std::vector<std::uint8_t> out;
    Writer w(out);
    ASSERT_TRUE(encode_varint(n, w));
    EXPECT_EQ(out.size(), varint_size(n));
    Reader r{std::span<const std::uint8_t>(out)};
    EXPECT_EQ(decode_varint(r)->value, n);

    std::map<std::string, std::string> m;
    // Repeated keys collapse, so m can hold fewer entries than were drawn. The right side of the
    // assignment is evaluated first, so the value is drawn before its key.
    for (auto k = g.below(4); k > 0; --k) m[g.text()] = g.text();
    auto opt = g.below(2) ? std::optional(g.text()) : std::nullopt;
    auto list = g.list<std::int32_t>([&] { return g.integer<std::int32_t>(); });
    // Nanoseconds stay below one second because decoding carries whole seconds over: 1 s +
    // 2,500,000,000 ns would come back as 3 s + 500,000,000 ns and compare unequal. It also keeps
    // the largest second counts from overflowing.
    platform::Duration d{g.bits(), static_cast<std::uint32_t>(g.below(1'000'000'000))};
    // Primitives ignore the version.
    for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0, 7}) {
      EXPECT_EQ(round_trip(m, ver), m);
      EXPECT_EQ(round_trip(opt, ver), opt);
      EXPECT_EQ(round_trip(list, ver), list);
      EXPECT_EQ(round_trip(d, ver), d);
      EXPECT_EQ(round_trip(g.integer<std::uint16_t>(), ver) >= 0, true);
    }
  }
}

TEST(RoundTrip, EnvelopesAndApiVersions) {
  Gen g(2);
  for (int i = 0; i < kRounds; ++i) {
    RequestHeader h{g.integer<std::uint16_t>(), g.integer<std::int16_t>(),
                    g.integer<std::int32_t>(), g.text()};
    EXPECT_EQ(round_trip(h, 0), h);
    // A negative version gives back the default header, whatever h held.
    EXPECT_EQ(round_trip(h, -1), RequestHeader{});

    ApiVersionsRequest req{g.text(), g.text(), g.text()};
    for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0, 1, 2}) {
      EXPECT_EQ(round_trip(req, ver), ver >= 1 ? req : ApiVersionsRequest{}) << ver;
    }

    RequestMessage<ApiVersionsRequest> m(req);
    m.header.correlation_id = g.integer<std::int32_t>();
    m.header.client_id = g.text();
    for (ApiVersion body : std::initializer_list<ApiVersion>{-1, 0, 1, 2}) {
      // The body's version is taken from the header, not from the 0 passed to round_trip, which
      // covers the envelope. With api_version -1 the header therefore still comes back whole while
      // the request is a default one.
      m.header.api_version = body;
      auto back = round_trip(m, 0);
      // A String of length 0 leaves the value it is decoded into alone, and
      // a new message's header holds "dummy".
      auto want = m.header;
      if (want.client_id.empty()) want.client_id = "dummy";
      EXPECT_EQ(back.header, want);
      EXPECT_EQ(back.request, body >= 1 ? req : ApiVersionsRequest{});
    }

    ApiVersionsResponse resp{g.error_code(), g.list<ApiVersionKey>([&] {
                               return ApiVersionKey{g.integer<std::int16_t>(),
                                                    g.integer<std::int16_t>(),
                                                    g.integer<std::int16_t>()};
                             }),
                             PlatformVersion(g.semver())};
    for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0, 2}) {
      ResponseMessage<ApiVersionsResponse> rm{g.integer<std::int32_t>(), resp};
      auto back = round_trip(rm, ver);
      // The correlation id is not gated: it survives version -1, where the response itself comes
      // back as a default.
      EXPECT_EQ(back.correlation_id, rm.correlation_id);
      EXPECT_EQ(back.response, ver >= 0 ? resp : ApiVersionsResponse{});
    }
  }
}

TEST(RoundTrip, RecordsBatchesAndSets) {
  Gen g(3);
  for (int i = 0; i < kRounds; ++i) {
    auto records = g.list<Record>([&] { return g.record(); }, 6);
    // Records are not gated either, so version -1 must carry them in full.
    for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0})
      EXPECT_EQ(round_trip(records, ver), records);

    RecordSet set{g.list<Batch<RawRecords>>([&] { return g.batch(); }, 3)};
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode(set, out, 0));
    // This has to stop the test on a mismatch, since the offsets below are built from write_size
    // and would run past the end of out.
    ASSERT_EQ(out.size(), write_size(set, 0));
    auto back = round_trip(set, 0);
    ASSERT_EQ(back.batches.size(), set.batches.size());
    // The computed fields as the encoder writes them.
    std::size_t pos = 4;
    // pos starts after the set's four-byte length and b is a reference, so the expected set is
    // corrected in place before the final comparison.
    for (auto& b : set.batches) {
      const std::size_t len = write_size(b, 0);
      // The length leaves out the base offset (8) and itself (4). A batch with no record bytes and
      // no schema id takes 57 bytes and so says 45.
      b.batch_len = static_cast<std::int32_t>(len - 12);
      // The CRC starts at the attributes, after base offset 8, length 4, leader epoch 4, magic 1
      // and the CRC's own 4 bytes, 21 in all. Changing any of those does not change it.
      b.header.crc = platform::crc32c(std::span(out).subspan(pos + 21, len - 21));
      // Without the flag the schema id is not on the wire.
      if (!b.has_schema_id()) b.schema_id = SchemaId{};
      pos += len;
    }
    EXPECT_EQ(back, set);
  }
}
