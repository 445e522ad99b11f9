// Tagged enumerations: the tag in its integer width, then the variant's
// payload fields. Decoding reads the tag with the rules of its integer type,
// logs TRACE "decoded type: {}" under the enumeration's module, and fails a
// tag without a variant with InvalidData "Unknown <Name> type <tag>".
//
// Enumerations without payloads are enum classes whose values are their tags:
//
//   enum class RequestKind : std::uint8_t { Produce = 0 };
//   template <> struct EnumInfo<RequestKind> {
//     using Tag = std::uint8_t;
//     static constexpr std::string_view kName = "RequestKind";
//     static constexpr const char* kTarget = target::kRequest;
//     static constexpr std::array kVariants = {EnumVariant{RequestKind::Produce, "Produce"}};
//   };
//
// Enumerations with payloads are std::variants of described structs (one per
// variant, named after it; a unit variant has an empty field list; a single
// unnamed payload is a struct with kTuple = true), with their tags:
//
//   using ReplicaSpec = std::variant<Assigned, Computed, Mirror>;
//   template <> struct VariantInfo<ReplicaSpec> {
//     using Tag = std::uint8_t;
//     static constexpr std::string_view kName = "ReplicaSpec";
//     static constexpr const char* kTarget = "fluvio::codec::topic";
//     static constexpr std::array<Tag, 3> kTags = {0, 1, 2};
//   };
//
// The debug form is the variant's name, with its payload in parentheses or
// its named fields in braces.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/primitives.hpp"

namespace fluvio::codec {

template <class E>
struct EnumVariant {
  E value;
  std::string_view name;
};

template <class E>
struct EnumInfo;

template <class T>
concept UnitEnum = std::is_enum_v<T> && requires {
  EnumInfo<T>::kVariants;
};

namespace detail {
// A tag as a number (fmt would print an 8-bit tag as a character).
template <class Tag>
auto shown_tag(Tag tag) {
  using Shown = std::conditional_t<(sizeof(Tag) == 1),
                                   std::conditional_t<std::is_signed_v<Tag>, int, unsigned>, Tag>;
  return static_cast<Shown>(tag);
}
template <class Tag>
Status unknown_tag(std::string_view name, Tag tag) {
  return invalid_data(fmt::format("Unknown {} type {}", name, shown_tag(tag)));
}
}  // namespace detail

template <UnitEnum E>
struct Codec<E> {
  using Info = EnumInfo<E>;
  using Tag = typename Info::Tag;

  static std::size_t size(const E&, ApiVersion) { return sizeof(Tag); }
  static Status encode(const E& v, Writer& w, ApiVersion ver) {
    return Codec<Tag>::encode(static_cast<Tag>(v), w, ver);
  }
  static Status decode(E& v, Reader& r, ApiVersion ver) {
    Tag tag{};
    BRISK_TRY(Codec<Tag>::decode(tag, r, ver));
    BRISK_TRACE(Info::kTarget, "decoded type: {}", detail::shown_tag(tag));
    for (const auto& variant : Info::kVariants) {
      if (static_cast<Tag>(variant.value) == tag) {
        v = variant.value;
        return {};
      }
    }
    return detail::unknown_tag(Info::kName, tag);
  }
  static std::string_view name(E v) {
    for (const auto& variant : Info::kVariants) {
      if (variant.value == v) return variant.name;
    }
    return "?";
  }
  static void debug(DebugOut& out, const E& v) { out.write(name(v)); }
};

// The variant name of a unit enumeration value, which is also its text form.
template <UnitEnum E>
std::string_view enum_name(E v) {
  return Codec<E>::name(v);
}

template <class V>
struct VariantInfo;

template <class... Alts>
requires requires { VariantInfo<std::variant<Alts...>>::kTags; }
struct Codec<std::variant<Alts...>> {
  using V = std::variant<Alts...>;
  using Info = VariantInfo<V>;
  using Tag = typename Info::Tag;
  static_assert(Info::kTags.size() == sizeof...(Alts));

  static std::size_t size(const V& v, ApiVersion ver) {
    return sizeof(Tag) + std::visit([&](const auto& a) { return write_size(a, ver); }, v);
  }
  static Status encode(const V& v, Writer& w, ApiVersion ver) {
    BRISK_TRY(Codec<Tag>::encode(Info::kTags[v.index()], w, ver));
    return std::visit([&](const auto& a) { return codec::encode(a, w, ver); }, v);
  }
  static Status decode(V& v, Reader& r, ApiVersion ver) {
    Tag tag{};
    BRISK_TRY(Codec<Tag>::decode(tag, r, ver));
    BRISK_TRACE(Info::kTarget, "decoded type: {}", detail::shown_tag(tag));
    return decode_alt<0>(v, tag, r, ver);
  }
  static void debug(DebugOut& out, const V& v) {
    std::visit([&](const auto& a) { debug_to(out, a); }, v);
  }

 private:
  template <std::size_t I>
  static Status decode_alt(V& v, Tag tag, Reader& r, ApiVersion ver) {
    if constexpr (I == sizeof...(Alts)) {
      return detail::unknown_tag(Info::kName, tag);
    } else {
      if (Info::kTags[I] != tag) return decode_alt<I + 1>(v, tag, r, ver);
      std::variant_alternative_t<I, V> alt{};
      BRISK_TRY(codec::decode(alt, r, ver));
      v = std::move(alt);
      return {};
    }
  }
};

}  // namespace fluvio::codec
