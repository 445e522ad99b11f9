/*
 * Sends a batch's bytes to the codec for its kind, in either direction, and holds what those
 * codecs share. The gzip and lz4 decoders ask BoundedOutput for room, write there, commit what
 * they wrote and test over_limit() on every round, then take the bytes with finish(). The error
 * builders set the kind a caller sees: InvalidData for corrupt or over-long data, UnexpectedEof
 * for a stream that stops early.
 */
#include "fluvio/compression/compress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "codecs.hpp"

namespace fluvio::compression {

Result<std::vector<std::uint8_t>> compress(Compression kind, std::span<const std::uint8_t> input) {
  switch (kind) {
    case Compression::None: return std::vector<std::uint8_t>(input.begin(), input.end());
    case Compression::Gzip: return detail::gzip_compress(input);
    case Compression::Snappy: return detail::snappy_compress(input);
    case Compression::Lz4: return detail::lz4_compress(input);
    case Compression::Zstd: return detail::zstd_compress(input);
  }
  // Reached only when kind holds a value that is none of the enumerators above.
  return platform::unexpected(CompressionError::unknown_format(
      fmt::format("i8 representation: {}", static_cast<int>(kind))));
}

Result<std::vector<std::uint8_t>> decompress(Compression kind, std::span<const std::uint8_t> input,
                                             std::size_t limit) {
  switch (kind) {
    case Compression::None:
      // An input of exactly limit bytes passes; a longer one gets the same error as an over-long
      // compressed stream.
      if (input.size() > limit) return detail::over_limit(limit);
      return std::vector<std::uint8_t>(input.begin(), input.end());
    case Compression::Gzip: return detail::gzip_decompress(input, limit);
    case Compression::Snappy: return detail::snappy_decompress(input, limit);
    case Compression::Lz4: return detail::lz4_decompress(input, limit);
    case Compression::Zstd: return detail::zstd_decompress(input, limit);
  }
  return platform::unexpected(CompressionError::unknown_format(
      fmt::format("i8 representation: {}", static_cast<int>(kind))));
}

namespace detail {

platform::Unexpected<CompressionError> corrupt(std::string text) {
  return platform::unexpected(CompressionError::io(
      platform::IoError::custom(platform::IoKind::InvalidData, std::move(text))));
}

platform::Unexpected<CompressionError> truncated(std::string text) {
  return platform::unexpected(CompressionError::io(
      platform::IoError::custom(platform::IoKind::UnexpectedEof, std::move(text))));
}

// decode_batch compares an error's text with this one to recognise the limit, so both must come
// from here.
std::string over_limit_text(std::size_t limit) {
  return fmt::format("decompressed batch exceeds {} bytes", limit);
}

platform::Unexpected<CompressionError> over_limit(std::size_t limit) {
  return corrupt(over_limit_text(limit));
}

namespace {
constexpr std::size_t kFirstStep = std::size_t{64} * 1024;
}

BoundedOutput::BoundedOutput(std::size_t limit, std::size_t expected) : limit_(limit) {
  // SIZE_MAX + 1 would wrap to 0 and leave no room at all. With a limit of 10 the bound is 11, and
  // the first buffer is 11 bytes however large expected is.
  const std::size_t bound = limit == SIZE_MAX ? limit : limit + 1;
  const std::size_t first = std::min(bound, std::max(expected, kFirstStep));
  buf_.reserve(first);
  buf_.resize(first);
}

// Each step reserves exactly what it resizes to (a plain resize would let
// the vector double its capacity, so the byte past a 64 MiB limit would
// cost 128 MiB), and a step that would reach the limit goes to the bound
// at once rather than copying everything again for its last byte.
std::span<std::uint8_t> BoundedOutput::room() {
  if (used_ == buf_.size()) {
    const std::size_t bound = limit_ == SIZE_MAX ? limit_ : limit_ + 1;
    if (buf_.size() >= bound) return {};
    // With a limit of 200 KiB the buffer goes from 64 to 128 KiB, then straight to 200 KiB + 1.
    const std::size_t grown =
        buf_.size() >= limit_ / 2 ? bound : std::max(buf_.size() * 2, kFirstStep);
    const std::size_t next = std::min(grown, bound);
    buf_.reserve(next);
    buf_.resize(next);
  }
  // Good only until the next call, which may move the buffer.
  return {buf_.data() + used_, buf_.size() - used_};
}

// Cuts off room that was never committed and gives the buffer away, so the object is spent.
Bytes BoundedOutput::finish() && {
  buf_.resize(used_);
  return std::move(buf_);
}

}  // namespace detail
}  // namespace fluvio::compression
