// Request and response envelopes and the frame.
//
// A frame is an int32 byte count (not counting itself) followed by one
// message: a request (RequestHeader, then the body encoded at the header's
// api_version) or a response (correlation id, then the body decoded at the
// version of the request it answers).
//
// Each request body type names, as constants: kApiKey, kName, and where it
// has them kMinVersion, kMaxVersion, kDefaultVersion and `using Response`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/primitives.hpp"
#include "fluvio/codec/tagged_enum.hpp"

namespace fluvio::codec {

// API keys of the requests the daemon sends.
namespace api_key {
inline constexpr std::uint16_t kProduce = 0;
inline constexpr std::uint16_t kApiVersions = 18;
inline constexpr std::uint16_t kFetchOffsets = 1002;
inline constexpr std::uint16_t kStreamFetch = 1003;
inline constexpr std::uint16_t kObjectApiWatch = 1004;
inline constexpr std::uint16_t kUpdateOffsets = 1005;
inline constexpr std::uint16_t kUpdateConsumerOffset = 1006;
}  // namespace api_key

struct RequestHeader {
  static constexpr std::string_view kName = "RequestHeader";
  std::uint16_t api_key = 0;
  ApiVersion api_version = 0;
  std::int32_t correlation_id = 0;
  std::string client_id;

  static constexpr auto fields() {
    using S = RequestHeader;
    return std::tuple{Field<&S::api_key>{"api_key"}, Field<&S::api_version>{"api_version"},
                      Field<&S::correlation_id>{"correlation_id"},
                      Field<&S::client_id>{"client_id"}};
  }
  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

// The header for an API key: client id "dummy", correlation id 1, version 1;
// the transport sets the version and correlation id before sending.
RequestHeader request_header_new(std::uint16_t api_key);

template <class R>
struct RequestMessage {
  RequestHeader header;
  R request{};

  RequestMessage() : header(request_header_new(R::kApiKey)) { set_default_version(); }
  explicit RequestMessage(R body)
      : header(request_header_new(R::kApiKey)), request(std::move(body)) {
    set_default_version();
  }
  friend bool operator==(const RequestMessage&, const RequestMessage&) = default;

 private:
  // Made at the body type's default version when it names one.
  void set_default_version() {
    if constexpr (requires { R::kDefaultVersion; }) header.api_version = R::kDefaultVersion;
  }
};

// The header at the given version, the body at the header's api_version.
template <class R>
struct Codec<RequestMessage<R>> {
  using M = RequestMessage<R>;
  static std::size_t size(const M& m, ApiVersion ver) {
    return write_size(m.header, ver) + write_size(m.request, m.header.api_version);
  }
  static Status encode(const M& m, Writer& w, ApiVersion ver) {
    BRISK_TRY(codec::encode(m.header, w, ver));
    return codec::encode(m.request, w, m.header.api_version);
  }
  static Status decode(M& m, Reader& r, ApiVersion ver) {
    BRISK_TRY(codec::decode(m.header, r, ver));
    return codec::decode(m.request, r, m.header.api_version);
  }
  static void debug(DebugOut& out, const M& m) {
    out.record("RequestMessage")
        .field("header", [&](DebugOut& o) { debug_to(o, m.header); })
        .field("request", [&](DebugOut& o) { debug_to(o, m.request); })
        .finish();
  }
};

template <class R>
struct ResponseMessage {
  std::int32_t correlation_id = 0;
  R response{};
  friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;
};

// The correlation id is read at every version; the body at the version
// given, and bytes after it are ignored.
template <class R>
struct Codec<ResponseMessage<R>> {
  using M = ResponseMessage<R>;
  static std::size_t size(const M& m, ApiVersion ver) { return 4 + write_size(m.response, ver); }
  static Status encode(const M& m, Writer& w, ApiVersion ver) {
    BRISK_TRY(codec::encode(m.correlation_id, w, ver));
    return codec::encode(m.response, w, ver);
  }
  static Status decode(M& m, Reader& r, ApiVersion ver) {
    BRISK_TRY(codec::decode(m.correlation_id, r, ver));
    BRISK_TRACE(target::kResponse, "decoded correlation id: {}", m.correlation_id);
    return codec::decode(m.response, r, ver);
  }
  static void debug(DebugOut& out, const M& m) {
    out.record("ResponseMessage")
        .field("correlation_id", [&](DebugOut& o) { debug_to(o, m.correlation_id); })
        .field("response", [&](DebugOut& o) { debug_to(o, m.response); })
        .finish();
  }
};

// A response from the bytes of one frame, at the version of its request.
template <class R>
Result<ResponseMessage<R>> decode_response(const Bytes& frame, ApiVersion ver) {
  Reader r(frame);
  return decode_from<ResponseMessage<R>>(r, ver);
}

enum class RequestKind : std::uint8_t { Produce = 0 };
template <>
struct EnumInfo<RequestKind> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "RequestKind";
  static constexpr const char* kTarget = target::kRequest;
  static constexpr std::array kVariants = {
      EnumVariant<RequestKind>{RequestKind::Produce, "Produce"}};
};

namespace detail {
Status check_frame_size(std::size_t size);
void trace_frame_header();
void trace_frame_body(std::string_view type_name, ApiVersion ver, std::size_t size,
                      const std::string& header_pretty);
void trace_frame_request(const std::string& body_pretty);
void trace_frame_size(std::uint32_t len);
}  // namespace detail

// Appends one request as one frame to the socket's write buffer, encoding
// it straight into the buffer (a reused buffer costs no allocation). On
// failure the buffer is cut back to what it held before.
template <class R>
Status encode_request_frame(const RequestMessage<R>& m, ApiVersion ver,
                            std::vector<std::uint8_t>& out) {
  const std::size_t size = write_size(m, ver);
  detail::trace_frame_header();
  BRISK_TRY(detail::check_frame_size(size));
  const std::size_t start = out.size();
  out.reserve(start + size + 4);
  Writer w(out);
  w.put_be<std::uint32_t>(0);  // the size, filled in once the message is encoded
  const bool trace = platform::log::enabled();
  if (trace) detail::trace_frame_body(R::kName, ver, size, debug_pretty(m.header));
  Status st = codec::encode(m.header, w, ver);
  if (st && trace) detail::trace_frame_request(debug_pretty(m.request));
  if (st) st = codec::encode(m.request, w, m.header.api_version);
  if (!st) {
    out.resize(start);
    return st;
  }
  const std::size_t len = out.size() - start - 4;
  BRISK_TRACE_F(target::kEncoder, (platform::log::Fields{{"len", std::to_string(len)}}),
                "encoding as bytes");
  w.patch_be32(start, static_cast<std::uint32_t>(len));
  detail::trace_frame_size(static_cast<std::uint32_t>(len));
  return {};
}

// How much of a frame is in `buffered` (the bytes after what earlier frames
// took): `total` is the whole frame's length, count included, once the
// count is there (0 before), and `complete` says whether all of it is.
// InvalidData for a count that cannot describe a frame (negative, or too
// large for count + 4 to fit in an int32). Traces what it finds.
struct FrameSize {
  std::size_t total = 0;
  bool complete = false;
};
Result<FrameSize> frame_size(std::span<const std::uint8_t> buffered);

// Cuts one frame off the front of the socket's read buffer: nothing while
// the size field or the message is incomplete, the message bytes (without
// the size field) once all are buffered, or InvalidData for a size that
// cannot describe a frame (negative, or too large for size + 4 to fit in an
// int32), in which case nothing is removed.
Result<std::optional<Bytes>> frame_decode(std::vector<std::uint8_t>& buffer);

}  // namespace fluvio::codec
