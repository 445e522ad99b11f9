/*
 * Checks how the version response is decoded, first as a bare body and then inside a frame behind
 * its correlation id, and how it is turned into the Versions value. The platform version must
 * parse as a semantic version while decoding, so the later conversion to a SemVer starts from
 * checked text. The request is checked only for its size at different versions.
 */
#include "fluvio/codec/api_versions.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;

namespace {
Result<ApiVersionsResponse> body(const std::string& h, ApiVersion ver = 0) {
  auto bytes = hex(h);
  Reader r{std::span<const std::uint8_t>(bytes)};
  return decode_from<ApiVersionsResponse>(r, ver);
}
}  // namespace

TEST(ApiVersionsResponse, SampleBody) {
  // Error code 0, a four-byte count of 1, the key 0x12 = 18 with versions 0 to 2, then a two-byte
  // length of 5 and "1.2.3".
  auto v = body("00 00 00 00 00 01 00 12 00 00 00 02 00 05 31 2E 32 2E 33");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->error_code.is_none());
  ASSERT_EQ(v->api_keys.size(), 1u);
  EXPECT_EQ(v->api_keys[0], (ApiVersionKey{18, 0, 2}));
  EXPECT_EQ(v->platform_version.text(), "1.2.3");
  EXPECT_EQ(debug_string(*v),
            "ApiVersionsResponse { error_code: None, api_keys: [ApiVersionKey { api_key: 18, "
            "min_version: 0, max_version: 2 }], platform_version: PlatformVersion(\"1.2.3\") }");
}

TEST(ApiVersionsResponse, EdgeCases) {
  // A count of -1 is read as an empty list, just like 0, and decoding goes on with the platform
  // version.
  for (const char* count : {"00 00 00 00", "FF FF FF FF"}) {
    auto v = body(std::string("00 00 ") + count + " 00 05 31 2E 32 2E 33");
    ASSERT_TRUE(v) << count;
    EXPECT_TRUE(v->api_keys.empty());
  }
  // "1.2", an empty string and a string of length -1 fail with the same version error, not with a
  // string error.
  for (const char* bad : {"00 03 31 2E 32", "00 00", "FF FF"}) {
    auto v = body(std::string("00 00 00 00 00 00 ") + bad);
    EXPECT_EQ(error_kind(v), platform::IoKind::InvalidData) << bad;
    EXPECT_EQ(error_text(v), "PlatformVersion is not valid semver") << bad;
  }
  auto pre = body("00 00 00 00 00 00 00 0E 30 2E 31 35 2E 31 2D 61 6C 70 68 61 2E 31");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->platform_version.text(), "0.15.1-alpha.1");

  // Below version 0 no field is read, so empty input succeeds and leaves the defaults.
  auto at_minus_one = body("", -1);
  ASSERT_TRUE(at_minus_one);
  EXPECT_EQ(at_minus_one->platform_version.text(), "0.0.0");

  EXPECT_EQ(error_text(body("00 00 00 00 00 01 00 12 00 00")), "can't read i16");
  EXPECT_EQ(error_text(body("00 03 00 00 00 00")), "Unknown ErrorCode type 3");
}

TEST(ApiVersionsResponse, FromAFrame) {
  // 0x2A is correlation id 42 and 0x07D1 is code 2001. The trailing FF is left unread without an
  // error.
  auto frame = Bytes::copy_from(hex("00 00 00 2A 07 D1 00 00 00 00 00 05 31 2E 32 2E 33 FF"));
  auto m = decode_api_versions_response(frame, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->correlation_id, 42);
  EXPECT_EQ(m->response.error_code.kind(), ErrorKind::TopicNotFound);
  // The error code is not looked at.
  auto versions = versions_from_response(std::move(m->response));
  EXPECT_EQ(versions.platform_version, *platform::SemVer::parse("1.2.3"));
  EXPECT_EQ(debug_string(versions),
            "Versions { api_versions: [], platform_version: Version { major: 1, minor: 2, "
            "patch: 3 } }");
}

TEST(PlatformVersion, FromSemverAndOrder) {
  PlatformVersion v(*platform::SemVer::parse("0.9.0-rc.1"));
  EXPECT_EQ(v.text(), "0.9.0-rc.1");
  EXPECT_LT(v, PlatformVersion(*platform::SemVer::parse("0.9.0")));
  EXPECT_EQ(PlatformVersion().text(), "0.0.0");
  EXPECT_EQ(debug_string(v.to_semver()),
            "Version { major: 0, minor: 9, patch: 0, pre: Prerelease(\"rc.1\") }");
}

TEST(ApiVersionsRequest, GatedFromVersionOne) {
  ApiVersionsRequest req{"0.15.1", "linux", "x86_64"};
  EXPECT_EQ(write_size(req, 0), 0u);
  // Three two-byte lengths plus 6, 5 and 6 characters make 23 bytes.
  EXPECT_EQ(write_size(req, 1), 6u + 6 + 5 + 6);
  EXPECT_EQ(write_size(req, -1), 0u);
}
