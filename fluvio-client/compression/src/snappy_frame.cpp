// The Snappy framing format, written here over libsnappy's raw blocks:
//
//   stream identifier  FF 06 00 00 "sNaPpY"
//   chunk              type (1 byte), length of the rest (3 bytes LE), then
//                      for data chunks the masked CRC-32C of the uncompressed
//                      piece (4 bytes LE) and the piece, compressed (type 00)
//                      or stored (type 01); at most 65,536 bytes per piece
//   skippable chunks   types 80..FE (FE is padding); 02..7F are reserved and
//                      cannot be skipped
#include <snappy.h>

#include <array>
#include <cstring>

#include "codecs.hpp"
#include "platform/crc32c.hpp"

namespace fluvio::compression::detail {

namespace {

constexpr std::array<std::uint8_t, 10> kStreamIdentifier = {0xFF, 0x06, 0x00, 0x00, 's',
                                                            'N',  'a',  'P',  'p',  'Y'};
constexpr std::size_t kMaxPiece = 65536;
constexpr std::uint8_t kCompressed = 0x00;
constexpr std::uint8_t kStored = 0x01;
constexpr std::uint8_t kIdentifier = 0xFF;

std::uint32_t masked_crc(const std::uint8_t* p, std::size_t n) {
  const std::uint32_t crc = platform::crc32c({p, n});
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}

void put_le(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Result<Bytes> snappy_compress(Input input) {
  Bytes out;
  out.reserve(std::max(input.size(), kStreamIdentifier.size()));
  out.insert(out.end(), kStreamIdentifier.begin(), kStreamIdentifier.end());
  std::vector<char> scratch(snappy::MaxCompressedLength(kMaxPiece));
  for (std::size_t at = 0; at < input.size(); at += kMaxPiece) {
    const std::size_t n = std::min(kMaxPiece, input.size() - at);
    const auto* piece = input.data() + at;
    std::size_t packed = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(piece), n, scratch.data(), &packed);
    // Compression that saves less than an eighth is not worth the reader's
    // time: the piece is stored as it is.
    const bool store = packed >= n - n / 8;
    const std::size_t body = store ? n : packed;
    out.push_back(store ? kStored : kCompressed);
    put_le(out, static_cast<std::uint32_t>(4 + body), 3);
    put_le(out, masked_crc(piece, n), 4);
    if (store) {
      out.insert(out.end(), piece, piece + n);
    } else {
      const auto* p = reinterpret_cast<const std::uint8_t*>(scratch.data());
      out.insert(out.end(), p, p + packed);
    }
  }
  return out;
}

Result<Bytes> snappy_decompress(Input input, std::size_t limit) {
  BoundedOutput out(limit, input.size() * 2);
  std::size_t at = 0;
  bool seen_identifier = false;
  Bytes piece;  // one decompressed chunk
  while (at < input.size()) {
    if (input.size() - at < 4) return truncated("snappy: unexpected end of chunk header");
    const std::uint8_t type = input[at];
    const std::size_t len = get_le(input.data() + at + 1, 3);
    at += 4;
    if (input.size() - at < len) return truncated("snappy: unexpected end of chunk");
    const std::uint8_t* body = input.data() + at;
    at += len;

    if (type == kIdentifier) {
      if (len != kStreamIdentifier.size() - 4 ||
          std::memcmp(body, kStreamIdentifier.data() + 4, len) != 0) {
        return corrupt("snappy: invalid stream identifier");
      }
      seen_identifier = true;
      continue;
    }
    if (!seen_identifier) return corrupt("snappy: stream does not start with its identifier");
    if (type >= 0x80) continue;  // skippable, padding included
    if (type != kCompressed && type != kStored) {
      return corrupt("snappy: reserved unskippable chunk type " + std::to_string(type));
    }
    if (len < 4) return corrupt("snappy: data chunk too short for its checksum");
    const std::uint32_t crc = get_le(body, 4);
    const std::uint8_t* data = body + 4;
    const std::size_t data_len = len - 4;

    const std::uint8_t* plain = data;
    std::size_t plain_len = data_len;
    if (type == kCompressed) {
      std::size_t claimed = 0;
      if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(data), data_len, &claimed)) {
        return corrupt("snappy: corrupt compressed chunk");
      }
      // Checked before anything is decompressed: a piece is never longer.
      if (claimed > kMaxPiece) return corrupt("snappy: chunk exceeds 65536 bytes");
      piece.resize(claimed);
      if (!snappy::RawUncompress(reinterpret_cast<const char*>(data), data_len,
                                 reinterpret_cast<char*>(piece.data()))) {
        return corrupt("snappy: corrupt compressed chunk");
      }
      plain = piece.data();
      plain_len = claimed;
    } else if (data_len > kMaxPiece) {
      return corrupt("snappy: chunk exceeds 65536 bytes");
    }
    if (masked_crc(plain, plain_len) != crc) return corrupt("snappy: chunk checksum mismatch");

    std::size_t copied = 0;
    while (copied < plain_len) {
      auto room = out.room();
      if (room.empty()) return over_limit(limit);
      const std::size_t n = std::min(room.size(), plain_len - copied);
      std::memcpy(room.data(), plain + copied, n);
      out.commit(n);
      copied += n;
    }
    if (out.over_limit()) return over_limit(limit);
  }
  if (!seen_identifier) return truncated("snappy: empty stream");
  return std::move(out).finish();
}

}  // namespace fluvio::compression::detail
