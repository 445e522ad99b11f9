// Codecs of the primitive wire forms: big-endian integers, one-byte
// booleans, Strings with a 16-bit length, options with a presence byte,
// lists with a 32-bit count, sorted maps with a 16-bit count, zigzag
// varints and durations. Primitives ignore the version they are given.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fluvio/codec/codec.hpp"
#include "fluvio/codec/trace.hpp"
#include "platform/backoff.hpp"

namespace fluvio::codec {

// ---- integers and bool ----------------------------------------------------

namespace detail {

template <class T>
struct IntTexts;
// Encoder capacity text, decoder shortness text, and whether the encoder or
// decoder emits its trace event.
#define FLUVIO_INT_TEXTS(T, cap, short_, enc_trace, dec_trace) \
  template <>                                                  \
  struct IntTexts<T> {                                         \
    static constexpr const char* kCapacity = cap;              \
    static constexpr const char* kShort = short_;              \
    static constexpr const char* kEncodeTrace = enc_trace;     \
    static constexpr const char* kDecodeTrace = dec_trace;     \
  };
FLUVIO_INT_TEXTS(std::int8_t, "not enough capacity for i8", "not enough buf for i8", nullptr,
                 nullptr)
FLUVIO_INT_TEXTS(std::uint8_t, "not enough capacity for i8", "not enough buf for u8", nullptr,
                 nullptr)
FLUVIO_INT_TEXTS(std::int16_t, "not enough capacity for i16", "can't read i16",
                 "encoding i16: {:#x}", nullptr)
FLUVIO_INT_TEXTS(std::uint16_t, "not enough capacity for u16", "can't read u16",
                 "encoding u16: {:#x}", nullptr)
FLUVIO_INT_TEXTS(std::int32_t, "not enough capacity for i32", "can't read i32",
                 "encoding i32: {:#x}", "i32: {:#x} => {}")
FLUVIO_INT_TEXTS(std::uint32_t, "not enough capacity for u32", "can't read u32", nullptr,
                 "u32: {:#x} => {}")
FLUVIO_INT_TEXTS(std::int64_t, "not enough capacity for i64", "can't read i64", nullptr,
                 "i64: {:#x} => {}")
FLUVIO_INT_TEXTS(std::uint64_t, "not enough capacity for u64", "can't read u64", nullptr,
                 "u64: {:#x} => {}")
#undef FLUVIO_INT_TEXTS

template <class T>
concept WireInt = requires {
  IntTexts<T>::kShort;
};

}  // namespace detail

namespace detail {
// The error paths of the inline decoders, out of line and cold: the record
// decoder reads several values a record, and built in place their texts
// made its loop too large for the compiler to inline what it calls.
[[gnu::cold]] Status short_read(const char* text);
[[gnu::cold]] Status bad_bool(bool eof);
}  // namespace detail

template <detail::WireInt T>
struct Codec<T> {
  using U = std::make_unsigned_t<T>;
  using Texts = detail::IntTexts<T>;

  static std::size_t size(const T&, ApiVersion) { return sizeof(T); }
  static Status encode(const T& v, Writer& w, ApiVersion) {
    if (w.remaining() < sizeof(T)) return unexpected_eof(Texts::kCapacity);
    w.put_be<U>(static_cast<U>(v));
    if constexpr (Texts::kEncodeTrace != nullptr) {
      BRISK_TRACE(target::kEncoder, Texts::kEncodeTrace, static_cast<U>(v));
    }
    return {};
  }
  static Status decode(T& v, Reader& r, ApiVersion) {
    if (r.remaining() < sizeof(T)) [[unlikely]]
      return detail::short_read(Texts::kShort);
    v = static_cast<T>(r.get_be<U>());
    if constexpr (Texts::kDecodeTrace != nullptr) {
      BRISK_TRACE(target::kDecoder, Texts::kDecodeTrace, static_cast<U>(v), v);
    }
    return {};
  }
  static void debug(DebugOut& out, const T& v) {
    // int8 and uint8 are character types to fmt: print them as numbers.
    out.write(fmt::format(
        "{}",
        static_cast<std::conditional_t<
            (sizeof(T) == 1), std::conditional_t<std::is_signed_v<T>, int, unsigned>, T>>(v)));
  }
};

template <>
struct Codec<bool> {
  static std::size_t size(const bool&, ApiVersion) { return 1; }
  static Status encode(const bool& v, Writer& w, ApiVersion);
  // Inline: the record decoder reads one per record.
  static Status decode(bool& v, Reader& r, ApiVersion) {
    if (r.remaining() < 1) [[unlikely]]
      return detail::bad_bool(true);
    const std::uint8_t b = r.get_u8();
    if (b > 1) [[unlikely]]
      return detail::bad_bool(false);
    v = b == 1;
    return {};
  }
  static void debug(DebugOut& out, const bool& v) { out.write(v ? "true" : "false"); }
};

// The helpers other modules name: append a signed 64-bit integer or a bool,
// read a signed 32-bit integer from the front of a buffer.
inline Status encode_i64(std::int64_t v, Writer& w) { return Codec<std::int64_t>::encode(v, w, 0); }
inline Status encode_bool(bool v, Writer& w) { return Codec<bool>::encode(v, w, 0); }
inline Result<std::int32_t> decode_i32(Reader& r) { return decode_from<std::int32_t>(r, 0); }

// ---- String ---------------------------------------------------------------

// The 16-bit length field holds at most this many bytes (it is read back as
// signed); longer texts are refused rather than written with a wrapped length.
inline constexpr std::size_t kMaxStringLen = 32767;

template <>
struct Codec<std::string> {
  static std::size_t size(const std::string& v, ApiVersion) { return 2 + v.size(); }
  static Status encode(const std::string& v, Writer& w, ApiVersion);
  static Status decode(std::string& v, Reader& r, ApiVersion);
  static void debug(DebugOut& out, const std::string& v);
};

// True when the bytes are valid UTF-8.
bool is_utf8(const std::uint8_t* p, std::size_t n);

// ---- Option ---------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static std::size_t size(const std::optional<T>& v, ApiVersion ver) {
    return 1 + (v ? Codec<T>::size(*v, ver) : 0);
  }
  static Status encode(const std::optional<T>& v, Writer& w, ApiVersion ver) {
    BRISK_TRY(Codec<bool>::encode(v.has_value(), w, ver));
    if (v) return Codec<T>::encode(*v, w, ver);
    return {};
  }
  static Status decode(std::optional<T>& v, Reader& r, ApiVersion ver) {
    bool present = false;
    BRISK_TRY(Codec<bool>::decode(present, r, ver));
    if (!present) {
      v.reset();
      return {};
    }
    T inner{};
    BRISK_TRY(Codec<T>::decode(inner, r, ver));
    v = std::move(inner);
    return {};
  }
  static void debug(DebugOut& out, const std::optional<T>& v) {
    if (!v) {
      out.write("None");
      return;
    }
    out.tuple("Some").entry([&](DebugOut& o) { Codec<T>::debug(o, *v); }).finish();
  }
};

// ---- list -----------------------------------------------------------------

namespace detail {
Status check_list_len(std::size_t n, Writer& w);
// Reads the count and logs it; false when the list is empty (count <= 0).
Result<std::int32_t> read_list_count(Reader& r);
Status empty_element_error();
}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  static std::size_t size(const std::vector<T>& v, ApiVersion ver) {
    std::size_t n = 4;
    for (const auto& e : v) n += Codec<T>::size(e, ver);
    return n;
  }
  static Status encode(const std::vector<T>& v, Writer& w, ApiVersion ver) {
    BRISK_TRY(detail::check_list_len(v.size(), w));
    w.put_be<std::uint32_t>(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v) BRISK_TRY(Codec<T>::encode(e, w, ver));
    return {};
  }
  // The count is never used to reserve memory: the list grows as elements
  // arrive, so a large count with few bytes fails at the first short element.
  // An element that consumes no bytes would let a 4-byte count make billions
  // of elements, so it ends the list with InvalidData.
  static Status decode(std::vector<T>& v, Reader& r, ApiVersion ver) {
    auto count = detail::read_list_count(r);
    BRISK_TRY(count);
    for (std::int32_t i = 0; i < *count; ++i) {
      const std::size_t before = r.position();
      T e{};
      BRISK_TRY(Codec<T>::decode(e, r, ver));
      if (r.position() == before) return detail::empty_element_error();
      v.push_back(std::move(e));
    }
    return {};
  }
  static void debug(DebugOut& out, const std::vector<T>& v) {
    auto b = out.list();
    for (const auto& e : v) b.entry([&](DebugOut& o) { Codec<T>::debug(o, e); });
    b.finish();
  }
};

// A byte list has the wire form of a list of uint8, read and written in one go.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static std::size_t size(const std::vector<std::uint8_t>& v, ApiVersion) { return 4 + v.size(); }
  static Status encode(const std::vector<std::uint8_t>& v, Writer& w, ApiVersion);
  static Status decode(std::vector<std::uint8_t>& v, Reader& r, ApiVersion);
  static void debug(DebugOut& out, const std::vector<std::uint8_t>& v);
};

// ---- sorted map -----------------------------------------------------------

namespace detail {
Status check_map_len(std::size_t n, Writer& w);
}

// uint16 entry count, then key and value per entry in ascending key order
// (std::map's order; Strings compare byte by byte). On decode a repeated key
// keeps the value read last.
template <class K, class V>
struct Codec<std::map<K, V>> {
  static std::size_t size(const std::map<K, V>& m, ApiVersion ver) {
    std::size_t n = 2;
    for (const auto& [k, v] : m) n += Codec<K>::size(k, ver) + Codec<V>::size(v, ver);
    return n;
  }
  static Status encode(const std::map<K, V>& m, Writer& w, ApiVersion ver) {
    BRISK_TRY(detail::check_map_len(m.size(), w));
    BRISK_TRY(Codec<std::uint16_t>::encode(static_cast<std::uint16_t>(m.size()), w, ver));
    for (const auto& [k, v] : m) {
      BRISK_TRY(Codec<K>::encode(k, w, ver));
      BRISK_TRY(Codec<V>::encode(v, w, ver));
    }
    return {};
  }
  static Status decode(std::map<K, V>& m, Reader& r, ApiVersion ver) {
    std::uint16_t count = 0;
    BRISK_TRY(Codec<std::uint16_t>::decode(count, r, ver));
    for (std::uint16_t i = 0; i < count; ++i) {
      K k{};
      V v{};
      BRISK_TRY(Codec<K>::decode(k, r, ver));
      BRISK_TRY(Codec<V>::decode(v, r, ver));
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return {};
  }
  static void debug(DebugOut& out, const std::map<K, V>& m) {
    auto b = out.map();
    for (const auto& entry : m) {
      b.key_value([&](DebugOut& o) { Codec<K>::debug(o, entry.first); },
                  [&](DebugOut& o) { Codec<V>::debug(o, entry.second); });
    }
    b.finish();
  }
};

// ---- varint ---------------------------------------------------------------

// Zigzag: small magnitudes of either sign become small unsigned values.
inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Zigzag LEB128 of a signed 64-bit value: 1 to 10 bytes, one per started
// group of 7 bits. Inline: sizing a batch asks it for every record's fields.
inline std::size_t varint_size(std::int64_t v) {
  return 1 + static_cast<std::size_t>(63 - __builtin_clzll(zigzag(v) | 1)) / 7;
}

Status encode_varint(std::int64_t v, Writer& w);

struct DecodedVarint {
  std::int64_t value;
  std::size_t len;  // bytes consumed
};
// No limit on the number of bytes read: a varint longer than ten bytes is
// read to its end, and the bits its bytes would place past bit 63 are dropped.
// Logs TRACE "var byte: 0x{:X}" for every byte while a sink is installed.
Result<DecodedVarint> decode_varint(Reader& r);

namespace detail {
// The varint loop itself, calling on_byte(b) for every byte read. False when
// the input ends inside the varint; the reader is then at its end.
template <class OnByte>
inline bool read_varint(Reader& r, std::int64_t& out, OnByte on_byte) {
  const std::uint8_t* p = r.cursor();
  const std::size_t n = r.remaining();
  std::uint64_t z = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    on_byte(b);
    // The tenth byte reaches bit 63 with its lowest bit only; later bytes
    // are consumed but add nothing (a shift of 64 or more is not defined).
    if (i < 10) z |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      r.advance(i + 1);
      out = static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
      return true;
    }
  }
  r.advance(n);
  return false;
}

// Out of line and cold, as the other decoders' error paths.
[[gnu::cold]] platform::Unexpected<Error> varint_eof();
}  // namespace detail

// decode_varint without its trace events, inline: for decoders that have
// found no sink installed and read many varints.
inline bool decode_varint_untraced(Reader& r, std::int64_t& out) {
  return detail::read_varint(r, out, [](std::uint8_t) {});
}

// ---- duration -------------------------------------------------------------

// uint64 whole seconds, then uint32 nanoseconds; on decode nanoseconds of a
// second or more carry into the seconds.
template <>
struct Codec<platform::Duration> {
  static std::size_t size(const platform::Duration&, ApiVersion) { return 12; }
  static Status encode(const platform::Duration& v, Writer& w, ApiVersion);
  static Status decode(platform::Duration& v, Reader& r, ApiVersion);
  // 1.5s, 250ms, 0ns
  static void debug(DebugOut& out, const platform::Duration& v);
};

}  // namespace fluvio::codec
