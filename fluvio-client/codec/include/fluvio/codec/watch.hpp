// The metadata watch (API key 1004): one request per object kind, answered by
// an open-ended stream of responses that each carry one update of that kind.
//
// Both messages wrap a kind-neutral envelope, TypeBuffer: the kind travels as
// a text label and the kind's content as an opaque counted byte string, which
// the receiver decodes with the kind's own schema once the label is the one it
// expects (downcast). The daemon only encodes requests and only decodes
// responses; the other directions are test code (ReverseCodec).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fluvio/codec/bytes.hpp"
#include "fluvio/codec/codec.hpp"
#include "fluvio/codec/envelope.hpp"
#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/primitives.hpp"
#include "fluvio/codec/tagged_enum.hpp"
#include "platform/log.hpp"

namespace fluvio::codec {

namespace target {
inline constexpr const char* kWatch = "fluvio::codec::watch";
}

struct ByteBuf {
  Bytes inner;
  friend bool operator==(const ByteBuf&, const ByteBuf&) = default;
};

struct TypeBuffer {
  // The version at which buf was encoded and must be decoded; not on the wire.
  ApiVersion version = 0;
  std::string ty;  // object-kind label
  ByteBuf buf;     // the kind's content, already encoded
  friend bool operator==(const TypeBuffer&, const TypeBuffer&) = default;
};

void debug_type_buffer(DebugOut& out, const TypeBuffer& t);

struct ObjectApiWatchResponse;

struct ObjectApiWatchRequest {
  static constexpr std::uint16_t kApiKey = api_key::kObjectApiWatch;
  static constexpr ApiVersion kMinVersion = 15;
  static constexpr ApiVersion kMaxVersion = 18;
  static constexpr ApiVersion kDefaultVersion = 18;
  static constexpr std::string_view kName = "ObjectApiWatchRequest";
  using Response = ObjectApiWatchResponse;

  TypeBuffer inner;
  friend bool operator==(const ObjectApiWatchRequest&, const ObjectApiWatchRequest&) = default;
};

struct ObjectApiWatchResponse {
  static constexpr std::string_view kName = "ObjectApiWatchResponse";
  TypeBuffer inner;
  friend bool operator==(const ObjectApiWatchResponse&, const ObjectApiWatchResponse&) = default;
};

template <>
struct Codec<ObjectApiWatchRequest> {
  static std::size_t size(const ObjectApiWatchRequest& v, ApiVersion ver);
  static Status encode(const ObjectApiWatchRequest& v, Writer& w, ApiVersion ver);
  template <class Self>
  static Status decode(Self& v, Reader& r, ApiVersion ver) {
    return ReverseCodec<Self>::decode(v, r, ver);
  }
  static void debug(DebugOut& out, const ObjectApiWatchRequest& v);
};

template <>
struct Codec<ObjectApiWatchResponse> {
  template <class Self>
  static std::size_t size(const Self& v, ApiVersion ver) {
    return ReverseCodec<Self>::size(v, ver);
  }
  template <class Self>
  static Status encode(const Self& v, Writer& w, ApiVersion ver) {
    return ReverseCodec<Self>::encode(v, w, ver);
  }
  // ver is the api_version of the request the response answers; from 11 on
  // the update is a counted byte string, below that the older inline form.
  static Status decode(ObjectApiWatchResponse& v, Reader& r, ApiVersion ver);
  static void debug(DebugOut& out, const ObjectApiWatchResponse& v);
};

inline Result<ObjectApiWatchResponse> decode_watch_response(Reader& r, ApiVersion ver) {
  return decode_from<ObjectApiWatchResponse>(r, ver);
}

// ---- the content of a request and of a response -----------------------------

struct WatchSubscription {
  static constexpr std::string_view kName = "WatchSubscription";
  std::int64_t start_epoch = 0;
  bool compact = false;
  static constexpr auto fields() {
    using S = WatchSubscription;
    return std::tuple{Field<&S::start_epoch>{"start_epoch"},
                      Field<&S::compact>{"compact", since(10)}};
  }
  friend bool operator==(const WatchSubscription&, const WatchSubscription&) = default;
};

enum class MsgType : std::uint8_t { Update = 0, Delete = 1 };

template <>
struct EnumInfo<MsgType> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "MsgType";
  static constexpr const char* kTarget = target::kWatch;
  static constexpr std::array kVariants = {EnumVariant<MsgType>{MsgType::Update, "Update"},
                                           EnumVariant<MsgType>{MsgType::Delete, "Delete"}};
};

// An object of one kind: Kind names its label and its spec and status types.
template <class Kind>
struct MetadataObject {
  static constexpr std::string_view kName = "MetadataObject";
  std::string name;  // the store key (for partitions: topic, '-', number)
  typename Kind::Spec spec;
  typename Kind::Status status;
  static constexpr auto fields() {
    using S = MetadataObject;
    return std::tuple{Field<&S::name>{"name"}, Field<&S::spec>{"spec"},
                      Field<&S::status>{"status"}};
  }
  friend bool operator==(const MetadataObject&, const MetadataObject&) = default;
};

template <class Kind>
struct WatchChange {
  static constexpr std::string_view kName = "WatchChange";
  MsgType header = MsgType::Update;
  MetadataObject<Kind> content;
  static constexpr auto fields() {
    using S = WatchChange;
    return std::tuple{Field<&S::header>{"header"}, Field<&S::content>{"content"}};
  }
  friend bool operator==(const WatchChange&, const WatchChange&) = default;
};

// A non-empty all_objects replaces the whole store of the kind; otherwise the
// changes apply in order. At a negative version nothing is read.
template <class Kind>
struct WatchUpdate {
  static constexpr std::string_view kName = "WatchUpdate";
  using KindType = Kind;
  std::int64_t epoch = 0;
  std::vector<WatchChange<Kind>> changes;
  std::vector<MetadataObject<Kind>> all_objects;
  static constexpr auto fields() {
    using S = WatchUpdate;
    return std::tuple{Field<&S::epoch>{"epoch"}, Field<&S::changes>{"changes"},
                      Field<&S::all_objects>{"all_objects"}};
  }
  friend bool operator==(const WatchUpdate&, const WatchUpdate&) = default;
};

// The update of Kind that a response carries: nothing when the label is not
// Kind's, otherwise buf decoded at the envelope's version (bytes after the
// update are ignored).
template <class Kind>
std::optional<Result<WatchUpdate<Kind>>> downcast(const TypeBuffer& t) {
  using platform::log::Fields;
  if (t.ty != Kind::kLabel) {
    BRISK_DEBUG_F(target::kWatch,
                  (Fields{{"target_ty", std::string(Kind::kLabel)}, {"source_t", t.ty}}),
                  "downcast failed");
    return std::nullopt;
  }
  BRISK_DEBUG_F(target::kWatch, (Fields{{"ty", t.ty}}), "downcasting");
  Reader r(t.buf.inner);
  return decode_from<WatchUpdate<Kind>>(r, t.version);
}

// The older response form (versions 10 and below): the label, then the update
// inline; it is re-encoded at version 11 into the same TypeBuffer the newer
// form gives.
Status decode_classic_watch_response(TypeBuffer& out, Reader& r, ApiVersion ver);

}  // namespace fluvio::codec
