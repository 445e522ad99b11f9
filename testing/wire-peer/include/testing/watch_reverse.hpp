// The watch exchange as the controller sees it: a request decoded, a
// response encoded.
#pragma once

#include "fluvio/codec/watch.hpp"

namespace fluvio::codec {

template <>
struct ReverseCodec<ObjectApiWatchRequest> {
  // Below version 11 the subscription carries no count: it is the rest of
  // the request body.
  static Status decode(ObjectApiWatchRequest& v, Reader& r, ApiVersion ver) {
    if (ver < 0) return {};
    v.inner.version = ver;
    BRISK_TRY(codec::decode(v.inner.ty, r, ver));
    std::size_t n = r.remaining();
    if (ver >= 11) {
      std::uint32_t count = 0;
      BRISK_TRY(codec::decode(count, r, ver));
      if (std::uint64_t{count} > r.remaining()) return unexpected_eof("not enough bytes");
      n = count;
    }
    v.inner.buf.inner = r.take_shared(n);
    return {};
  }
};

template <>
struct ReverseCodec<ObjectApiWatchResponse> {
  // buf must hold the update encoded at ver (for the older form, inline).
  static std::size_t size(const ObjectApiWatchResponse& v, ApiVersion ver) {
    return 2 + v.inner.ty.size() + (ver >= 11 ? 4 : 0) + v.inner.buf.inner.size();
  }
  static Status encode(const ObjectApiWatchResponse& v, Writer& w, ApiVersion ver) {
    BRISK_TRY(codec::encode(v.inner.ty, w, ver));
    if (ver >= 11) {
      BRISK_TRY(codec::encode(static_cast<std::uint32_t>(v.inner.buf.inner.size()), w, ver));
    }
    w.put(v.inner.buf.inner.span());
    return {};
  }
};

// A watch response carrying one update of Kind, encoded at ver.
template <class Kind>
ObjectApiWatchResponse watch_response(const WatchUpdate<Kind>& update, ApiVersion ver) {
  std::vector<std::uint8_t> bytes;
  (void)codec::encode(update, bytes, ver);
  return ObjectApiWatchResponse{
      TypeBuffer{ver, std::string(Kind::kLabel), ByteBuf{Bytes::from_vector(std::move(bytes))}}};
}

}  // namespace fluvio::codec
