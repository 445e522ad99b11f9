/*
 * Decodes and prints the parts of the API versions exchange and turns its response into a Versions
 * value. PlatformVersion keeps the version as text that was checked on decoding, and to_semver
 * parses that text again when the parts are needed.
 */
#include "fluvio/codec/api_versions.hpp"

#include "platform/debug.hpp"

namespace fluvio::codec {

// The fallback to a default SemVer only keeps the function total; text accepted by decode has
// already parsed once.
platform::SemVer PlatformVersion::to_semver() const {
  // The text parsed when this value was made.
  return platform::SemVer::parse(text_).value_or(platform::SemVer{});
}

Status Codec<PlatformVersion>::decode(PlatformVersion& v, Reader& r, ApiVersion ver) {
  // Read into a local first, so that v keeps its old text if reading or parsing fails.
  std::string text;
  BRISK_TRY(codec::decode(text, r, ver));
  if (!platform::SemVer::parse(text)) return invalid_data("PlatformVersion is not valid semver");
  v.text_ = std::move(text);
  return {};
}

void Codec<PlatformVersion>::debug(DebugOut& out, const PlatformVersion& v) {
  out.tuple("PlatformVersion").entry([&](DebugOut& o) { debug_to(o, v.text()); }).finish();
}

void Codec<platform::SemVer>::debug(DebugOut& out, const platform::SemVer& v) {
  auto b = out.record("Version");
  b.field("major", [&](DebugOut& o) { debug_to(o, v.major); })
      .field("minor", [&](DebugOut& o) { debug_to(o, v.minor); })
      .field("patch", [&](DebugOut& o) { debug_to(o, v.patch); });
  // Pre-release and build parts appear only when set, so a plain 1.2.3 prints just major, minor
  // and patch.
  if (!v.pre.empty()) {
    b.field("pre", [&](DebugOut& o) {
      o.tuple("Prerelease")
          .entry([&](DebugOut& i) { i.write(platform::debug_str(v.pre)); })
          .finish();
    });
  }
  if (!v.build.empty()) {
    b.field("build", [&](DebugOut& o) {
      o.tuple("BuildMetadata")
          .entry([&](DebugOut& i) { i.write(platform::debug_str(v.build)); })
          .finish();
    });
  }
  b.finish();
}

void Codec<Versions>::debug(DebugOut& out, const Versions& v) {
  out.record("Versions")
      .field("api_versions", [&](DebugOut& o) { debug_to(o, v.api_versions); })
      .field("platform_version", [&](DebugOut& o) { debug_to(o, v.platform_version); })
      .finish();
}

// Consumes the response: the key list is moved out, not copied.
Versions versions_from_response(ApiVersionsResponse&& response) {
  return Versions{std::move(response.api_keys), response.platform_version.to_semver()};
}

Result<ResponseMessage<ApiVersionsResponse>> decode_api_versions_response(const Bytes& frame,
                                                                          ApiVersion ver) {
  return decode_response<ApiVersionsResponse>(frame, ver);
}

}  // namespace fluvio::codec
