/*
 * Checks the byte layout, failure behaviour and trace output of the codec's basic types: varints,
 * strings, flags, integers, lists, maps and durations. A value usually goes through a Writer into
 * a vector that is compared with hex text, while decoding puts a Reader over a span of named
 * bytes, so that vector has to outlive the Reader. Failures are pinned down by kind, by exact text
 * and often by how much input is left, because callers can observe all three. The trace test at
 * the end also fixes which calls log and in what order.
 */
#include "fluvio/codec/primitives.hpp"

#include <gtest/gtest.h>

#include "platform/log_capture.hpp"
#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;
using platform::IoKind;

TEST(Varint, ExamplesBothWays) {
  // Signed values are zigzag mapped, n to 2n and -n to 2n-1, then cut into groups of seven bits,
  // lowest first, with the top bit set while more follow. So 300 becomes 600, whose low group is
  // 88: D8 with the top bit, then 600 >> 7 = 4.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {63, "7E"},
      {-64, "7F"},
      {64, "80 01"},
      {300, "D8 04"},
      {-300, "D7 04"},
      {2147483647, "FE FF FF FF 0F"},
      {-2147483648LL, "FF FF FF FF 0F"},
      {INT64_MIN, "FF FF FF FF FF FF FF FF FF 01"},
      {INT64_MAX, "FE FF FF FF FF FF FF FF FF 01"},
  };
  for (auto [value, text] : cases) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    ASSERT_TRUE(encode_varint(value, w));
    EXPECT_EQ(out, hex(text)) << value;
    EXPECT_EQ(varint_size(value), out.size()) << value;
    Reader r{std::span<const std::uint8_t>(out)};
    auto d = decode_varint(r);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, value);
    EXPECT_EQ(d->len, out.size());
  }
}

TEST(Varint, SizeMatchesTheEncodingAtEveryGroupBoundary) {
  for (int bits = 1; bits < 64; ++bits) {
    // With bits = 7 the edge is 64: 63 and -64 map to 126 and 127 and fit one byte, 64 and -65 map
    // to 128 and 129 and need two. The loop stops at a shift of 62, so -edge - 1 cannot overflow.
    const std::int64_t edge = std::int64_t(1) << (bits - 1);  // zigzag of +-edge needs bits+1
    for (std::int64_t v : {edge - 1, edge, -edge, -edge - 1}) {
      std::vector<std::uint8_t> out;
      Writer w(out);
      ASSERT_TRUE(encode_varint(v, w));
      EXPECT_EQ(varint_size(v), out.size()) << v;
    }
  }
}

TEST(Varint, ShortAndOverlongInput) {
  // Both bytes announce a further one, so the input ends inside the number. The bytes read so far
  // stay consumed, unlike a short fixed-width integer, which leaves the position alone.
  auto cut = hex("80 80");
  Reader r{std::span<const std::uint8_t>(cut)};
  auto d = decode_varint(r);
  EXPECT_EQ(error_kind(d), IoKind::UnexpectedEof);
  EXPECT_EQ(error_text(d), "varint decoding no more bytes left");
  EXPECT_EQ(r.remaining(), 0u);

  // Twelve bytes: read to the end, bits past 63 dropped, no undefined shift.
  auto longer = hex("FF FF FF FF FF FF FF FF FF FF FF 7F 05");
  Reader r2{std::span<const std::uint8_t>(longer)};
  auto d2 = decode_varint(r2);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->len, 12u);
  // Undoing the zigzag takes z >> 1, which is INT64_MAX, and flips its bits because the low bit of
  // z is set; that gives INT64_MIN.
  EXPECT_EQ(d2->value, INT64_MIN);  // z = all ones
  EXPECT_EQ(r2.remaining(), 1u);

  std::vector<std::uint8_t> out;
  // The second argument caps the output at one byte, while 300 needs two: D8 is written and 04 is
  // refused. A caller that wants nothing left after a failure must cut the output back itself.
  Writer full(out, 1);
  auto st = encode_varint(300, full);
  EXPECT_EQ(error_text(st), "varint encoding no more bytes left");
  EXPECT_EQ(out.size(), 1u);  // the bytes already written stay
}

TEST(String, WireForms) {
  // The length is a two-byte signed integer, high byte first, and counts bytes rather than
  // characters.
  EXPECT_EQ(encoded(std::string("ab"), 0), hex("00 02 61 62"));
  EXPECT_EQ(encoded(std::string(), 0), hex("00 00"));

  // Lengths 0, -32768 and -1 are treated alike. The target starts as "kept" because a decoder that
  // cleared it would otherwise look the same; code that decodes into a reused string must expect
  // the old text to survive.
  for (const char* empty : {"00 00 41", "80 00 41", "FF FF 41"}) {
    auto bytes = hex(empty);
    Reader r{std::span<const std::uint8_t>(bytes)};
    std::string v = "kept";
    ASSERT_TRUE(decode(v, r, 0));
    EXPECT_EQ(v, "kept") << empty;  // unchanged, only the length consumed
    EXPECT_EQ(r.remaining(), 1u);
  }
}

TEST(String, DecodeFailures) {
  struct Case {
    const char* bytes;
    IoKind kind;
    const char* text;
    // Bytes still unread after the failure. A length that cannot be read whole is not consumed,
    // but once it has been read the text bytes present are taken too, even if there are fewer than
    // declared.
    std::size_t left;
  };
  // ED A0 80 has the shape of a three-byte character but encodes the surrogate U+D800, which UTF-8
  // forbids, so checking lead and continuation bytes alone would not be enough.
  const Case cases[] = {
      {"00", IoKind::UnexpectedEof, "can't read string length", 1},
      {"00 05 61 62 63", IoKind::UnexpectedEof, "not enough string", 0},
      {"00 02 FF FE", IoKind::InvalidData, "stream did not contain valid UTF-8", 0},
      // The UTF-8 check comes first, also when the bytes were too few.
      {"00 05 61 FF", IoKind::InvalidData, "stream did not contain valid UTF-8", 0},
      {"00 03 ED A0 80", IoKind::InvalidData, "stream did not contain valid UTF-8", 0},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    Reader r{std::span<const std::uint8_t>(bytes)};
    auto v = decode_from<std::string>(r, 0);
    EXPECT_EQ(error_kind(v), c.kind) << c.bytes;
    EXPECT_EQ(error_text(v), c.text) << c.bytes;
    EXPECT_EQ(r.remaining(), c.left) << c.bytes;
  }
  // Accepted text with characters of two, three and one bytes, which is why the length is 6.
  auto ok = hex("00 06 C3 A9 E2 82 AC 21");
  Reader r{std::span<const std::uint8_t>(ok)};
  EXPECT_EQ(*decode_from<std::string>(r, 0), "\xC3\xA9\xE2\x82\xAC!");
}

TEST(String, TooLongForItsLengthIsRefused) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode(std::string(32767, 'x'), out, 0));
  // Encoding appends to the vector, so it is emptied first; otherwise the last check could not
  // show that the refusal came before the length was written.
  out.clear();
  auto st = encode(std::string(32768, 'x'), out, 0);
  EXPECT_EQ(error_kind(st), IoKind::InvalidInput);
  EXPECT_TRUE(out.empty());
}

TEST(Bool, AndOption) {
  EXPECT_EQ(encoded(true, 0), hex("01"));
  auto two = hex("02 00");
  Reader r{std::span<const std::uint8_t>(two)};
  auto b = decode_from<bool>(r, 0);
  EXPECT_EQ(error_kind(b), IoKind::InvalidData);
  EXPECT_EQ(error_text(b), "not valid bool value");
  EXPECT_EQ(r.remaining(), 1u);  // the byte is consumed

  // An option starts with a bool as its presence flag, so a bad or missing flag is reported in the
  // words of the bool decoder.
  Reader r2{std::span<const std::uint8_t>(two)};
  EXPECT_EQ(error_text(decode_from<std::optional<std::string>>(r2, 0)), "not valid bool value");
  Reader r3{std::span<const std::uint8_t>{}};
  EXPECT_EQ(error_text(decode_from<std::optional<std::string>>(r3, 0)), "not enough buf for bool");

  EXPECT_EQ(encoded(std::optional<std::string>("a"), 0), hex("01 00 01 61"));
  EXPECT_EQ(encoded(std::optional<std::string>(), 0), hex("00"));
}

TEST(Integers, ShortReadTextsAndNothingConsumed) {
  auto one = hex("01");
  // The argument's type selects the decoder; its value plays no part.
  auto check = [&](auto zero, const char* text) {
    // One-byte types get an empty span and wider ones a single byte, so the input is too short in
    // each case. For the wider types the position check shows that the byte on hand was not taken.
    Reader r{std::span<const std::uint8_t>(one.data(), sizeof(zero) == 1 ? 0 : 1)};
    auto v = decode_from<decltype(zero)>(r, 0);
    EXPECT_EQ(error_kind(v), IoKind::UnexpectedEof);
    EXPECT_EQ(error_text(v), text);
    EXPECT_EQ(r.position(), 0u);
  };
  check(std::int8_t{}, "not enough buf for i8");
  check(std::uint8_t{}, "not enough buf for u8");
  check(std::int16_t{}, "can't read i16");
  check(std::uint16_t{}, "can't read u16");
  check(std::int32_t{}, "can't read i32");
  check(std::uint32_t{}, "can't read u32");
  check(std::int64_t{}, "can't read i64");
  check(std::uint64_t{}, "can't read u64");
  EXPECT_EQ(encoded(std::int32_t{-2}, 0), hex("FF FF FF FE"));
  EXPECT_EQ(encoded(std::uint16_t{0x1234}, 0), hex("12 34"));
}

TEST(Encoders, CapacityTexts) {
  // The room given is one byte short of what the value needs or, for the vector, one short of its
  // four-byte count.
  auto full = [](auto v, std::uint64_t room) {
    std::vector<std::uint8_t> out;
    Writer w(out, room);
    auto st = encode(v, w, 0);
    EXPECT_EQ(error_kind(st), IoKind::UnexpectedEof);
    return error_text(st);
  };
  EXPECT_EQ(full(true, 0), "not enough capacity for bool");
  EXPECT_EQ(full(std::int8_t{1}, 0), "not enough capacity for i8");
  // Signed and unsigned bytes share one text, whereas the wider integers name their own type.
  EXPECT_EQ(full(std::uint8_t{1}, 0), "not enough capacity for i8");
  EXPECT_EQ(full(std::int16_t{1}, 1), "not enough capacity for i16");
  EXPECT_EQ(full(std::uint16_t{1}, 1), "not enough capacity for u16");
  EXPECT_EQ(full(std::int32_t{1}, 3), "not enough capacity for i32");
  EXPECT_EQ(full(std::uint32_t{1}, 3), "not enough capacity for u32");
  EXPECT_EQ(full(std::int64_t{1}, 7), "not enough capacity for i64");
  EXPECT_EQ(full(std::uint64_t{1}, 7), "not enough capacity for u64");
  // Two bytes of length and three of text make five, so four are too few.
  EXPECT_EQ(full(std::string("abc"), 4), "not enough capacity for string");
  EXPECT_EQ(full(std::vector<std::int32_t>{1}, 3), "not enough capacity for vec");
  EXPECT_EQ(full(platform::Duration{1, 0}, 11), "not enough capacity for u64+u32");
}

TEST(List, CountsAndShortElements) {
  EXPECT_EQ(encoded(std::vector<std::int16_t>{1, -1}, 0), hex("00 00 00 02 00 01 FF FF"));
  // The second count is -5. It yields an empty list rather than an error, and just the four count
  // bytes are consumed.
  for (const char* empty : {"00 00 00 00", "FF FF FF FB"}) {
    auto bytes = hex(empty);
    Reader r{std::span<const std::uint8_t>(bytes)};
    auto v = decode_from<std::vector<std::int16_t>>(r, 0);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->empty());
    EXPECT_EQ(r.remaining(), 0u);
  }
  auto short_list = hex("00 00 00 02 00 01 00");
  Reader r{std::span<const std::uint8_t>(short_list)};
  EXPECT_EQ(error_text(decode_from<std::vector<std::int16_t>>(r, 0)), "can't read i16");
  // A huge count with few bytes fails at the first short element.
  auto huge = hex("7F FF FF FF 00 01");
  // The count is 2147483647. A decoder that reserved room for it up front would request that much
  // memory before finding that one element is present, so the declared count must not drive
  // allocation.
  Reader r2{std::span<const std::uint8_t>(huge)};
  EXPECT_EQ(error_text(decode_from<std::vector<std::int16_t>>(r2, 0)), "can't read i16");
  // Byte lists fail with the element's text as well, so a bulk read of bytes has to report a
  // shortage in the same words.
  Reader r3{std::span<const std::uint8_t>(huge)};
  EXPECT_EQ(error_text(decode_from<std::vector<std::uint8_t>>(r3, 0)), "not enough buf for u8");

  auto bytes = hex("00 00 00 03 01 02 03");
  Reader r4{std::span<const std::uint8_t>(bytes)};
  EXPECT_EQ(*decode_from<std::vector<std::uint8_t>>(r4, 0), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(encoded(std::vector<std::uint8_t>{1, 2, 3}, 0), bytes);
}

TEST(SortedMap, OrderAndDuplicates) {
  // Inserted as b, a but written as a, b, since std::map iterates in key order; equal maps thus
  // give equal bytes.
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(encoded(m, 0), hex("00 02 00 01 61 00 01 31 00 01 62 00 01 32"));
  // Two entries are declared with the same key. The later value replaces the earlier one, so the
  // map ends up with one entry and would encode shorter than its source.
  auto dup = hex("00 02 00 01 61 00 01 31 00 01 61 00 01 32");
  Reader r{std::span<const std::uint8_t>(dup)};
  auto d = decode_from<std::map<std::string, std::string>>(r, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::map<std::string, std::string>{{"a", "2"}}));
  // Maps carry a two-byte unsigned count, unlike the four-byte signed count of lists, as the error
  // text shows.
  auto one = hex("00");
  Reader r2{std::span<const std::uint8_t>(one)};
  EXPECT_EQ(error_text(decode_from<std::map<std::string, std::string>>(r2, 0)), "can't read u16");
  EXPECT_EQ(debug_string(m), "{\"a\": \"1\", \"b\": \"2\"}");
}

TEST(Duration, CarryAndOverflow) {
  EXPECT_EQ(encoded(platform::Duration{5, 7}, 0), hex("00 00 00 00 00 00 00 05 00 00 00 07"));
  // Nanoseconds of a second or more are carried: 5 s and 1,500,000,000 ns become 6 s and
  // 500,000,000 ns.
  auto carry = hex("00 00 00 00 00 00 00 05 59 68 2F 00");  // 1,500,000,000 ns
  Reader r{std::span<const std::uint8_t>(carry)};
  auto d = decode_from<platform::Duration>(r, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (platform::Duration{6, 500'000'000}));
  // The nanoseconds are exactly 1,000,000,000, so one second must be carried into a seconds field
  // already at its maximum; that is an error, not a wrap to zero.
  auto overflow = hex("FF FF FF FF FF FF FF FF 3B 9A CA 00");
  Reader r2{std::span<const std::uint8_t>(overflow)};
  EXPECT_EQ(error_kind(decode_from<platform::Duration>(r2, 0)), IoKind::InvalidData);
  // Eleven of twelve bytes: the seconds are complete, yet the error names both parts.
  auto short_ = hex("00 00 00 00 00 00 00 05 00 00 00");
  Reader r3{std::span<const std::uint8_t>(short_)};
  EXPECT_EQ(error_text(decode_from<platform::Duration>(r3, 0)),
            "can't read u64+u32 as parts of Duration");
  EXPECT_EQ(debug_string(platform::Duration{1, 500'000'000}), "1.5s");
  EXPECT_EQ(debug_string(platform::Duration{0, 250'000'000}), "250ms");
  EXPECT_EQ(debug_string(platform::Duration{0, 0}), "0ns");
}

TEST(Trace, PrimitiveEvents) {
  // The sink has to be in place before the first codec call and is removed before its records are
  // read, so that later tests do not log into it.
  auto sink = platform::log::CaptureSink::install();
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode(std::int16_t{-1}, out, 0));
  ASSERT_TRUE(encode(std::int32_t{26}, out, 0));
  Reader r{std::span<const std::uint8_t>(out)};
  std::int16_t a;
  std::int32_t b;
  // Decoding an int16 logs nothing, which is why the expected list goes straight from the encoder
  // events to the i32 event.
  ASSERT_TRUE(decode(a, r, 0));
  ASSERT_TRUE(decode(b, r, 0));
  // AC 02 is a two-byte varint with one event per byte; the four zero bytes are then read as a
  // list count.
  auto vb = hex("AC 02 00 00 00 00");
  Reader r2{std::span<const std::uint8_t>(vb)};
  ASSERT_TRUE(decode_varint(r2));
  ASSERT_TRUE(decode_from<std::vector<std::int8_t>>(r2, 0));
  platform::log::set_sink(nullptr);

  auto recs = sink->records();
  std::vector<std::pair<std::string, std::string>> got;
  got.reserve(recs.size());
  for (const auto& rec : recs) got.emplace_back(rec.target, rec.message);
  // Order matters in this comparison. A count of 0 takes the same branch as a negative one, hence
  // the last message, and integers are shown in hex as their unsigned bit pattern.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"fluvio::codec::encoder", "encoding i16: 0xffff"},
      {"fluvio::codec::encoder", "encoding i32: 0x1a"},
      {"fluvio::codec::decoder", "i32: 0x1a => 26"},
      {"fluvio::codec::varint", "var byte: 0xAC"},
      {"fluvio::codec::varint", "var byte: 0x2"},
      {"fluvio::codec::decoder", "i32: 0x0 => 0"},
      {"fluvio::codec::decoder", "decoding Vec len:0"},
      {"fluvio::codec::decoder", "negative length, skipping"},
  };
  EXPECT_EQ(got, want);
}
