/*
 * Encodes watch requests and decodes watch responses, whose body is an object type name followed
 * by raw bytes. From version 11 on a 32-bit count stands before those bytes; below that, requests
 * leave it out and responses go to the classic decoder. The debug functions of both share one
 * printer for the type buffer.
 */
#include "fluvio/codec/watch.hpp"

#include <fmt/format.h>

#include "fluvio/codec/trace.hpp"

namespace fluvio::codec {

using platform::log::Fields;

void debug_type_buffer(DebugOut& out, const TypeBuffer& t) {
  out.record("TypeBuffer")
      .field("version", [&](DebugOut& o) { debug_to(o, t.version); })
      .field("ty", [&](DebugOut& o) { debug_to(o, t.ty); })
      .field("buf",
             [&](DebugOut& o) {
               o.record("ByteBuf")
                   .field("inner", [&](DebugOut& i) { debug_byte_string(i, t.buf.inner.span()); })
                   .finish();
             })
      .finish();
}

std::size_t Codec<ObjectApiWatchRequest>::size(const ObjectApiWatchRequest& v, ApiVersion ver) {
  // Matches encode, which writes nothing for a negative version and still succeeds.
  if (ver < 0) return 0;
  // The 2 is the string length field of the type name. A 5-byte name with a 10-byte buffer takes
  // 21 bytes at version 11 and 17 at version 10.
  return 2 + v.inner.ty.size() + (ver >= 11 ? 4 : 0) + v.inner.buf.inner.size();
}

Status Codec<ObjectApiWatchRequest>::encode(const ObjectApiWatchRequest& v, Writer& w,
                                            ApiVersion ver) {
  if (ver < 0) return {};
  BRISK_TRY(codec::encode(v.inner.ty, w, ver));
  const auto& buf = v.inner.buf.inner;
  const auto len = std::to_string(buf.size());
  if (ver >= 11) {
    // The subscription is a few bytes; its count is its length taken to 32 bits.
    BRISK_TRY(codec::encode(static_cast<std::uint32_t>(buf.size()), w, ver));
    BRISK_DEBUG_F(target::kWatch, (Fields{{"len", len}}), "encoding using new with");
  } else {
    BRISK_DEBUG_F(target::kWatch, (Fields{{"len", len}}), "encoding using old with len");
  }
  // The type name, and the count if there is one, are already written here, so a failure leaves a
  // partial request in the writer.
  if (w.remaining() < buf.size()) return unexpected_eof("not enough capacity for bytes");
  w.put(buf.span());
  return {};
}

void Codec<ObjectApiWatchRequest>::debug(DebugOut& out, const ObjectApiWatchRequest& v) {
  out.tuple("ObjectApiWatchRequest")
      .entry([&](DebugOut& o) { debug_type_buffer(o, v.inner); })
      .finish();
}

Status Codec<ObjectApiWatchResponse>::decode(ObjectApiWatchResponse& v, Reader& r, ApiVersion ver) {
  // The boundary has to agree with the ver >= 11 tests on the request side. The classic decoder
  // fills v.inner itself, and nothing below runs for it.
  if (ver <= 10) return decode_classic_watch_response(v.inner, r, ver);
  BRISK_DEBUG(target::kWatch, "decoding new");
  BRISK_DEBUG(target::kWatch, "decoding tybuffer using new protocol");
  std::string ty;
  BRISK_TRY(codec::decode(ty, r, ver));
  BRISK_DEBUG_F(target::kWatch, (Fields{{"ty", ty}}), "decoded type");
  std::uint32_t n = 0;
  BRISK_TRY(codec::decode(n, r, ver));
  BRISK_TRACE_F(target::kWatch, (Fields{{"len", std::to_string(n)}}), "decoded len");
  BRISK_DEBUG_F(target::kWatch, (Fields{{"len", std::to_string(n)}}), "copy bytes");
  // Checked against what is there before anything is taken, so a lying count
  // costs nothing.
  if (std::uint64_t{n} > r.remaining()) {
    return unexpected_eof(
        fmt::format("not enough bytes, need: {}, remaining: {}", n, r.remaining()));
  }
  // The fields are set only after the name and count have been read and the bytes are known to be
  // there, so a failed decode on this path leaves v.inner as it was. The version is not read from
  // the wire; it is the one the caller passed.
  v.inner.version = ver;
  v.inner.buf.inner = r.take_shared(n);
  v.inner.ty = std::move(ty);
  return {};
}

void Codec<ObjectApiWatchResponse>::debug(DebugOut& out, const ObjectApiWatchResponse& v) {
  out.tuple("ObjectApiWatchResponse")
      .entry([&](DebugOut& o) { debug_type_buffer(o, v.inner); })
      .finish();
}

}  // namespace fluvio::codec
