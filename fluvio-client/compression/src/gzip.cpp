// gzip: our own 10-byte header and 8-byte trailer around zlib's raw
// DEFLATE, so that the header is byte-exact (zlib's own gzip wrapper writes
// the operating system byte 03); reading uses zlib's gzip wrapper, which
// accepts every header flag and verifies the CRC-32 and length.
#include <zlib.h>

#include <array>
#include <climits>

#include "codecs.hpp"

namespace fluvio::compression::detail {

namespace {

constexpr std::array<std::uint8_t, 10> kHeader = {0x1F, 0x8B, 0x08, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0xFF};
constexpr int kGzipLevel = 6;
// zlib takes lengths as uInt: larger inputs go in slices of this size.
constexpr std::size_t kSlice = std::size_t{1} << 30;

void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string zlib_text(const z_stream& z, int rc) {
  if (z.msg != nullptr) return z.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

Result<Bytes> gzip_compress(Input input) {
  z_stream z{};
  int rc = deflateInit2(&z, kGzipLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return corrupt(zlib_text(z, rc));

  Bytes out(kHeader.begin(), kHeader.end());
  out.resize(kHeader.size() + deflateBound(&z, static_cast<uLong>(input.size())));
  std::size_t used = kHeader.size();
  std::size_t fed = 0;
  uLong crc = crc32(0, Z_NULL, 0);
  do {
    const std::size_t n = std::min(kSlice, input.size() - fed);
    z.next_in = const_cast<Bytef*>(input.data() + fed);
    z.avail_in = static_cast<uInt>(n);
    crc = crc32(crc, input.data() + fed, static_cast<uInt>(n));
    fed += n;
    const int flush = fed == input.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (used == out.size()) out.resize(out.size() + out.size() / 2 + 64);
      z.next_out = out.data() + used;
      z.avail_out = static_cast<uInt>(std::min(out.size() - used, kSlice));
      const uInt before = z.avail_out;
      rc = deflate(&z, flush);
      used += before - z.avail_out;
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return corrupt(zlib_text(z, rc));
      }
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : z.avail_in != 0);
  } while (fed < input.size());
  deflateEnd(&z);

  out.resize(used);
  put_le32(out, static_cast<std::uint32_t>(crc));
  put_le32(out, static_cast<std::uint32_t>(input.size()));  // length modulo 2^32
  return out;
}

Result<Bytes> gzip_decompress(Input input, std::size_t limit) {
  z_stream z{};
  // 16 + window bits: a gzip member, header and trailer checked by zlib.
  int rc = inflateInit2(&z, 16 + MAX_WBITS);
  if (rc != Z_OK) return corrupt(zlib_text(z, rc));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  BoundedOutput out(limit, input.size() * 4);
  std::size_t fed = 0;
  while (true) {
    if (z.avail_in == 0 && fed < input.size()) {
      const std::size_t n = std::min(kSlice, input.size() - fed);
      z.next_in = const_cast<Bytef*>(input.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    auto room = out.room();
    if (room.empty()) return over_limit(limit);
    z.next_out = room.data();
    z.avail_out = static_cast<uInt>(std::min(room.size(), kSlice));
    const uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    out.commit(before - z.avail_out);
    if (out.over_limit()) return over_limit(limit);
    if (rc == Z_STREAM_END) break;  // one member, its CRC and length verified
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == input.size()) {
      return truncated("unexpected end of gzip stream");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return corrupt(zlib_text(z, rc));
  }
  return std::move(out).finish();
}

}  // namespace fluvio::compression::detail
