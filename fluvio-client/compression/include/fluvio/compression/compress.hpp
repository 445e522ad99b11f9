// Compression of a batch's encoded record list into its raw records, and
// the reverse.
//
// What goes in is the record list as the codec encodes it (the int32 record
// count, then the records); the count travels inside the compressed bytes.
// The kinds and their exact forms:
//   none    the bytes unchanged
//   gzip    one member with the header 1F 8B 08 00 00 00 00 00 00 FF, raw
//           DEFLATE at level 6, then CRC-32 and length (little-endian)
//   snappy  the Snappy framing format: stream identifier, then chunks of at
//           most 65,536 input bytes, compressed or stored, each with the
//           masked CRC-32C of its piece
//   lz4     one LZ4 frame, FLG 0x60, BD 0x40 / 0x50 / 0x70 for inputs of at
//           most 64 KiB / 256 KiB / more
//   zstd    one frame at level 1 from the streaming compressor
//
// Decompression reads peer data: whatever a stream claims about its own
// size, the output grows only as bytes are actually produced and stops at
// a limit (64 MiB by default), past which the batch is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fluvio/codec/compression.hpp"
#include "platform/result.hpp"

namespace fluvio::compression {

using codec::Compression;
using codec::CompressionError;

template <class T>
using Result = platform::Result<T, CompressionError>;

// The most bytes one batch may decompress to.
inline constexpr std::size_t kMaxDecompressedBatchSize = std::size_t{64} << 20;

Result<std::vector<std::uint8_t>> compress(Compression kind, std::span<const std::uint8_t> input);

// A limit of n accepts outputs of up to n bytes; a longer one fails with an
// IoError (InvalidData) naming the limit, without producing the rest.
Result<std::vector<std::uint8_t>> decompress(Compression kind, std::span<const std::uint8_t> input,
                                             std::size_t limit = kMaxDecompressedBatchSize);

}  // namespace fluvio::compression
