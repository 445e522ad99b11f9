// The reference of the decode bench: the least a decoder of an uncompressed
// fetched record set can do and still hand out the same records (keys and
// values sharing the frame, every length checked against the bytes left),
// written inline in one function, with no error texts, no trace events and
// no compression dispatch. Our decoder is measured against it.
#pragma once

#include <cstdint>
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

inline bool slice(const fluvio::codec::Bytes& frame, const std::uint8_t*& p,
                  const std::uint8_t* end, fluvio::codec::RecordBytes& out) {
  std::int64_t len = 0;
  if (!varint(p, end, len) || len < 0 || std::uint64_t(len) > std::uint64_t(end - p)) return false;
  out.bytes = frame.slice_ref(p, std::size_t(len));
  p += len;
  return true;
}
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
    const auto count = static_cast<std::int32_t>(load_be<std::uint32_t>(p + 57));
    p += 61;
    for (std::int32_t i = 0; i < count; ++i) {
      auto& rec = records.emplace_back();
      std::int64_t len = 0;
      if (!detail::varint(p, end, len) || end - p < 1) return false;
      rec.attributes = static_cast<std::int8_t>(*p++);
      if (!detail::varint(p, end, rec.timestamp_delta) ||
          !detail::varint(p, end, rec.offset_delta) || end - p < 1 || *p > 1)
        return false;
      if (*p++ == 1 && !detail::slice(frame, p, end, rec.key.emplace())) return false;
      if (!detail::slice(frame, p, end, rec.value) || !detail::varint(p, end, rec.headers))
        return false;
    }
    p = end;
  }
  return true;
}

}  // namespace bench_decode
