// The version exchange (API key 18): the first request on every connection
// asks the peer which APIs it serves, in which version ranges, and which
// platform version it runs.
#pragma once

#include <string>
#include <vector>

#include "fluvio/codec/envelope.hpp"
#include "fluvio/codec/error_code.hpp"
#include "platform/semver.hpp"

namespace fluvio::codec {

struct ApiVersionsRequest {
  static constexpr std::string_view kName = "ApiVersionsRequest";
  static constexpr std::uint16_t kApiKey = api_key::kApiVersions;

  std::string client_version;
  std::string client_os;
  std::string client_arch;

  static constexpr auto fields() {
    using S = ApiVersionsRequest;
    return std::tuple{Field<&S::client_version>{"client_version", since(1)},
                      Field<&S::client_os>{"client_os", since(1)},
                      Field<&S::client_arch>{"client_arch", since(1)}};
  }
  friend bool operator==(const ApiVersionsRequest&, const ApiVersionsRequest&) = default;
};

struct ApiVersionKey {
  static constexpr std::string_view kName = "ApiVersionKey";
  std::int16_t api_key = 0;
  std::int16_t min_version = 0;
  std::int16_t max_version = 0;

  static constexpr auto fields() {
    using S = ApiVersionKey;
    return std::tuple{Field<&S::api_key>{"api_key"}, Field<&S::min_version>{"min_version"},
                      Field<&S::max_version>{"max_version"}};
  }
  friend bool operator==(const ApiVersionKey&, const ApiVersionKey&) = default;
};

// The text of a semantic version as received; made only by decoding (which
// refuses other texts) or from a semantic version value, so it always parses.
class PlatformVersion {
 public:
  PlatformVersion() = default;  // 0.0.0
  explicit PlatformVersion(const platform::SemVer& v) : text_(v.to_string()) {}

  const std::string& text() const { return text_; }
  platform::SemVer to_semver() const;

  friend bool operator==(const PlatformVersion&, const PlatformVersion&) = default;
  friend std::strong_ordering operator<=>(const PlatformVersion& a, const PlatformVersion& b) {
    return a.to_semver() <=> b.to_semver();
  }

 private:
  friend struct Codec<PlatformVersion>;
  std::string text_ = "0.0.0";
};

template <>
struct Codec<PlatformVersion> {
  static std::size_t size(const PlatformVersion& v, ApiVersion ver) {
    return write_size(v.text_, ver);
  }
  static Status encode(const PlatformVersion& v, Writer& w, ApiVersion ver) {
    return codec::encode(v.text_, w, ver);
  }
  // A String, which must parse as a semantic version: InvalidData
  // "PlatformVersion is not valid semver" otherwise, the empty text included.
  static Status decode(PlatformVersion& v, Reader& r, ApiVersion ver);
  static void debug(DebugOut& out, const PlatformVersion& v);
};

struct ApiVersionsResponse {
  static constexpr std::string_view kName = "ApiVersionsResponse";
  ErrorCode error_code;
  std::vector<ApiVersionKey> api_keys;
  PlatformVersion platform_version;

  static constexpr auto fields() {
    using S = ApiVersionsResponse;
    return std::tuple{Field<&S::error_code>{"error_code"}, Field<&S::api_keys>{"api_keys"},
                      Field<&S::platform_version>{"platform_version"}};
  }
  friend bool operator==(const ApiVersionsResponse&, const ApiVersionsResponse&) = default;
};

// A peer's API list, in its order, and its platform version.
struct Versions {
  std::vector<ApiVersionKey> api_versions;
  platform::SemVer platform_version;
  friend bool operator==(const Versions&, const Versions&) = default;
};

// Semantic versions show as Version { major: 1, minor: 2, patch: 3 }, with
// pre and build fields only when present.
template <>
struct Codec<platform::SemVer> {
  static void debug(DebugOut& out, const platform::SemVer& v);
};
template <>
struct Codec<Versions> {
  static void debug(DebugOut& out, const Versions& v);
};

// Moves the keys out and parses the platform version; the error code is not
// looked at.
Versions versions_from_response(ApiVersionsResponse&& response);

// The response in one frame: correlation id, then the body at the version
// of the request.
Result<ResponseMessage<ApiVersionsResponse>> decode_api_versions_response(const Bytes& frame,
                                                                          ApiVersion ver);

}  // namespace fluvio::codec
