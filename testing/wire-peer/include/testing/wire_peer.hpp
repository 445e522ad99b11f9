// The directions of the wire codec that the daemon never takes and
// simulated peers need: writing error codes (and so whole responses) and
// writing response frames. Include this before encoding a response.
#pragma once

#include <vector>

#include "fluvio/codec/envelope.hpp"
#include "fluvio/codec/error_code.hpp"

namespace fluvio::codec {

// An error code: its int16 code, then its payload fields in wire order.
template <>
struct ReverseCodec<ErrorCode> {
  static Status encode(const ErrorCode& e, Writer& w, ApiVersion ver);
};

}  // namespace fluvio::codec

namespace testbed {

// Appends one response as one frame: the int32 size, the correlation id and
// the body at the version of the request it answers.
template <class R>
fluvio::codec::Status encode_response_frame(const fluvio::codec::ResponseMessage<R>& m,
                                            fluvio::codec::ApiVersion ver,
                                            std::vector<std::uint8_t>& out) {
  namespace c = fluvio::codec;
  const std::size_t size = c::write_size(m, ver);
  BRISK_TRY(c::detail::check_frame_size(size));
  std::vector<std::uint8_t> scratch;
  scratch.reserve(size);
  BRISK_TRY(c::encode(m, scratch, ver));
  c::Writer w(out);
  BRISK_TRY(c::encode(static_cast<std::int32_t>(scratch.size()), w, 0));
  w.put(scratch.data(), scratch.size());
  return {};
}

}  // namespace testbed
