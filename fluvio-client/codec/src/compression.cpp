/*
 * Turns a signed byte into a compression kind and gives kinds and compression errors two text
 * forms each, a plain one and a debug one. Both error forms visit the error variant with a local
 * visitor that has one overload per alternative, so a new alternative won't compile until both
 * visitors handle it.
 */
#include "fluvio/codec/compression.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace fluvio::codec {

platform::Result<Compression, CompressionError> compression_from_i8(std::int8_t value) {
  // The range is tested before the cast, so 0 and 4 pass while -1 and 5 take the error path, which
  // carries the text "i8 representation: 5".
  if (value >= 0 && value <= 4) return static_cast<Compression>(value);
  return platform::unexpected(
      CompressionError::unknown_format(fmt::format("i8 representation: {}", int{value})));
}

std::string_view compression_display(Compression c) {
  switch (c) {
    case Compression::None: return "none";
    case Compression::Gzip: return "gzip";
    case Compression::Snappy: return "snappy";
    case Compression::Lz4: return "lz4";
    case Compression::Zstd: return "zstd";
  }
  // Reached only by a value that matches no case, such as one cast from an unchecked integer.
  return "none";
}

std::string_view compression_debug(Compression c) {
  switch (c) {
    case Compression::None: return "None";
    case Compression::Gzip: return "Gzip";
    case Compression::Snappy: return "Snappy";
    case Compression::Lz4: return "Lz4";
    case Compression::Zstd: return "Zstd";
  }
  return "None";
}

std::string CompressionError::display() const {
  struct V {
    std::string operator()(const platform::IoError& e) const { return e.display(); }
    std::string operator()(const Unreachable&) const { return "Unreachable error"; }
    std::string operator()(const UnknownFormat& e) const {
      return "unknown compression format: " + e.text;
    }
    // Both writers' failures share this text.
    std::string operator()(const Snap& e) const { return "error flushing Snap encoder: " + e.text; }
    std::string operator()(const Lz4& e) const { return "error flushing Snap encoder: " + e.text; }
  };
  return std::visit(V{}, error);
}

// Names the alternative and passes its text through debug_str, where display() writes a sentence:
// an unknown format 7 reads UnknownCompressionFormat(...) here and "unknown compression format: i8
// representation: 7" there.
std::string CompressionError::debug() const {
  struct V {
    std::string operator()(const platform::IoError& e) const {
      return "IoError(" + e.debug() + ")";
    }
    std::string operator()(const Unreachable&) const { return "UnreachableError"; }
    std::string operator()(const UnknownFormat& e) const {
      return "UnknownCompressionFormat(" + platform::debug_str(e.text) + ")";
    }
    std::string operator()(const Snap& e) const {
      return "SnapError(" + platform::debug_str(e.text) + ")";
    }
    std::string operator()(const Lz4& e) const {
      return "Lz4Error(" + platform::debug_str(e.text) + ")";
    }
  };
  return std::visit(V{}, error);
}

}  // namespace fluvio::codec
