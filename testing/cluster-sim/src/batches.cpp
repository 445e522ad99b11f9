/*
 * Builds record batches for the simulated cluster and takes them apart again. sim_batch numbers
 * the records, encodes them as one list, runs the bytes through the codec chosen by the
 * compression kind and fills in the header, with the CRC last because it depends on everything
 * else. sim_batch_records goes the other way, from the kind stored in the batch through
 * sim_decompress to decoded records. The codec functions keep no state between calls and report
 * failure as text in a SimResult. The CRC comes from one place, the encoded form that
 * sim_batch_wire produces.
 */
#include "cluster_sim/batches.hpp"

#include <fmt/format.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "platform/crc32c.hpp"

namespace testbed {

namespace codec = fluvio::codec;
using codec::Compression;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Returns the bare error rather than a result, so the same call works in functions whose SimResult
// holds different value types.
platform::Unexpected<std::string> fail(std::string text) {
  return platform::unexpected(std::move(text));
}

SimResult<Bytes> gzip_compress(std::span<const std::uint8_t> in) {
  z_stream z{};
  // 15 asks for the largest window (32 KiB) and the added 16 for a gzip header and trailer instead
  // of zlib's; gzip_decompress must use the same sum.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("deflateInit2");
  }
  // deflateBound has to come after deflateInit2, since the bound depends on the stream's settings.
  // With that much room a single Z_FINISH call can complete the stream, so there is no output
  // loop.
  Bytes out(deflateBound(&z, uLong(in.size())) + 32);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Released before rc is checked, so both the success and the failure path free the stream.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("deflate did not finish");
  return out;
}

SimResult<Bytes> gzip_decompress(std::span<const std::uint8_t> in, std::size_t max_out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("inflateInit2");
  Bytes out;
  std::uint8_t chunk[65536];
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Empty input ends up here too: inflate can make no progress and returns Z_BUF_ERROR, which is
    // neither of the accepted codes.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return fail(fmt::format("gzip: inflate error {}", rc));
    }
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    // Checked after each chunk of at most 64 KiB, so a small input that expands enormously is
    // stopped soon after passing the limit instead of being unpacked in full.
    if (out.size() > max_out) {
      inflateEnd(&z);
      return fail("gzip: output too large");
    }
    // Input used up with room left in the chunk means inflate holds nothing more to write, yet the
    // end of the stream has not been seen. With a full chunk there may still be pending output, so
    // the loop goes round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return fail("gzip: input ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

// The snappy framing format stores CRCs masked: rotated right by 15 bits, plus a constant, modulo
// 2^32. For example, crc 1 rotates to 0x00020000 and gives 0xa284ead8. Both directions apply the
// mask, so the reader compares masked values and needs no inverse.
std::uint32_t snappy_mask(std::uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

// Writes the low three bytes, lowest first, and drops anything above 24 bits. The largest value
// passed here is 65536 + 4 = 65540, written as 04 00 01.
void put_u24(Bytes& b, std::size_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v >> 16));
}
void put_u32le(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

constexpr std::uint8_t kSnappyStreamId[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr std::size_t kSnappyChunk = 65536;

// Writes the framed format, not a bare snappy block: the stream identifier, then one chunk per 64
// KiB of input. 70000 bytes become chunks of 65536 and 4464 bytes. Empty input yields just the
// 10-byte identifier, which snappy_decompress turns back into empty output.
SimResult<Bytes> snappy_compress(std::span<const std::uint8_t> in) {
  Bytes out(std::begin(kSnappyStreamId), std::end(kSnappyStreamId));
  for (std::size_t at = 0; at < in.size(); at += kSnappyChunk) {
    const std::size_t n = std::min(kSnappyChunk, in.size() - at);
    const auto* p = reinterpret_cast<const char*>(in.data() + at);
    std::string c;
    snappy::Compress(p, n, &c);
    // The checksum covers the uncompressed bytes, whichever chunk type is written below.
    const std::uint32_t crc = snappy_mask(platform::crc32c(in.subspan(at, n)));
    // A chunk that does not shrink is stored raw as type 0x01, so incompressible data grows by no
    // more than the chunk header and checksum.
    if (c.size() < n) {
      out.push_back(0x00);
      // The chunk length counts the 4 checksum bytes as well as the data.
      put_u24(out, c.size() + 4);
      put_u32le(out, crc);
      out.insert(out.end(), c.begin(), c.end());
    } else {
      out.push_back(0x01);
      put_u24(out, n + 4);
      put_u32le(out, crc);
      out.insert(out.end(), in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + n));
    }
  }
  return out;
}

SimResult<Bytes> snappy_decompress(std::span<const std::uint8_t> in, std::size_t max_out) {
  Bytes out;
  std::size_t at = 0;
  bool seen_id = false;
  while (at < in.size()) {
    if (in.size() - at < 4) return fail("snappy: chunk header cut short");
    const std::uint8_t type = in[at];
    // Little-endian 24-bit length, the counterpart of put_u24. It excludes the 4 header bytes,
    // hence the separate step over them before the body is measured.
    const std::size_t len = in[at + 1] | (in[at + 2] << 8) | (std::size_t(in[at + 3]) << 16);
    at += 4;
    if (in.size() - at < len) return fail("snappy: chunk cut short");
    auto body = in.subspan(at, len);
    at += len;
    // Must be tested before the skippable range below, which 0xff would otherwise fall into. A
    // repeated identifier later in the stream is accepted.
    if (type == 0xff) {
      if (len != 6 || std::memcmp(body.data(), "sNaPpY", 6) != 0) {
        return fail("snappy: bad stream identifier");
      }
      seen_id = true;
      continue;
    }
    if (!seen_id) return fail("snappy: no stream identifier");
    if (type >= 0x80) continue;  // skippable and padding
    // 0x02 to 0x7f are reserved types that a reader may not skip, so they fail, while 0x80 to 0xfe
    // were passed over above.
    if (type > 0x01) return fail(fmt::format("snappy: unskippable chunk type {}", type));
    if (len < 4) return fail("snappy: chunk without checksum");
    const std::uint32_t crc =
        body[0] | (body[1] << 8) | (body[2] << 16) | (std::uint32_t(body[3]) << 24);
    auto data = body.subspan(4);
    Bytes chunk;
    if (type == 0x00) {
      std::size_t n = 0;
      const auto* p = reinterpret_cast<const char*>(data.data());
      // The length is claimed by the data itself, so it is held to 64 KiB before it sizes the
      // buffer that RawUncompress writes into.
      if (!snappy::GetUncompressedLength(p, data.size(), &n) || n > kSnappyChunk) {
        return fail("snappy: bad chunk length");
      }
      chunk.resize(n);
      if (!snappy::RawUncompress(p, data.size(), reinterpret_cast<char*>(chunk.data()))) {
        return fail("snappy: corrupt chunk");
      }
    } else {
      if (data.size() > kSnappyChunk) return fail("snappy: raw chunk too large");
      chunk.assign(data.begin(), data.end());
    }
    if (snappy_mask(platform::crc32c(chunk)) != crc) return fail("snappy: checksum mismatch");
    out.insert(out.end(), chunk.begin(), chunk.end());
    if (out.size() > max_out) return fail("snappy: output too large");
  }
  return out;
}

SimResult<Bytes> lz4_compress(std::span<const std::uint8_t> in) {
  LZ4F_preferences_t prefs{};
  // The bound holds only for the preferences it was computed with, so the same prefs go to the
  // compress call.
  Bytes out(LZ4F_compressFrameBound(in.size(), &prefs));
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
  if (LZ4F_isError(n)) return fail(std::string("lz4: ") + LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

SimResult<Bytes> lz4_decompress(std::span<const std::uint8_t> in, std::size_t max_out) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return fail("lz4: ctx");
  Bytes out;
  std::uint8_t chunk[65536];
  std::size_t at = 0;
  // LZ4F_decompress returns 0 once a frame is complete and otherwise a hint of how much input it
  // wants next. Starting at 1 means "not finished", so empty input reaches the failure at the end.
  std::size_t hint = 1;
  while (at < in.size() && hint != 0) {
    std::size_t dst = sizeof chunk;
    std::size_t src = in.size() - at;
    // src and dst go in as capacities and come back as bytes consumed and produced, which is why
    // both are set afresh on each pass.
    hint = LZ4F_decompress(ctx, chunk, &dst, in.data() + at, &src, nullptr);
    if (LZ4F_isError(hint)) {
      LZ4F_freeDecompressionContext(ctx);
      return fail(std::string("lz4: ") + LZ4F_getErrorName(hint));
    }
    at += src;
    out.insert(out.end(), chunk, chunk + dst);
    if (out.size() > max_out) {
      LZ4F_freeDecompressionContext(ctx);
      return fail("lz4: output too large");
    }
    // No input taken and no output made: another pass would do the same, so leave the loop.
    if (src == 0 && dst == 0) break;
  }
  // Output may still be buffered in the context after the last input.
  while (hint != 0) {
    std::size_t dst = sizeof chunk;
    std::size_t src = 0;
    hint = LZ4F_decompress(ctx, chunk, &dst, nullptr, &src, nullptr);
    if (LZ4F_isError(hint) || dst == 0) break;
    out.insert(out.end(), chunk, chunk + dst);
  }
  LZ4F_freeDecompressionContext(ctx);
  // Reached with a nonzero hint if the frame is incomplete or if the draining loop stopped on an
  // error; both are reported as a short frame.
  if (hint != 0) return fail("lz4: frame cut short");
  return out;
}

SimResult<Bytes> zstd_compress(std::span<const std::uint8_t> in) {
  // ZSTD_compressBound gives the worst case, so the one-shot call has room for data that does not
  // compress; the buffer is then cut to the real size.
  Bytes out(ZSTD_compressBound(in.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
  if (ZSTD_isError(n)) return fail(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

SimResult<Bytes> zstd_decompress(std::span<const std::uint8_t> in, std::size_t max_out) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  Bytes out;
  std::uint8_t chunk[65536];
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  // ZSTD_decompressStream returns 0 when a frame is fully decoded and flushed, so any nonzero
  // start value enters the loop.
  std::size_t rc = 1;
  while (rc != 0) {
    ZSTD_outBuffer ob{chunk, sizeof chunk, 0};
    rc = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDStream(ds);
      return fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
    }
    out.insert(out.end(), chunk, chunk + ob.pos);
    if (out.size() > max_out) {
      ZSTD_freeDStream(ds);
      return fail("zstd: output too large");
    }
    // All input is consumed and the chunk was not filled, so nothing is left to flush, yet the
    // frame is unfinished. More passes could make no progress.
    if (ib.pos == ib.size && ob.pos < ob.size && rc != 0) {
      ZSTD_freeDStream(ds);
      return fail("zstd: frame cut short");
    }
  }
  ZSTD_freeDStream(ds);
  return out;
}

}  // namespace

SimResult<Bytes> sim_compress(Compression kind, std::span<const std::uint8_t> data) {
  switch (kind) {
    case Compression::None: return Bytes(data.begin(), data.end());
    case Compression::Gzip: return gzip_compress(data);
    case Compression::Snappy: return snappy_compress(data);
    case Compression::Lz4: return lz4_compress(data);
    case Compression::Zstd: return zstd_compress(data);
  }
  return fail("unknown compression");
}

SimResult<Bytes> sim_decompress(Compression kind, std::span<const std::uint8_t> data,
                                std::size_t max_out) {
  switch (kind) {
    case Compression::None: return Bytes(data.begin(), data.end());
    case Compression::Gzip: return gzip_decompress(data, max_out);
    case Compression::Snappy: return snappy_decompress(data, max_out);
    case Compression::Lz4: return lz4_decompress(data, max_out);
    case Compression::Zstd: return zstd_decompress(data, max_out);
  }
  return fail("unknown compression");
}

// A missing key and an empty key stay distinct: without a key r.key is left as constructed. The
// offset delta is filled in later by sim_batch.
codec::Record sim_record(std::string_view value, std::optional<std::string_view> key) {
  codec::Record r;
  r.value = codec::RecordBytes::from(value);
  if (key) r.key = codec::RecordBytes::from(*key);
  return r;
}

SimResult<codec::Batch<codec::RawRecords>> sim_batch(std::vector<codec::Record> records,
                                                     Compression kind,
                                                     std::int64_t first_timestamp) {
  // Deltas follow the position in the vector and overwrite whatever the caller had set.
  for (std::size_t i = 0; i < records.size(); ++i) records[i].offset_delta = std::int64_t(i);
  Bytes plain;
  codec::Writer w(plain);
  if (auto st = codec::encode_record_list(records, w); !st) return fail(st.error().display());
  auto packed = sim_compress(kind, plain);
  if (!packed) return fail(packed.error());
  codec::Batch<codec::RawRecords> b;
  b.header.attributes = std::int16_t(kind);
  // Three records give 2 and an empty list gives -1, which batch_record_count in the cluster model
  // reads as zero records.
  b.header.last_offset_delta = std::int32_t(records.size()) - 1;
  b.header.first_timestamp = first_timestamp;
  b.header.max_time_stamp = first_timestamp;
  b.records.bytes = codec::Bytes::from_vector(std::move(*packed));
  // Has to stay last: the CRC is read from an encoding of the batch, so a field changed afterwards
  // would no longer match it.
  b.header.crc = sim_batch_crc(b);
  return b;
}

SimResult<std::vector<codec::Record>> sim_batch_records(const codec::Batch<codec::RawRecords>& b) {
  auto kind = b.compression();
  if (!kind) return fail(kind.error().display());
  auto plain = sim_decompress(*kind, b.records.bytes.span());
  if (!plain) return fail(plain.error());
  // The reader works on this view of the unpacked bytes, so plain must stay alive until decoding
  // is done.
  const std::span<const std::uint8_t> bytes(*plain);
  codec::Reader r(bytes);
  auto records = codec::decode_record_list(r);
  if (!records) return fail(records.error().display());
  return std::move(*records);
}

// Returns nothing if the encoder refuses the batch or the result is shorter than a preamble, so
// callers need a fallback.
std::optional<Bytes> sim_batch_wire(const codec::Batch<codec::RawRecords>& b) {
  Bytes bytes;
  bytes.reserve(codec::kBatchPreambleSize + 4 + b.records.bytes.size());
  if (!codec::encode(b, bytes, 0) || bytes.size() < codec::kBatchPreambleSize) return std::nullopt;
  return bytes;
}

// Reads the big-endian CRC without a length check: the caller must pass at least 21 bytes. Bytes
// 12 34 56 78 (hex) give 0x12345678.
std::uint32_t sim_wire_crc(std::span<const std::uint8_t> wire) {
  // Base offset 8, length 4, leader epoch 4, magic 1, then the crc.
  return (std::uint32_t(wire[17]) << 24) | (std::uint32_t(wire[18]) << 16) |
         (std::uint32_t(wire[19]) << 8) | wire[20];
}

std::uint32_t sim_batch_crc(const codec::Batch<codec::RawRecords>& b) {
  // The encoder computes the CRC from the fields: encode and read it back.
  auto wire = sim_batch_wire(b);
  // If the batch cannot be encoded, the complement of the header's CRC is returned. It differs
  // from that CRC in every bit, so a comparison of the two cannot succeed.
  return wire ? sim_wire_crc(*wire) : ~b.header.crc;
}

Compression compression_for(codec::CompressionAlgorithm topic) {
  switch (topic) {
    case codec::CompressionAlgorithm::Gzip: return Compression::Gzip;
    case codec::CompressionAlgorithm::Snappy: return Compression::Snappy;
    case codec::CompressionAlgorithm::Lz4: return Compression::Lz4;
    case codec::CompressionAlgorithm::Zstd: return Compression::Zstd;
    // A topic setting that names no single codec listed above is treated as uncompressed.
    default: return Compression::None;
  }
}

}  // namespace testbed
