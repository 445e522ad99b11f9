/*
 * Turns an error code into wire bytes for simulated peers: the numeric code goes out first, then a
 * compile-time branch picks the fields of whichever payload the error holds.
 */
#include "testing/wire_peer.hpp"

namespace fluvio::codec {

// The caller's version is ignored, so the same error gives the same bytes in a response of any
// version.
Status ReverseCodec<ErrorCode>::encode(const ErrorCode& e, Writer& w, ApiVersion) {
  namespace P = error_payload;
  constexpr ApiVersion v = 0;  // payloads are not version-gated
  BRISK_TRY(codec::encode(e.code(), w, v));
  return std::visit(
      [&](const auto& p) -> Status {
        using T = std::decay_t<decltype(p)>;
        // No marker stands in for an absent payload: the output ends after the code, which alone
        // tells a reader whether fields follow.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string> ||
                             std::is_same_v<T, SmartModuleTransformRuntimeError> ||
                             std::is_same_v<T, SmartModuleInitRuntimeError>) {
          return codec::encode(p, w, v);
        } else if constexpr (std::is_same_v<T, P::RequestTimedOut>) {
          BRISK_TRY(codec::encode(p.timeout_ms, w, v));
          return codec::encode(p.kind, w, v);
        } else if constexpr (std::is_same_v<T, P::OffsetEvicted>) {
          // Field order is the wire format: offset, then next_available; swapping two such calls
          // would still compile but change the bytes.
          BRISK_TRY(codec::encode(p.offset, w, v));
          return codec::encode(p.next_available, w, v);
        } else if constexpr (std::is_same_v<T, P::Name>) {
          return codec::encode(p.name, w, v);
        } else if constexpr (std::is_same_v<T, P::Invalid>) {
          BRISK_TRY(codec::encode(p.error, w, v));
          return codec::encode(p.name, w, v);
        } else if constexpr (std::is_same_v<T, P::InvalidExports>) {
          BRISK_TRY(codec::encode(p.error, w, v));
          return codec::encode(p.kind, w, v);
        } else if constexpr (std::is_same_v<T, P::MemoryLimit>) {
          BRISK_TRY(codec::encode(p.requested, w, v));
          return codec::encode(p.max, w, v);
        } else {
          // A payload type added to the variant without its own branch lands here and stops the
          // build.
          static_assert(std::is_same_v<T, P::SystemSpec>);
          BRISK_TRY(codec::encode(p.kind, w, v));
          return codec::encode(p.name, w, v);
        }
      },
      e.payload());
}

}  // namespace fluvio::codec
