/*
 * Checks the outer layer of the protocol: the request header, whole request frames with their size
 * in front, splitting received bytes into frames, and reading a response behind its correlation
 * id. Requests are appended to a caller's buffer, and received frames are taken off the front of
 * one. In both directions the buffer must stay as it was when the call fails or has too little to
 * work on.
 */
#include "fluvio/codec/envelope.hpp"

#include <gtest/gtest.h>

#include "fluvio/codec/api_versions.hpp"
#include "platform/log_capture.hpp"
#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;
using platform::IoKind;

TEST(RequestHeader, WireFormAndNegativeVersion) {
  const auto h = request_header_new(18);
  // Key 18, version 1, correlation id 1 and the length-prefixed "dummy" make 2 + 2 + 4 + 2 + 5 =
  // 15 bytes.
  EXPECT_EQ(encoded(h, 0), hex("00 12 00 01 00 00 00 01 00 05 64 75 6D 6D 79"));
  EXPECT_TRUE(encoded(h, -1).empty());
  EXPECT_EQ(write_size(h, -1), 0u);
  EXPECT_EQ(
      debug_string(h),
      "RequestHeader { api_key: 18, api_version: 1, correlation_id: 1, client_id: \"dummy\" }");
}

TEST(RequestFrame, ApiVersionsSizes) {
  // The body is written at the version in the header, 1 here, and not at the 0 passed to the
  // encoder; otherwise it would be empty. 15 + 23 = 38 = 0x26, and the size field does not count
  // its own four bytes.
  RequestMessage<ApiVersionsRequest> m(ApiVersionsRequest{"0.15.1", "linux", "x86_64"});
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_request_frame(m, 0, out));
  ASSERT_EQ(out.size(), 42u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), hex("00 00 00 26"));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 4, out.begin() + 19),
            hex("00 12 00 01 00 00 00 01 00 05 64 75 6D 6D 79"));

  m.header.api_version = 0;  // the body is empty at version 0
  // The byte already in the buffer shows that a frame is appended. The size therefore sits at
  // offsets 1 to 4, and its low byte is out[4].
  out.assign({0xAA});
  ASSERT_TRUE(encode_request_frame(m, 0, out));
  EXPECT_EQ(out.size(), 1u + 4 + 15);
  EXPECT_EQ(out[4], 15);
}

namespace {
// A request whose only field can be made too long to encode, to force a failure after the header
// was written.
struct Refused {
  static constexpr std::string_view kName = "Refused";
  static constexpr std::uint16_t kApiKey = 99;
  std::string text;
  static constexpr auto fields() { return std::tuple{Field<&Refused::text>{"text"}}; }
};
}  // namespace

TEST(RequestFrame, FailedEncodeLeavesTheBufferAlone) {
  // A string length is a signed 16-bit number, so 40000 characters cannot be expressed.
  RequestMessage<Refused> m(Refused{std::string(40000, 'x')});
  std::vector<std::uint8_t> out = hex("01 02");
  auto st = encode_request_frame(m, 0, out);
  EXPECT_EQ(error_kind(st), IoKind::InvalidInput);
  EXPECT_EQ(out, hex("01 02"));
}

TEST(RequestFrame, TraceEvents) {
  auto sink = platform::log::CaptureSink::install();
  RequestMessage<ApiVersionsRequest> m(ApiVersionsRequest{"a", "b", "c"});
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_request_frame(m, 0, out));
  platform::log::set_sink(nullptr);
  auto msgs = sink->messages();
  auto has = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
  };
  // The length 24 is the 15-byte header plus three one-letter strings of 3 bytes each.
  EXPECT_TRUE(has("encoding kf request: fluvio::codec::ApiVersionsRequest version: 0, len: 24"));
  EXPECT_TRUE(
      has("encoding request header: RequestHeader {\n    api_key: 18,\n    api_version: 1,\n"
          "    correlation_id: 1,\n    client_id: \"dummy\",\n}"));
  EXPECT_TRUE(
      has("encoding request: ApiVersionsRequest {\n    client_version: \"a\",\n"
          "    client_os: \"b\",\n    client_arch: \"c\",\n}"));
  EXPECT_TRUE(has("encoding as bytes"));
  EXPECT_TRUE(has("encoding i32: 0x18"));  // the size, written last
  // The lookups above ignore order; this one requires that no event follows the size.
  EXPECT_EQ(msgs.back(), "encoding i32: 0x18");
}

TEST(FrameDecode, PartialCompleteAndInvalid) {
  // The size says 5 but only 2 bytes have come, so there is no frame yet and the buffer, size
  // included, is kept for the next call.
  std::vector<std::uint8_t> buf = hex("00 00 00 05 01 02");
  auto r = frame_decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buf.size(), 6u);
  auto more = hex("03 04 05");
  buf.insert(buf.end(), more.begin(), more.end());
  r = frame_decode(buf);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->to_vector(), hex("01 02 03 04 05"));
  EXPECT_TRUE(buf.empty());

  // Two whole frames and one byte of a third: each call takes one frame, and the lone byte is too
  // short for a size and stays.
  buf = hex("00 00 00 01 AA 00 00 00 02 BB CC 00");
  r = frame_decode(buf);
  EXPECT_EQ((*r)->to_vector(), hex("AA"));
  r = frame_decode(buf);
  EXPECT_EQ((*r)->to_vector(), hex("BB CC"));
  r = frame_decode(buf);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buf, hex("00"));

  // Size 0 is a complete frame with no content, which is not the same as having no frame yet.
  buf = hex("00 00 00 00");
  r = frame_decode(buf);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->empty());

  buf.clear();
  EXPECT_FALSE(frame_decode(buf)->has_value());

  // The first two sizes are negative. 0x7FFFFFFC plus the four size bytes is 2^31, one more than a
  // signed 32-bit number can hold, while 0x7FFFFFFB just fits.
  for (const char* bad : {"FF FF FF FF", "80 00 00 00", "7F FF FF FC", "7F FF FF FF 00"}) {
    buf = hex(bad);
    auto e = frame_decode(buf);
    EXPECT_EQ(error_kind(e), IoKind::InvalidData) << bad;
    EXPECT_EQ(buf, hex(bad));  // nothing removed
  }
  buf = hex("7F FF FF FB");  // the largest size that fits: wait for it
  EXPECT_FALSE(frame_decode(buf)->has_value());
}

TEST(ResponseMessage, CorrelationIdAtAnyVersion) {
  // Correlation id 7, error code 0 and an empty key list, then a single byte where a two-byte
  // string length should be. At -1 the body is not read, so only the versions from 0 on notice.
  auto frame = Bytes::copy_from(hex("00 00 00 07 00 00 00 00 00 00 FF"));
  for (ApiVersion ver : std::initializer_list<ApiVersion>{-1, 0, 5}) {
    auto m = decode_response<ApiVersionsResponse>(frame, ver);
    if (ver < 0) {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->correlation_id, 7);
      EXPECT_EQ(m->response, ApiVersionsResponse{});
    } else {
      EXPECT_EQ(error_text(m), "can't read string length") << ver;
    }
  }
  auto short_frame = Bytes::copy_from(hex("00 00 07"));
  EXPECT_EQ(error_text(decode_response<ApiVersionsResponse>(short_frame, 0)), "can't read i32");
}

TEST(RequestKind, Tags) {
  EXPECT_EQ(encoded(RequestKind::Produce, 0), hex("00"));
  auto b = hex("03");
  Reader r{std::span<const std::uint8_t>(b)};
  EXPECT_EQ(error_text(decode_from<RequestKind>(r, 0)), "Unknown RequestKind type 3");
  EXPECT_EQ(debug_string(RequestKind::Produce), "Produce");
}
