// Decoding a byte vector in one call, for the message tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "fluvio/codec/codec.hpp"
#include "test_util.hpp"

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

// Bytes (as hex text) that do not decode, and the error they give.
struct DecodeFailure {
  const char* bytes;
  const char* error;
};

// Each case decoded as a T at ver fails with its error.
template <class T>
void expect_decode_failures(std::initializer_list<DecodeFailure> cases,
                            fluvio::codec::ApiVersion ver) {
  for (const auto& c : cases)
    EXPECT_EQ(error_text(decode_bytes<T>(hex(c.bytes), ver)), c.error) << c.bytes;
}

}  // namespace codec_test
