// SmartModule invocations that produce and stream-fetch requests can carry.
// The daemon never asks for one (its lists are empty and its optional
// invocations absent), but the encoding is complete so that requests are
// right at every version.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/primitives.hpp"
#include "fluvio/codec/tagged_enum.hpp"

namespace fluvio::codec {

namespace target {
// Trace target shared by the VariantInfo of the module source, the generic context and the
// invocation kind.
inline constexpr const char* kSmartModuleInvocation = "fluvio::codec::smartmodule_invocation";
}

// A module stored on the cluster, by name. Shown as "Predefined" and the name
// without a separator.
struct SmartModuleWasmPredefined {
  // Goes out as a plain String, so a name longer than kMaxStringLen makes the encoding fail.
  std::string name;
  friend bool operator==(const SmartModuleWasmPredefined&,
                         const SmartModuleWasmPredefined&) = default;
};
// Module bytes sent with the request; shown as Adhoc("N bytes").
struct SmartModuleWasmAdhoc {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const SmartModuleWasmAdhoc&, const SmartModuleWasmAdhoc&) = default;
};

// Written by hand instead of through fields() so that the value can have its own display. The wire
// form is just the name: "abc" takes 2 + 3 = 5 bytes.
template <>
struct Codec<SmartModuleWasmPredefined> {
  static std::size_t size(const SmartModuleWasmPredefined& v, ApiVersion ver) {
    return write_size(v.name, ver);
  }
  static Status encode(const SmartModuleWasmPredefined& v, Writer& w, ApiVersion ver) {
    // The codec:: prefix is needed: inside this struct a bare encode would find the static member
    // and hide the namespace function. The same holds for decode, while write_size has no member
    // of that name.
    return codec::encode(v.name, w, ver);
  }
  static Status decode(SmartModuleWasmPredefined& v, Reader& r, ApiVersion ver) {
    return codec::decode(v.name, r, ver);
  }
  static void debug(DebugOut& out, const SmartModuleWasmPredefined& v) {
    out.write("Predefined").write(v.name);
  }
};

template <>
struct Codec<SmartModuleWasmAdhoc> {
  static std::size_t size(const SmartModuleWasmAdhoc& v, ApiVersion ver) {
    // The byte-list codec applies: a 4-byte count, then the raw bytes in one go.
    return write_size(v.bytes, ver);
  }
  static Status encode(const SmartModuleWasmAdhoc& v, Writer& w, ApiVersion ver) {
    return codec::encode(v.bytes, w, ver);
  }
  static Status decode(SmartModuleWasmAdhoc& v, Reader& r, ApiVersion ver) {
    return codec::decode(v.bytes, r, ver);
  }
  static void debug(DebugOut& out, const SmartModuleWasmAdhoc& v) {
    // Only the length is shown, so a large module does not fill the log.
    out.tuple("Adhoc")
        .entry([&](DebugOut& o) { debug_to(o, std::to_string(v.bytes.size()) + " bytes"); })
        .finish();
  }
};

using SmartModuleWasmSource = std::variant<SmartModuleWasmPredefined, SmartModuleWasmAdhoc>;

// Describes the variant to the tagged encoding: a one-byte tag, then the payload of the chosen
// alternative. A predefined module "abc" takes 1 + 5 = 6 bytes.
template <>
struct VariantInfo<SmartModuleWasmSource> {
  using Tag = std::int8_t;
  static constexpr std::string_view kName = "SmartModuleWasmSource";
  static constexpr const char* kTarget = target::kSmartModuleInvocation;
  // Tags pair with the variant's alternatives by position, so 0 is Predefined and 1 is Adhoc.
  // Changing the order of the alternatives without changing this list would change the meaning of
  // bytes already in use.
  static constexpr std::array<Tag, 2> kTags = {0, 1};
};

// Payloads shared by the invocation kinds and the generic context.
namespace invocation_kind {

// Defines a payload without fields, for which the variant's tag says everything. Each is a type of
// its own so that std::variant can tell them apart, and two values of the same type are always
// equal.
#define FLUVIO_UNIT_VARIANT(Type, Label)                        \
  struct Type {                                                 \
    static constexpr std::string_view kName = Label;            \
    static constexpr auto fields() { return std::tuple{}; }     \
    friend bool operator==(const Type&, const Type&) = default; \
  };

// None is an alternative of GenericContext; the other four are alternatives of
// SmartModuleInvocationKind.
FLUVIO_UNIT_VARIANT(Filter, "Filter")
FLUVIO_UNIT_VARIANT(Map, "Map")
FLUVIO_UNIT_VARIANT(ArrayMap, "ArrayMap")
FLUVIO_UNIT_VARIANT(FilterMap, "FilterMap")
FLUVIO_UNIT_VARIANT(None, "None")
#undef FLUVIO_UNIT_VARIANT

struct Aggregate {
  static constexpr std::string_view kName = "Aggregate";
  // A byte list with its own 4-byte count: ten bytes of accumulator take 14, and an empty one
  // takes 4.
  std::vector<std::uint8_t> accumulator;
  static constexpr auto fields() {
    return std::tuple{Field<&Aggregate::accumulator>{"accumulator"}};
  }
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

struct Join {
  static constexpr std::string_view kName = "Join";
  static constexpr bool kTuple = true;
  std::string topic;
  static constexpr auto fields() { return std::tuple{Field<&Join::topic>{"topic"}}; }
  friend bool operator==(const Join&, const Join&) = default;
};

struct JoinStream {
  static constexpr std::string_view kName = "JoinStream";
  std::string topic;
  std::string derivedstream;
  static constexpr auto fields() {
    // Two Strings back to back, each with its own length: "a" and "b" take 3 + 3 = 6 bytes.
    return std::tuple{Field<&JoinStream::topic>{"topic"},
                      Field<&JoinStream::derivedstream>{"derivedstream"}};
  }
  friend bool operator==(const JoinStream&, const JoinStream&) = default;
};

}  // namespace invocation_kind

using GenericContext = std::variant<invocation_kind::None, invocation_kind::Aggregate,
                                    invocation_kind::Join, invocation_kind::JoinStream>;

template <>
struct VariantInfo<GenericContext> {
  using Tag = std::int8_t;
  static constexpr std::string_view kName = "GenericContext";
  static constexpr const char* kTarget = target::kSmartModuleInvocation;
  // These tags are separate from those of SmartModuleInvocationKind, though the payload types are
  // shared: Aggregate is 1 here and 3 there, Join 2 and 5, JoinStream 3 and 6.
  static constexpr std::array<Tag, 4> kTags = {0, 1, 2, 3};
};

namespace invocation_kind {
// Defined apart from the other payloads because it holds a GenericContext by value, and that
// variant needs None, Aggregate, Join and JoinStream to be complete first.
struct Generic {
  static constexpr std::string_view kName = "Generic";
  static constexpr bool kTuple = true;
  GenericContext context;
  // The context brings its own tag, so a Generic kind carries two in a row: with None inside it is
  // the bytes 7 and 0.
  static constexpr auto fields() { return std::tuple{Field<&Generic::context>{"context"}}; }
  friend bool operator==(const Generic&, const Generic&) = default;
};
}  // namespace invocation_kind

using SmartModuleInvocationKind =
    std::variant<invocation_kind::Filter, invocation_kind::Map, invocation_kind::ArrayMap,
                 invocation_kind::Aggregate, invocation_kind::FilterMap, invocation_kind::Join,
                 invocation_kind::JoinStream, invocation_kind::Generic>;

template <>
struct VariantInfo<SmartModuleInvocationKind> {
  using Tag = std::int8_t;
  static constexpr std::string_view kName = "SmartModuleInvocationKind";
  static constexpr const char* kTarget = target::kSmartModuleInvocation;
  // Paired by position, as for the module source: Filter is 0 and Generic 7. An added kind belongs
  // at the end of both the variant and this list, which leaves the existing tags as they are.
  static constexpr std::array<Tag, 8> kTags = {0, 1, 2, 3, 4, 5, 6, 7};
};

struct Lookback {
  static constexpr std::string_view kName = "Lookback";
  std::uint64_t last = 0;
  std::optional<platform::Duration> age;
  static constexpr auto fields() {
    // At version 20 a Lookback is the 8 bytes of last alone. From 21 a presence byte follows,
    // giving 9 bytes without an age and 8 + 1 + 12 = 21 with one.
    return std::tuple{Field<&Lookback::last>{"last"}, Field<&Lookback::age>{"age", since(21)}};
  }
  friend bool operator==(const Lookback&, const Lookback&) = default;
};

struct SmartModuleExtraParams {
  static constexpr std::string_view kName = "SmartModuleExtraParams";
  // The map's ordering makes the encoding repeatable: equal parameters give equal bytes in
  // whatever order they were inserted. One entry "k" to "v" takes 2 + 3 + 3 = 8 bytes.
  std::map<std::string, std::string> inner;
  std::optional<Lookback> lookback;
  static constexpr auto fields() {
    using S = SmartModuleExtraParams;
    // Empty parameters take 2 bytes up to version 19, the map's count, and 3 from version 20, when
    // the presence byte of lookback joins them. The gate of Lookback's age applies on top of this
    // one.
    return std::tuple{Field<&S::inner>{"inner"}, Field<&S::lookback>{"lookback", since(20)}};
  }
  friend bool operator==(const SmartModuleExtraParams&, const SmartModuleExtraParams&) = default;
};

// A default-constructed invocation is a Filter run by a predefined module with an empty name,
// since a std::variant starts at its first alternative.
struct SmartModuleInvocation {
  static constexpr std::string_view kName = "SmartModuleInvocation";
  SmartModuleWasmSource wasm;
  SmartModuleInvocationKind kind;
  SmartModuleExtraParams params;
  static constexpr auto fields() {
    using S = SmartModuleInvocation;
    // The same version reaches the nested parts, so the size depends on it. A Filter with
    // predefined module "abc" and empty parameters takes 6 + 1 + 2 = 9 bytes at version 8 and 6 +
    // 1 + 3 = 10 at version 23.
    return std::tuple{Field<&S::wasm>{"wasm"}, Field<&S::kind>{"kind"},
                      Field<&S::params>{"params"}};
  }
  friend bool operator==(const SmartModuleInvocation&, const SmartModuleInvocation&) = default;
};

// Names a stream in place of a module and a kind, and shares the parameters and their version
// gates with SmartModuleInvocation.
struct DerivedStreamInvocation {
  static constexpr std::string_view kName = "DerivedStreamInvocation";
  std::string stream;
  SmartModuleExtraParams params;
  static constexpr auto fields() {
    using S = DerivedStreamInvocation;
    // Stream "s" with empty parameters takes 3 + 3 = 6 bytes at version 20 or later, and 5 before.
    return std::tuple{Field<&S::stream>{"stream"}, Field<&S::params>{"params"}};
  }
  friend bool operator==(const DerivedStreamInvocation&, const DerivedStreamInvocation&) = default;
};

// Encodes one invocation alone, without the 4-byte count that precedes the list in a request.
inline Status encode_smartmodule_invocation(const SmartModuleInvocation& v, Writer& w,
                                            ApiVersion ver) {
  return codec::encode(v, w, ver);
}
inline Status encode_smartmodule_extra_params(const SmartModuleExtraParams& v, Writer& w,
                                              ApiVersion ver) {
  return codec::encode(v, w, ver);
}
// Pass the version that the encoder will be given; with another one the size can differ from the
// bytes written.
inline std::size_t smartmodule_invocation_write_size(const SmartModuleInvocation& v,
                                                     ApiVersion ver) {
  return write_size(v, ver);
}

}  // namespace fluvio::codec
