// The reference of the decode bench: the least a decoder of an uncompressed
// fetched record set can do and still hand out the same records (keys and
// values sharing the frame, every length checked against the bytes left,
// each record made from its fields at once, a compressed batch refused),
// written inline in one function, with no error texts, no trace events, no
// compression dispatch and no decoded batch length. Our decoder is measured
// against it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fluvio/codec/batch.hpp"
#include "fluvio/codec/record.hpp"

namespace bench_decode {

namespace detail {
inline bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::int64_t& out) {
  std::uint64_t z = 0;
  for (unsigned shift = 0; p < end && shift < 70; shift += 7) {
    const std::uint8_t b = *p++;
    z |= std::uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      out = static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
      return true;
    }
  }
  return false;
}

// A key or value: where its bytes start and how many there are.
struct Span {
  const std::uint8_t* at = nullptr;
  std::size_t size = 0;
};

inline bool slice(const std::uint8_t*& p, const std::uint8_t* end, Span& out) {
  std::int64_t len = 0;
  if (!varint(p, end, len) || len < 0 || std::uint64_t(len) > std::uint64_t(end - p)) return false;
  out = {p, std::size_t(len)};
  p += len;
  return true;
}

// A record's fields, made into the Record where emplace_back puts it (no
// Record in between to move from).
struct Fields {
  const fluvio::codec::Bytes& frame;
  std::int8_t attributes = 0;
  bool has_key = false;
  std::int64_t timestamp_delta = 0, offset_delta = 0, headers = 0;
  Span key, value;

  operator fluvio::codec::Record() const {  // NOLINT(google-explicit-constructor)
    using fluvio::codec::RecordBytes;
    return fluvio::codec::Record{
        attributes,
        timestamp_delta,
        offset_delta,
        has_key ? std::optional<RecordBytes>(std::in_place, frame.slice_ref(key.at, key.size))
                : std::nullopt,
        RecordBytes(frame.slice_ref(value.at, value.size)),
        headers};
  }
};
}  // namespace detail

// The records of every batch of the record set at the front of `frame`,
// appended to `records`; false on a malformed frame.
inline bool decode_frame(const fluvio::codec::Bytes& frame,
                         std::vector<fluvio::codec::Record>& records) {
  using fluvio::codec::load_be;
  const std::uint8_t* p = frame.data();
  const std::uint8_t* const frame_end = p + frame.size();
  if (frame_end - p < 4) return false;
  const auto set_len = static_cast<std::int32_t>(load_be<std::uint32_t>(p));
  p += 4;
  if (set_len < 0 || set_len > frame_end - p) return false;
  const std::uint8_t* const set_end = p + set_len;
  while (p < set_end) {
    // base offset 8, batch length 4, then the 45 header bytes, the last 4
    // of them the record count.
    if (set_end - p < 61) return false;
    const auto batch_len = static_cast<std::int32_t>(load_be<std::uint32_t>(p + 8));
    const std::uint8_t* const end = p + 12 + batch_len;
    if (batch_len < 49 || end > set_end) return false;
    // Compressed records are not records yet, and a schema id moves them:
    // either is refused, not misread.
    const auto attributes = load_be<std::uint16_t>(p + 21);
    const auto count = static_cast<std::int32_t>(load_be<std::uint32_t>(p + 57));
    if ((attributes & 0x17) != 0) return false;
    p += 61;
    detail::Fields f{frame, 0, false, 0, 0, 0, {}, {}};
    for (std::int32_t i = 0; i < count; ++i) {
      // Each record is made whole from its fields, never made empty and
      // then filled in.
      std::int64_t len = 0;
      if (!detail::varint(p, end, len) || len > end - p || end - p < 1) return false;
      f.attributes = static_cast<std::int8_t>(*p++);
      if (!detail::varint(p, end, f.timestamp_delta) || !detail::varint(p, end, f.offset_delta) ||
          end - p < 1 || *p > 1)
        return false;
      f.has_key = *p++ == 1;
      if (f.has_key && !detail::slice(p, end, f.key)) return false;
      if (!detail::slice(p, end, f.value) || !detail::varint(p, end, f.headers)) return false;
      records.emplace_back(f);
    }
    p = end;
  }
  return true;
}

}  // namespace bench_decode
