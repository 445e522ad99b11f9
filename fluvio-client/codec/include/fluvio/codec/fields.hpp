// Declarative message structs: a struct lists its fields once, each with its
// wire policy and version gate, and one generic fold derives write size,
// encode, decode and the debug form from that list, so that sizes and bytes
// agree by construction.
//
//   struct ApiVersionsRequest {
//     static constexpr std::string_view kName = "ApiVersionsRequest";
//     std::string client_version, client_os, client_arch;
//     static constexpr auto fields() {
//       using S = ApiVersionsRequest;
//       return std::tuple{Field<&S::client_version>{"client_version", since(1)},
//                         Field<&S::client_os>{"client_os", since(1)},
//                         Field<&S::client_arch>{"client_arch", since(1)}};
//     }
//     friend bool operator==(const S&, const S&) = default;
//   };
//
// A field takes part at version v exactly when gate.min <= v <= gate.max
// (min 0 and no max unless stated), so every struct whose fields all start
// at 0 writes and reads nothing at a negative version. A field that must be
// written at every version, negative ones included, uses kUngated.
//
// The second template argument of Field names a policy codec for fields with
// an unusual wire form (a 16-bit isolation, a duration as milliseconds, ...):
// a struct with the static size/encode/decode/debug of Codec<V>. A policy may
// also have `static Status validate(const V&)`, which encode runs before the
// gate test, so that its check applies at every version.
//
// A hidden field is encoded and decoded but left out of the debug form.
// A struct that declares `static constexpr bool kTuple = true` shows as a
// tuple, Name(value), as single-payload enumeration variants do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "fluvio/codec/codec.hpp"

namespace fluvio::codec {

struct Gate {
  ApiVersion min = 0;
  ApiVersion max = INT16_MAX;
  constexpr bool contains(ApiVersion v) const { return min <= v && v <= max; }
};
inline constexpr Gate kUngated{INT16_MIN, INT16_MAX};
constexpr Gate since(ApiVersion min) { return Gate{min, INT16_MAX}; }
constexpr Gate between(ApiVersion min, ApiVersion max) { return Gate{min, max}; }

inline constexpr bool kHidden = true;

template <auto Member, class Policy = void>
struct Field {
  std::string_view name;
  Gate gate{};
  bool hidden = false;
};

namespace detail {

template <class>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using owner = C;
  using value = V;
};

template <class F>
struct FieldTraits;
template <auto M, class P>
struct FieldTraits<Field<M, P>> {
  using value = typename MemberOf<decltype(M)>::value;
  using coder = std::conditional_t<std::is_void_v<P>, Codec<value>, P>;
  static constexpr auto member = M;
};

template <class C, class V>
concept HasValidate = requires(const V& v) {
  { C::validate(v) } -> std::same_as<Status>;
};

}  // namespace detail

template <class T>
concept Described = requires {
  T::fields();
  { T::kName } -> std::convertible_to<std::string_view>;
};

template <Described T>
struct Codec<T> {
  static constexpr auto kFields = T::fields();

  static std::size_t size(const T& v, ApiVersion ver) {
    std::size_t n = 0;
    std::apply([&](const auto&... f) { ((n += field_size(f, v, ver)), ...); }, kFields);
    return n;
  }

  static Status encode(const T& v, Writer& w, ApiVersion ver) {
    Status st;
    std::apply([&](const auto&... f) { (void)(encode_field(f, v, w, ver, st) && ...); }, kFields);
    return st;
  }

  static Status decode(T& v, Reader& r, ApiVersion ver) {
    Status st;
    std::apply([&](const auto&... f) { (void)(decode_field(f, v, r, ver, st) && ...); }, kFields);
    return st;
  }

  static void debug(DebugOut& out, const T& v) {
    constexpr bool tuple = requires { requires T::kTuple; };
    auto b = tuple ? out.tuple(T::kName) : out.record(T::kName);
    std::apply([&](const auto&... f) { (debug_field(b, f, v, tuple), ...); }, kFields);
    b.finish();
  }

 private:
  template <class F>
  static std::size_t field_size(const F& f, const T& v, ApiVersion ver) {
    using Tr = detail::FieldTraits<F>;
    return f.gate.contains(ver) ? Tr::coder::size(v.*Tr::member, ver) : 0;
  }
  template <class F>
  static bool encode_field(const F& f, const T& v, Writer& w, ApiVersion ver, Status& st) {
    using Tr = detail::FieldTraits<F>;
    if constexpr (detail::HasValidate<typename Tr::coder, typename Tr::value>) {
      st = Tr::coder::validate(v.*Tr::member);
      if (!st) return false;
    }
    if (!f.gate.contains(ver)) return true;
    st = Tr::coder::encode(v.*Tr::member, w, ver);
    return bool(st);
  }
  template <class F>
  static bool decode_field(const F& f, T& v, Reader& r, ApiVersion ver, Status& st) {
    using Tr = detail::FieldTraits<F>;
    if (!f.gate.contains(ver)) return true;
    st = Tr::coder::decode(v.*Tr::member, r, ver);
    return bool(st);
  }
  template <class F>
  static void debug_field(DebugOut::Builder& b, const F& f, const T& v, bool tuple) {
    using Tr = detail::FieldTraits<F>;
    if (f.hidden) return;
    auto write = [&](DebugOut& o) { Tr::coder::debug(o, v.*Tr::member); };
    if (tuple) {
      b.entry(write);
    } else {
      b.field(f.name, write);
    }
  }
};

}  // namespace fluvio::codec
