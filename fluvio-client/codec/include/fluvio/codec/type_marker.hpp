// The record type marker of the produce and stream-fetch messages: it carries
// nothing, is not on the wire and shows a fixed text in debug forms.
#pragma once

#include "fluvio/codec/codec.hpp"

namespace fluvio::codec {

struct TypeMarker {
  friend bool operator==(const TypeMarker&, const TypeMarker&) = default;
};

template <>
struct Codec<TypeMarker> {
  static std::size_t size(const TypeMarker&, ApiVersion) { return 0; }
  static Status encode(const TypeMarker&, Writer&, ApiVersion) { return {}; }
  static Status decode(TypeMarker&, Reader&, ApiVersion) { return {}; }
  static void debug(DebugOut& out, const TypeMarker&) { out.write("PhantomData<RecordSet>"); }
};

}  // namespace fluvio::codec
