/*
 * Checks compress and decompress as a pair and against the formats they claim to follow. Generated
 * input is packed and read back at sizes around the block boundaries, selected bytes of the gzip,
 * LZ4 and Snappy output are pinned, and files pass both ways through the machine's gzip, lz4 and
 * zstd commands, which have to be installed. Damaged, shortened or oversized streams must come
 * back as errors. The inputs come from make_input, whose fixed seeds repeat the same bytes in
 * every run.
 */
#include "fluvio/compression/compress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace fluvio::compression {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr Compression kCompressed[] = {Compression::Gzip, Compression::Snappy, Compression::Lz4,
                                       Compression::Zstd};
// With None included, the round trip and the output limit are also held to for data that is not
// compressed.
constexpr Compression kAll[] = {Compression::None, Compression::Gzip, Compression::Snappy,
                                Compression::Lz4, Compression::Zstd};

// The order shows in failure traces, which print the pattern as a number: 0 is Text, 1 Random, 2
// Zero.
enum class Pattern { Text, Random, Zero };

// Text: seeded random words from a small alphabet (compresses well);
// Random: uniformly random bytes (does not compress); Zero: all zero.
Bytes make_input(Pattern p, std::size_t n, unsigned seed = 7) {
  // The vector starts zero-filled, which is why the Zero case below has nothing to do.
  Bytes b(n);
  std::mt19937 rng(seed);
  switch (p) {
    case Pattern::Text:
      // The literal has 20 characters and index 20 is its terminating NUL, so the text holds some
      // zero bytes too. The space is listed twice and comes up twice as often.
      for (auto& x : b) x = static_cast<std::uint8_t>("abcdefgh  \n{}\":,0123"[rng() % 21]);
      break;
    case Pattern::Random:
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      break;
    case Pattern::Zero: break;
  }
  return b;
}

std::string kind_name(Compression c) { return std::string(codec::compression_display(c)); }

TEST(Compress, RoundTripsEveryKindSizeAndPattern) {
  // The sizes sit on and just past the steps: Snappy cuts pieces at 65,536 bytes, so 65,537 makes
  // a second piece of one byte, and the LZ4 block size changes after 65,536 and after 262,144.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 262144, 262145, 1 << 20};
  for (auto kind : kAll) {
    for (auto size : sizes) {
      for (auto pattern : {Pattern::Text, Pattern::Random, Pattern::Zero}) {
        SCOPED_TRACE(kind_name(kind) + " size " + std::to_string(size) + " pattern " +
                     std::to_string(static_cast<int>(pattern)));
        const auto input = make_input(pattern, size);
        auto packed = compress(kind, input);
        ASSERT_TRUE(packed) << packed.error().display();
        auto plain = decompress(kind, *packed);
        ASSERT_TRUE(plain) << plain.error().display();
        EXPECT_TRUE(*plain == input);
      }
    }
  }
}

TEST(Compress, GzipMemberStartsWithTheFixedHeader) {
  for (std::size_t n : {0, 5, 100000}) {
    auto out = compress(Compression::Gzip, make_input(Pattern::Text, n));
    ASSERT_TRUE(out);
    // A gzip member has at least a 10-byte header and an 8-byte trailer. The check also keeps the
    // reads below inside the buffer.
    ASSERT_GE(out->size(), 18u);
    const Bytes header(out->begin(), out->begin() + 10);
    // After the magic and the deflate method come no flags, a zero modification time and the value
    // for an unknown system, so the header does not vary with time or machine.
    EXPECT_EQ(header, (Bytes{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}));
    // Trailer: ISIZE, little-endian.
    const auto* t = out->data() + out->size() - 4;
    // The length 100,000 is 0x000186A0, stored as A0 86 01 00. The top byte is widened to unsigned
    // first, because shifting a large byte by 24 as an int would reach the sign bit.
    EXPECT_EQ(t[0] | (t[1] << 8) | (t[2] << 16) | (std::uint32_t{t[3]} << 24), n);
  }
}

TEST(Compress, Lz4BlockSizeFollowsTheInputLength) {
  struct Case {
    std::size_t n;
    std::uint8_t bd;
  };
  // BD 0x40 stands for blocks of up to 64 KiB, 0x50 for 256 KiB and 0x70 for 4 MiB. The 1 MiB code
  // 0x60 is not used, even for an input of exactly that size.
  for (auto c : {Case{0, 0x40}, Case{65536, 0x40}, Case{65537, 0x50}, Case{70000, 0x50},
                 Case{262144, 0x50}, Case{262145, 0x70}, Case{300000, 0x70}, Case{1 << 20, 0x70}}) {
    auto out = compress(Compression::Lz4, make_input(Pattern::Text, c.n));
    ASSERT_TRUE(out);
    // An empty frame is this long: 4 bytes of magic, FLG, BD and the header checksum, then the
    // 4-byte end mark.
    ASSERT_GE(out->size(), 11u);
    EXPECT_EQ(Bytes(out->begin(), out->begin() + 4), (Bytes{0x04, 0x22, 0x4D, 0x18}));
    // Version 1 with independent blocks, and no checksum or content size flags. Without a content
    // checksum the end mark is the last thing in the frame, as checked below.
    EXPECT_EQ((*out)[4], 0x60) << c.n;                                  // FLG
    EXPECT_EQ((*out)[5], c.bd) << c.n;                                  // BD
    EXPECT_EQ(Bytes(out->end() - 4, out->end()), (Bytes{0, 0, 0, 0}));  // end mark
  }
}

// A scratch directory for exchanging files with the machine's tools.
class ToolDir {
 public:
  ToolDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/brisk-compress-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~ToolDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const Bytes& b) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // tool opens the file.
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A file that cannot be opened reads as empty, so the tests assert the command's exit status
  // before they call this.
  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Returns 0 only if both the change of directory and the command succeed. Commands can therefore
  // use bare file names.
  int run(const std::string& cmd) const {
    return std::system(("cd '" + dir_ + "' && " + cmd).c_str());
  }

 private:
  std::string dir_;
};

struct Tool {
  Compression kind;
  const char* decode;  // reads packed, writes plain
  const char* encode;  // reads plain, writes packed
};
// Snappy has no entry here; its framing is checked against hand-built streams further down.
constexpr Tool kTools[] = {
    {Compression::Gzip, "gzip -dc packed > plain", "gzip -c plain > packed"},
    {Compression::Lz4, "lz4 -dc packed > plain", "lz4 -c plain > packed"},
    {Compression::Zstd, "zstd -q -dc packed > plain", "zstd -q -c plain > packed"},
};

TEST(Compress, OurOutputDecodesWithTheMachinesTools) {
  ToolDir dir;
  for (const auto& tool : kTools) {
    for (std::size_t n : {0, 1, 65537, 300000, 1 << 20}) {
      SCOPED_TRACE(kind_name(tool.kind) + " " + std::to_string(n));
      const auto input = make_input(Pattern::Text, n, 11);
      auto packed = compress(tool.kind, input);
      ASSERT_TRUE(packed);
      dir.write("packed", *packed);
      ASSERT_EQ(dir.run(tool.decode), 0);
      EXPECT_TRUE(dir.read("plain") == input);
    }
  }
}

TEST(Compress, TheMachinesToolsOutputDecodesWithUs) {
  ToolDir dir;
  for (const auto& tool : kTools) {
    for (std::size_t n : {0, 1, 65537, 300000, 1 << 20}) {
      SCOPED_TRACE(kind_name(tool.kind) + " " + std::to_string(n));
      const auto input = make_input(Pattern::Text, n, 13);
      dir.write("plain", input);
      // rm -f succeeds even when there is no packed file yet, so the chain also runs on the first
      // pass.
      ASSERT_EQ(dir.run("rm -f packed && " + std::string(tool.encode)), 0);
      auto plain = decompress(tool.kind, dir.read("packed"));
      ASSERT_TRUE(plain) << plain.error().display();
      EXPECT_TRUE(*plain == input);
    }
  }
  // gzip with a file name and the other header fields the tool sets.
  const auto input = make_input(Pattern::Text, 5000, 17);
  dir.write("named", input);
  // gzip replaces named with named.gz and records the name in the header, a field our own output
  // never has and the decoder must step over.
  ASSERT_EQ(dir.run("rm -f named.gz && gzip -9 named && mv named.gz packed"), 0);
  auto plain = decompress(Compression::Gzip, dir.read("packed"));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_TRUE(*plain == input);
  // lz4 with content checksum, block checksums and linked blocks.
  dir.write("plain", input);
  ASSERT_EQ(dir.run("rm -f packed && lz4 -q -BD -BX --content-size -c plain > packed"), 0);
  plain = decompress(Compression::Lz4, dir.read("packed"));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_TRUE(*plain == input);
}

// Snappy framing streams built by hand; the masked CRC-32C values were
// computed apart from this code base.
const Bytes kIdentifier = {0xFF, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In the compressed chunk, tag 0x08 is a literal of 3 bytes, (3 - 1) << 2, and 09 03 is a copy of
// 6, (6 - 4) << 2 | 1, from 3 bytes back.
TEST(SnappyFraming, ReadsHandBuiltStreams) {
  // Stored chunk "hello": masked CRC-32C 0x191C1FBB.
  const Bytes stored = {0x01, 0x09, 0x00, 0x00, 0xBB, 0x1F, 0x1C, 0x19, 'h', 'e', 'l', 'l', 'o'};
  // Compressed chunk of "abcabcabc": length 9, literal "abc", copy of 6
  // from offset 3; masked CRC-32C 0x9E4BE6EC.
  const Bytes compressed = {0x00, 0x0B, 0x00, 0x00, 0xEC, 0xE6, 0x4B, 0x9E,
                            0x09, 0x08, 'a',  'b',  'c',  0x09, 0x03};
  const Bytes padding = {0xFE, 0x02, 0x00, 0x00, 0x00, 0x00};
  const Bytes skippable = {0x80, 0x01, 0x00, 0x00, 0x42};

  // A repeated identifier is accepted anywhere and, like the padding and the skippable chunk, adds
  // nothing to the output.
  auto out = decompress(Compression::Snappy,
                        cat({kIdentifier, stored, padding, compressed, skippable, kIdentifier}));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(std::string(out->begin(), out->end()), "helloabcabcabc");

  struct Bad {
    const char* what;
    Bytes stream;
    const char* text;
  };
  Bytes bad_crc = stored;
  // Index 4 is the first checksum byte, after the 4-byte chunk header; the data stays intact, so
  // only the comparison can fail.
  bad_crc[4] ^= 1;
  // A compressed chunk claiming 65,537 bytes (varint 81 80 04).
  const Bytes too_long = {0x00, 0x07, 0x00, 0x00, 0, 0, 0, 0, 0x81, 0x80, 0x04};
  const Bytes reserved = {0x02, 0x00, 0x00, 0x00};
  // Each stream reaches a different check. The zero checksum in too_long is never compared, since
  // the claimed length is refused first, and the cut stream has 8 bytes left where its header
  // promises 9.
  for (const auto& b : {
           Bad{"checksum", cat({kIdentifier, bad_crc}), "snappy: chunk checksum mismatch"},
           Bad{"no identifier", stored, "snappy: stream does not start with its identifier"},
           Bad{"over-long chunk", cat({kIdentifier, too_long}),
               "snappy: chunk exceeds 65536 bytes"},
           Bad{"reserved type", cat({kIdentifier, reserved}),
               "snappy: reserved unskippable chunk type 2"},
           Bad{"cut short", cat({kIdentifier, Bytes(stored.begin(), stored.end() - 1)}),
               "snappy: unexpected end of chunk"},
           Bad{"empty", {}, "snappy: empty stream"},
       }) {
    auto r = decompress(Compression::Snappy, b.stream);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().display(), b.text) << b.what;
  }
}

TEST(SnappyFraming, WritesIdentifierThenCheckedChunks) {
  auto empty = compress(Compression::Snappy, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kIdentifier);
  // Incompressible input is stored; the stored chunk of "hello" is the
  // hand-built one above.
  const std::string hello = "hello";
  // Raw Snappy needs 7 bytes for these 5, a length and a tag more, so the piece is stored.
  auto out = compress(Compression::Snappy, Bytes(hello.begin(), hello.end()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, cat({kIdentifier,
                       {0x01, 0x09, 0x00, 0x00, 0xBB, 0x1F, 0x1C, 0x19, 'h', 'e', 'l', 'l', 'o'}}));
  // 65,537 zero bytes: a compressed chunk of 65,536, then the last byte
  // stored (compression cannot shorten it).
  auto two = compress(Compression::Snappy, make_input(Pattern::Zero, 65537));
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[10], 0x00);
  const std::size_t first = (*two)[11] | ((*two)[12] << 8) | ((*two)[13] << 16);
  // The identifier, the first chunk's header and body, then the second chunk's header and its 5
  // bytes: a checksum and one byte of data.
  ASSERT_EQ(two->size(), 10 + 4 + first + 4 + 5);
  EXPECT_EQ(Bytes(two->begin() + 14 + first, two->begin() + 18 + first),
            (Bytes{0x01, 0x05, 0x00, 0x00}));
}

TEST(Compress, ACorruptByteIsAnError) {
  const auto input = make_input(Pattern::Text, 20000);
  for (auto kind : kCompressed) {
    auto packed = compress(kind, input);
    ASSERT_TRUE(packed);
    // gzip and snappy check their data; the LZ4 and zstd frames carry no
    // checksum of their content, so their frame headers are the target.
    const std::size_t at = kind == Compression::Gzip     ? packed->size() - 6
                           : kind == Compression::Snappy ? 20
                                                         : 4;
    (*packed)[at] ^= 0x20;
    // The flipped bit is in gzip's CRC-32, in the Snappy chunk's body (past 10 bytes of
    // identifier, 4 of header and 4 of checksum), or in the byte after the 4-byte LZ4 or zstd
    // magic.
    EXPECT_FALSE(decompress(kind, *packed)) << kind_name(kind);
    // And a stream cut short.
    packed = compress(kind, input);
    // The input was packed afresh, so the missing bytes are the only damage.
    packed->resize(packed->size() - 3);
    EXPECT_FALSE(decompress(kind, *packed)) << kind_name(kind);
  }
}

TEST(Compress, DecompressionStopsAtTheLimit) {
  const std::size_t limit = 1 << 20;
  for (auto kind : kAll) {
    SCOPED_TRACE(kind_name(kind));
    auto at_limit = compress(kind, make_input(Pattern::Zero, limit));
    ASSERT_TRUE(at_limit);
    // The limit is inclusive: output of exactly this size passes and one byte more is refused.
    EXPECT_TRUE(decompress(kind, *at_limit, limit));
    auto beyond = compress(kind, make_input(Pattern::Zero, limit + 1));
    ASSERT_TRUE(beyond);
    auto r = decompress(kind, *beyond, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "decompressed batch exceeds 1048576 bytes");
  }
}

TEST(Compress, ABombStopsAtTheDefaultCap) {
  // A zstd frame of 64 MiB + 1 zero bytes is a few kilobytes; reading it
  // must stop at the cap.
  auto bomb = compress(Compression::Zstd, make_input(Pattern::Zero, kMaxDecompressedBatchSize + 1));
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 64u * 1024);
  // No limit is passed, so the default of 64 MiB, 67,108,864 bytes, applies.
  auto r = decompress(Compression::Zstd, *bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "decompressed batch exceeds 67108864 bytes");
}

}  // namespace
}  // namespace fluvio::compression
