// The two interfaces of every wire type and the entry points over them.
//
// Codec<T> describes how T is written and read: size(v, ver), encode(v, w,
// ver), decode(v, r, ver) (in place: fields the version excludes keep their
// values) and debug(out, v). Primitives, options, lists, maps and durations
// have codecs in primitives.hpp; message structs get theirs from their field
// descriptors (fields.hpp); the special wire forms (records, batches, error
// codes, ...) are written by hand.
//
// ReverseCodec<T> is where test code supplies a direction that the daemon
// does not have (the daemon never encodes an error code, for instance): a
// hand-written Codec forwards that direction to ReverseCodec<T>, which only
// test code defines, so daemon code that used it would not compile.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fluvio/codec/buffer.hpp"
#include "fluvio/codec/debug.hpp"
#include "fluvio/codec/error.hpp"

namespace fluvio::codec {

template <class T, class Enable = void>
struct Codec;

template <class T>
struct ReverseCodec;

template <class T>
concept WireEncoder = requires(const T& v, Writer& w, ApiVersion ver) {
  { Codec<T>::size(v, ver) } -> std::convertible_to<std::size_t>;
  { Codec<T>::encode(v, w, ver) } -> std::same_as<Status>;
};

template <class T>
concept WireDecoder = requires(T& v, Reader& r, ApiVersion ver) {
  { Codec<T>::decode(v, r, ver) } -> std::same_as<Status>;
};

// The exact number of bytes encode() writes at the same version.
template <class T>
std::size_t write_size(const T& v, ApiVersion ver) {
  return Codec<T>::size(v, ver);
}

// Appends v's bytes; on failure the bytes already appended stay (callers
// discard the buffer).
template <class T>
Status encode(const T& v, Writer& w, ApiVersion ver) {
  return Codec<T>::encode(v, w, ver);
}
template <class T>
Status encode(const T& v, std::vector<std::uint8_t>& out, ApiVersion ver) {
  Writer w(out);
  return Codec<T>::encode(v, w, ver);
}

// Fills v in place; fields that the version excludes keep their values.
template <class T>
Status decode(T& v, Reader& r, ApiVersion ver) {
  return Codec<T>::decode(v, r, ver);
}

// decode() run on a default value.
template <class T>
Result<T> decode_from(Reader& r, ApiVersion ver) {
  T v{};
  BRISK_TRY(Codec<T>::decode(v, r, ver));
  return v;
}

template <class T>
void debug_to(DebugOut& out, const T& v) {
  Codec<T>::debug(out, v);
}
// Name { field: value, .. }
template <class T>
std::string debug_string(const T& v) {
  DebugOut out(false);
  Codec<T>::debug(out, v);
  return out.take();
}
// The multi-line form.
template <class T>
std::string debug_pretty(const T& v) {
  DebugOut out(true);
  Codec<T>::debug(out, v);
  return out.take();
}

}  // namespace fluvio::codec
