// Compression kinds of record batches (the low three bits of a batch's
// attributes) and the error of compressing and decompressing batch records.
// The topic-level CompressionAlgorithm is a different enumeration with a
// different numbering; the two are never mixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace fluvio::codec {

enum class Compression : std::int8_t {
  None = 0,
  Gzip = 1,
  Snappy = 2,  // the Snappy framing format
  Lz4 = 3,     // the LZ4 frame format
  Zstd = 4,
};

struct CompressionError {
  struct Unreachable {
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct UnknownFormat {
    std::string text;
    friend bool operator==(const UnknownFormat&, const UnknownFormat&) = default;
  };
  struct Snap {  // the Snappy writer's flush failure
    std::string text;
    friend bool operator==(const Snap&, const Snap&) = default;
  };
  struct Lz4 {  // an error of the LZ4 frame codec
    std::string text;
    friend bool operator==(const Lz4&, const Lz4&) = default;
  };
  // In tag order: IoError, UnreachableError, UnknownCompressionFormat,
  // SnapError, Lz4Error.
  std::variant<platform::IoError, Unreachable, UnknownFormat, Snap, Lz4> error;

  static CompressionError io(platform::IoError e) { return {std::move(e)}; }
  static CompressionError unreachable() { return {Unreachable{}}; }
  static CompressionError unknown_format(std::string text) {
    return {UnknownFormat{std::move(text)}};
  }
  static CompressionError snap(std::string text) { return {Snap{std::move(text)}}; }
  static CompressionError lz4(std::string text) { return {Lz4{std::move(text)}}; }

  std::string display() const;
  // The variant name with its payload in parentheses; UnreachableError alone.
  std::string debug() const;
  friend bool operator==(const CompressionError&, const CompressionError&) = default;
};

// 0 to 4 give the kinds; anything else is UnknownCompressionFormat with
// "i8 representation: " and the value. Callers pass attributes & 0x07.
platform::Result<Compression, CompressionError> compression_from_i8(std::int8_t value);
// "none", "gzip", "snappy", "lz4", "zstd".
std::string_view compression_display(Compression c);
// "None", "Gzip", "Snappy", "Lz4", "Zstd".
std::string_view compression_debug(Compression c);

inline std::string compression_error_display(const CompressionError& e) { return e.display(); }
inline std::string compression_error_debug(const CompressionError& e) { return e.debug(); }

}  // namespace fluvio::codec
