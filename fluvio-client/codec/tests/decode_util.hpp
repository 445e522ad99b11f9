// Decoding a byte vector in one call, for the message tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fluvio/codec/codec.hpp"

namespace codec_test {

// A new T decoded from the bytes at ver; left, when given, receives the
// count of bytes not consumed.
template <class T>
fluvio::codec::Result<T> decode_bytes(const std::vector<std::uint8_t>& bytes,
                                      fluvio::codec::ApiVersion ver, std::size_t* left = nullptr) {
  fluvio::codec::Reader r{std::span<const std::uint8_t>(bytes)};
  auto out = fluvio::codec::decode_from<T>(r, ver);
  if (left) *left = r.remaining();
  return out;
}

}  // namespace codec_test
