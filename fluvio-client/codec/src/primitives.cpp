/*
 * Encodes and decodes the basic wire values: bools, length-prefixed strings, byte lists, zigzag
 * varints and durations. Encoders compare the writer's remaining room with what they are about to
 * put, and decoders compare the reader's remaining bytes before they take them, so running short
 * comes back as an error status. The detail helpers hold shared errors and the count checks for
 * lists and maps; a count has to be checked before it is written, because the narrowing cast that
 * follows checks nothing. Fields carry no tags, so they must be read in the order they were
 * written.
 */
#include "fluvio/codec/primitives.hpp"

#include <cstring>

#include "platform/debug.hpp"
#include "platform/utf8.hpp"

namespace fluvio::codec {

namespace detail {
Status short_read(const char* text) { return unexpected_eof(text); }
// Returns the bare error wrapper rather than a Status, so the same call can end a function that
// returns a Status and one that returns a Result, such as decode_varint.
platform::Unexpected<Error> varint_eof() {
  return unexpected_eof("varint decoding no more bytes left");
}
Status bad_bool(bool eof) {
  // The flag separates a missing byte from one that is present but is no bool, so short input and
  // corrupt input give different errors.
  if (eof) return unexpected_eof("not enough buf for bool");
  return invalid_data("not valid bool value");
}
}  // namespace detail

Status Codec<bool>::encode(const bool& v, Writer& w, ApiVersion) {
  if (w.remaining() < 1) return unexpected_eof("not enough capacity for bool");
  w.put_u8(v ? 1 : 0);
  return {};
}

// ---- String ---------------------------------------------------------------

Status Codec<std::string>::encode(const std::string& v, Writer& w, ApiVersion) {
  if (v.size() > kMaxStringLen) {
    return invalid_input(
        fmt::format("string of {} bytes is too long for its 16-bit length field (at most {})",
                    v.size(), kMaxStringLen));
  }
  // Length and text are checked together before either is written, so a string that does not fit
  // leaves the writer where it was. An empty string still takes two bytes.
  if (w.remaining() < 2 + v.size()) return unexpected_eof("not enough capacity for string");
  w.put_be<std::uint16_t>(static_cast<std::uint16_t>(v.size()));
  w.put(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  return {};
}

Status Codec<std::string>::decode(std::string& v, Reader& r, ApiVersion) {
  if (r.remaining() < 2) return unexpected_eof("can't read string length");
  const auto len = static_cast<std::int16_t>(r.get_be<std::uint16_t>());
  // The length is read as signed: 0xFFFF becomes -1 and, like 0, ends the read with v left as the
  // caller passed it.
  if (len <= 0) return {};
  const std::size_t want = static_cast<std::size_t>(len);
  const std::size_t got = std::min(want, r.remaining());
  auto bytes = r.take(got);
  // The bytes at hand are judged before their number is: a string cut inside a multi-byte
  // character reports invalid data, one cut between characters a short read. v changes only after
  // both checks pass.
  if (!is_utf8(bytes.data(), bytes.size())) {
    return invalid_data("stream did not contain valid UTF-8");
  }
  if (got < want) return unexpected_eof("not enough string");
  v.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

void Codec<std::string>::debug(DebugOut& out, const std::string& v) {
  out.write(platform::debug_str(v));
}

bool is_utf8(const std::uint8_t* p, std::size_t n) {
  return platform::utf8_valid({reinterpret_cast<const char*>(p), n});
}

// ---- lists ----------------------------------------------------------------

namespace detail {

// Covers the range of the count and the room for its four bytes; room for the elements is left to
// the caller.
Status check_list_len(std::size_t n, Writer& w) {
  if (n > static_cast<std::size_t>(INT32_MAX)) {
    return invalid_input(fmt::format("list of {} elements is too long for its 32-bit count", n));
  }
  if (w.remaining() < 4) return unexpected_eof("not enough capacity for vec");
  return {};
}

// Zero and negative counts are returned as they came, not as errors, so a caller has to test for
// count <= 0 before using the value as a size.
Result<std::int32_t> read_list_count(Reader& r) {
  std::int32_t count = 0;
  BRISK_TRY(Codec<std::int32_t>::decode(count, r, 0));
  BRISK_TRACE(target::kDecoder, "decoding Vec len:{}", count);
  if (count <= 0) BRISK_TRACE(target::kDecoder, "negative length, skipping");
  return count;
}

Status empty_element_error() {
  return invalid_data("list element of zero bytes: the count cannot be trusted");
}

Status check_map_len(std::size_t n, Writer& w) {
  // The count is an unsigned 16-bit value: 65535 entries pass and 65536 are refused.
  if (n > UINT16_MAX) {
    return invalid_input(fmt::format("map of {} entries is too long for its 16-bit count", n));
  }
  if (w.remaining() < 2) return unexpected_eof("not enough capacity for u16");
  return {};
}

}  // namespace detail

Status Codec<std::vector<std::uint8_t>>::encode(const std::vector<std::uint8_t>& v, Writer& w,
                                                ApiVersion) {
  BRISK_TRY(detail::check_list_len(v.size(), w));
  w.put_be<std::uint32_t>(static_cast<std::uint32_t>(v.size()));
  // The count is already in the writer here, so a failure leaves those four bytes behind.
  if (w.remaining() < v.size()) return unexpected_eof("not enough capacity for i8");
  w.put(v.data(), v.size());
  return {};
}

Status Codec<std::vector<std::uint8_t>>::decode(std::vector<std::uint8_t>& v, Reader& r,
                                                ApiVersion) {
  auto count = detail::read_list_count(r);
  BRISK_TRY(count);
  if (*count <= 0) return {};
  const std::size_t want = static_cast<std::size_t>(*count);
  const std::size_t got = std::min(want, r.remaining());
  auto bytes = r.take(got);
  // Appends to what v already holds, and does so before a shortage is reported: a count of 10 over
  // 4 remaining bytes adds those 4 and then fails.
  v.insert(v.end(), bytes.begin(), bytes.end());
  if (got < want) return unexpected_eof("not enough buf for u8");
  return {};
}

void Codec<std::vector<std::uint8_t>>::debug(DebugOut& out, const std::vector<std::uint8_t>& v) {
  auto b = out.list();
  for (auto e : v) b.entry([&](DebugOut& o) { o.write(fmt::format("{}", unsigned{e})); });
  b.finish();
}

// ---- varint ---------------------------------------------------------------

Status encode_varint(std::int64_t v, Writer& w) {
  // Zigzag moves the sign into the lowest bit, so small negatives stay short: -1 becomes 1. 300
  // becomes 600, which goes out as 0xD8 0x04, low seven bits first, with the top bit set while
  // more bytes follow.
  std::uint64_t z = zigzag(v);
  while (z >= 0x80) {
    // Room is checked byte by byte, so a failure can leave the first part of a number written.
    if (w.remaining() < 1) return unexpected_eof("varint encoding no more bytes left");
    w.put_u8(static_cast<std::uint8_t>((z & 0x7F) | 0x80));
    z >>= 7;
  }
  if (w.remaining() < 1) return unexpected_eof("varint encoding no more bytes left");
  w.put_u8(static_cast<std::uint8_t>(z));
  return {};
}

Result<DecodedVarint> decode_varint(Reader& r) {
  // Asked once per number rather than by the macro for every byte.
  const bool trace = platform::log::enabled();
  const std::size_t before = r.position();
  std::int64_t v = 0;
  const bool whole = detail::read_varint(r, v, [trace](std::uint8_t b) {
    if (trace) BRISK_TRACE(target::kVarint, "var byte: 0x{:X}", b);
  });
  if (!whole) return detail::varint_eof();
  // The size comes from the reader's position, not from the value, so a padded varint counts at
  // the length it really had.
  return DecodedVarint{v, r.position() - before};
}

// ---- duration -------------------------------------------------------------

Status Codec<platform::Duration>::encode(const platform::Duration& v, Writer& w, ApiVersion ver) {
  // One check for both fields, 8 bytes and 4, keeps a half-written duration out of the writer.
  if (w.remaining() < 12) return unexpected_eof("not enough capacity for u64+u32");
  BRISK_TRY(Codec<std::uint64_t>::encode(v.secs, w, ver));
  return Codec<std::uint32_t>::encode(v.nanos, w, ver);
}

Status Codec<platform::Duration>::decode(platform::Duration& v, Reader& r, ApiVersion ver) {
  if (r.remaining() < 12) return unexpected_eof("can't read u64+u32 as parts of Duration");
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  BRISK_TRY(Codec<std::uint64_t>::decode(secs, r, ver));
  BRISK_TRY(Codec<std::uint32_t>::decode(nanos, r, ver));
  std::uint64_t total = 0;
  // Nanoseconds of a billion or more carry into the seconds: 1 s with 2,500,000,000 ns becomes 3 s
  // with 500,000,000 ns. The addition fails only if that carry passes 64 bits.
  if (__builtin_add_overflow(secs, std::uint64_t{nanos / 1'000'000'000u}, &total)) {
    return invalid_data("overflow in Duration::new");
  }
  v = platform::Duration{total, nanos % 1'000'000'000u};
  return {};
}

void Codec<platform::Duration>::debug(DebugOut& out, const platform::Duration& v) {
  // Whole units with a fraction trimmed of trailing zeros: 1.5s, 250ms, 7ns.
  auto form = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string s = fmt::format("{}", whole);
    if (frac != 0) {
      // Padding to the unit's full width keeps the place value: 1 s with 50,000,000 ns pads to
      // 050000000, trims to 05 and prints as 1.05s.
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (v.secs > 0) {
    out.write(form(v.secs, v.nanos, 9, "s"));
  } else if (v.nanos >= 1'000'000) {
    out.write(form(v.nanos / 1'000'000, v.nanos % 1'000'000, 6, "ms"));
  } else if (v.nanos >= 1'000) {
    out.write(form(v.nanos / 1'000, v.nanos % 1'000, 3, "\xC2\xB5s"));
  } else {
    out.write(form(v.nanos, 0, 0, "ns"));
  }
}

}  // namespace fluvio::codec
