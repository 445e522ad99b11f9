#include "fluvio/codec/record.hpp"

#include <gtest/gtest.h>

#include "platform/log_capture.hpp"
#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;
using platform::IoKind;

namespace {
Record value_record(std::string_view value) {
  Record r;
  r.value = RecordBytes::from(value);
  return r;
}
Result<std::vector<Record>> list_from(const std::vector<std::uint8_t>& bytes) {
  Reader r{std::span<const std::uint8_t>(bytes)};
  return decode_record_list(r);
}
}  // namespace

TEST(Record, WireForms) {
  EXPECT_EQ(encoded(value_record("hi"), 0), hex("10 00 00 00 00 04 68 69 00"));
  Record keyed = value_record("");
  keyed.key = RecordBytes{};
  keyed.attributes = -1;
  keyed.timestamp_delta = 300;
  keyed.offset_delta = -1;
  keyed.headers = 3;
  // body: attrs, ts (2), offset, key flag, key length, value length, headers
  EXPECT_EQ(encoded(keyed, 0), hex("10 FF D8 04 01 01 00 00 06"));
  EXPECT_EQ(record_write_size(keyed), 9u);

  // A header count is a count only: the next record starts right after it.
  auto two = hex("00 00 00 02 10 FF D8 04 01 01 00 00 06 10 00 00 00 00 04 68 69 00");
  auto list = list_from(two);
  ASSERT_TRUE(list) << error_text(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], keyed);
  EXPECT_EQ((*list)[1], value_record("hi"));
}

TEST(RecordList, CountsAndFailures) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  ASSERT_TRUE(encode_record_list({}, w));
  EXPECT_EQ(out, hex("00 00 00 00"));
  auto empty = list_from(hex("FF FF FF FB"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* bytes;
    IoKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"00 00 00", IoKind::UnexpectedEof, "can't read i32"},
      {"00 00 00 01 10 00 00 00", IoKind::UnexpectedEof, "not enough for record"},
      {"00 00 00 01", IoKind::UnexpectedEof, "varint decoding no more bytes left"},
      {"00 00 00 01 00", IoKind::UnexpectedEof, "not enough buf for i8"},
      {"00 00 00 01 00 00 00 00", IoKind::UnexpectedEof, "not enough buf for bool"},
      {"00 00 00 01 00 00 00 00 02", IoKind::InvalidData, "not valid bool value"},
      {"00 00 00 02 10 00 00 00 00 04 68 69 00", IoKind::UnexpectedEof,
       "varint decoding no more bytes left"},
  };
  for (const auto& c : cases) {
    auto l = list_from(hex(c.bytes));
    EXPECT_EQ(error_kind(l), c.kind) << c.bytes;
    EXPECT_EQ(error_text(l), c.text) << c.bytes;
  }
  // A negative body length passes the length check; the fields decide.
  auto neg = list_from(hex("00 00 00 01 01 00 00 00 00 04 68 69 00"));
  ASSERT_TRUE(neg);
  EXPECT_EQ((*neg)[0], value_record("hi"));
}

TEST(RecordBytes, NegativeAndShortLengths) {
  auto neg = hex("01 61");
  Reader r{std::span<const std::uint8_t>(neg)};
  EXPECT_EQ(error_kind(decode_record_bytes(r)), IoKind::InvalidData);
  // A length past the input is an error, not a silently shorter value, and
  // allocates nothing from the declared length.
  auto cut = hex("FE FF FF FF 0F 61 62");
  Reader r2{std::span<const std::uint8_t>(cut)};
  auto v = decode_record_bytes(r2);
  EXPECT_EQ(error_kind(v), IoKind::UnexpectedEof);
  EXPECT_EQ(error_text(v),
            "not enough bytes for record key or value: expected 2147483647, found 2");
}

TEST(RecordBytes, SharedSlicesOfTheSource) {
  auto frame = Bytes::copy_from(hex("00 00 00 01 10 00 00 00 00 04 68 69 00"));
  Reader r(frame);
  auto list = decode_record_list(r);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].value.bytes.data(), frame.data() + 10);  // no copy
}

TEST(RecordBytes, DebugDisplay) {
  struct Case {
    std::string bytes;
    std::uint64_t max;
    std::string shown;
  };
  const std::string text20k(20000, 'a');
  const std::string text16k(16384, 'b');
  const Case cases[] = {
      {"{\"a\":1}", 16384, "{\"a\":1}"},
      {text20k, 16384, std::string(16384, 'a') + "..."},
      {text16k, 16384, std::string(16384, 'b') + "..."},
      {std::string("\0abc", 4), 16384, "values binary: (4 bytes)"},
      {"%PDF-1.4", 16384, "values binary: (8 bytes)"},
      {"\x89PNG\r\n", 16384, "values binary: (6 bytes)"},
      {std::string("\xEF\xBB\xBFx\0y", 6), 16384, std::string("\xEF\xBB\xBFx\0y", 6)},
      {std::string(1024, 'c') + std::string("\0", 1), 16384, std::string(1024, 'c') + '\0'},
      {"a\xFF"
       "b",
       16384,
       "a\xEF\xBF\xBD"
       "b"},
      {"abc", 0, "..."},
      {"", 16384, ""},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9..."},
      {"\xC3\xA9t\xC3\xA9", 1, "\xEF\xBF\xBD..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_bytes_debug(RecordBytes::from(c.bytes), c.max), c.shown) << c.bytes.size();
  }
}

TEST(RecordBytes, MaxStringDisplaySetting) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {nullptr, 16384},
      {"", 16384},
      {"+", 16384},
      {"-", 16384},
      {"+300", 300},
      {"300", 300},
      {"0", 0},
      {"-1", 16384},
      {"12a", 16384},
      {" 12", 16384},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 16384},
  };
  for (auto [text, want] : cases) {
    EXPECT_EQ(parse_max_string_display(text), want) << (text ? text : "(unset)");
  }
}

TEST(Record, TraceEvents) {
  auto sink = platform::log::CaptureSink::install();
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode(value_record("hi"), out, 0));
  Reader r{std::span<const std::uint8_t>(out)};
  ASSERT_TRUE(decode_from<Record>(r, 0));
  platform::log::set_sink(nullptr);
  std::vector<std::string> record_msgs;
  for (const auto& rec : sink->records()) {
    if (rec.target == "fluvio::codec::record") record_msgs.push_back(rec.message);
  }
  EXPECT_EQ(record_msgs, (std::vector<std::string>{"record encode as 8 bytes", "decoding record",
                                                   "record contains: 8 bytes", "offset delta: 0",
                                                   "decoding default asyncbuffer"}));
  EXPECT_EQ(debug_string(value_record("hi")),
            "Record { attributes: 0, timestamp_delta: 0, offset_delta: 0, key: None, value: hi, "
            "headers: 0 }");
}

// The list is decoded in one form with its trace events while a sink is
// installed and in another without (which reads records in their shortest
// forms by a way of its own): both must give the same records and encoded
// size, or the same error, for any input. Every prefix and every byte
// changed to a few telling values of a list that holds a key, a long varint
// and headers.
TEST(RecordList, TracedAndUntracedDecodingAgree) {
  Record keyed = value_record("value");
  keyed.key = RecordBytes::from("k");
  keyed.timestamp_delta = INT64_MIN;  // a ten-byte varint
  keyed.offset_delta = 300;
  keyed.headers = 2;
  std::vector<std::uint8_t> list;
  Writer w(list);
  ASSERT_TRUE(encode_record_list({value_record("a"), keyed, value_record("")}, w));

  auto outcome = [](const std::vector<std::uint8_t>& bytes) {
    auto shared = Bytes::copy_from(bytes);
    Reader r(shared);
    std::vector<Record> l;
    std::size_t size = 0;
    auto decoded = decode_record_list(r, l, size);
    if (!decoded)
      return fmt::format("error {} {}", static_cast<int>(error_kind(decoded)), error_text(decoded));
    std::size_t sum = 0;
    for (const auto& rec : l) sum += record_write_size(rec);
    EXPECT_EQ(size, sum) << codec_test::to_hex(bytes);
    return fmt::format("{} bytes {} at {}", size, debug_string(l), r.position());
  };
  std::vector<std::vector<std::uint8_t>> inputs;
  inputs.reserve(list.size() + 1 + list.size() * 6);  // every prefix, six changes of each byte
  for (std::size_t n = 0; n <= list.size(); ++n)
    inputs.emplace_back(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::uint8_t b : {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF}) {
      auto changed = list;
      changed[i] = b;
      inputs.push_back(changed);
    }
  }
  std::vector<std::string> untraced;
  untraced.reserve(inputs.size());
  for (const auto& in : inputs) untraced.push_back(outcome(in));
  auto sink = platform::log::CaptureSink::install();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(outcome(inputs[i]), untraced[i]) << codec_test::to_hex(inputs[i]);
  }
  platform::log::set_sink(nullptr);
  EXPECT_EQ(untraced[list.size()].rfind("error", 0), std::string::npos);  // the whole list
  // Traced: each record's events, and one per varint byte.
  std::size_t records = 0, var_bytes = 0;
  for (const auto& rec : sink->records()) {
    records += rec.message == "decoding record";
    var_bytes += rec.target == "fluvio::codec::varint";
  }
  EXPECT_GT(records, inputs.size());
  EXPECT_GT(var_bytes, records);
}

// The encoded size of a decoded list is that of its records' shortest
// forms, however they came; records in other forms may sit anywhere among
// those in their shortest forms.
TEST(RecordList, EncodedSizeIsThatOfTheShortestForms) {
  const std::string hi = "10 00 00 00 00 04 68 69 00 ";  // 9 bytes, the shortest form
  struct Case {
    std::string bytes;
    std::size_t records, size;
  };
  const Case cases[] = {
      {"00 00 00 02 " + hi + hi, 2, 18},
      // an offset delta of 0 in two bytes
      {"00 00 00 03 " + hi + "12 00 00 80 00 00 04 68 69 00 " + hi, 3, 27},
      // a body length of 8 in two bytes, then one of 1 (the fields decide)
      {"00 00 00 03 " + hi + "90 00 00 00 00 00 04 68 69 00 02 00 00 00 00 04 68 69 00", 3, 27},
      // a body length of 9 for 8 bytes of fields, a key, a header count
      {"00 00 00 03 12 00 00 00 00 04 68 69 00 " + hi + "14 00 00 00 01 02 6B 04 68 69 04", 3, 29},
      // a timestamp delta of 0 in eleven bytes
      {"00 00 00 02 " + hi + "24 00 80 80 80 80 80 80 80 80 80 80 00 00 00 04 68 69 00", 2, 18},
  };
  for (const auto& c : cases) {
    const auto bytes = Bytes::copy_from(hex(c.bytes));
    Reader r(bytes);
    std::vector<Record> l;
    std::size_t size = 0;
    ASSERT_TRUE(decode_record_list(r, l, size)) << c.bytes;
    EXPECT_EQ(l.size(), c.records) << c.bytes;
    EXPECT_EQ(size, c.size) << c.bytes;
    EXPECT_EQ(r.remaining(), 0u) << c.bytes;
    for (const auto& rec : l) EXPECT_EQ(rec.value.as_text(), "hi") << c.bytes;
  }
}

// A list decoded into one that held earlier records holds the new ones
// only, in its old allocation; an empty list empties it too.
TEST(RecordList, DecodedIntoAReusedListHoldsOnlyTheNewRecords) {
  std::vector<Record> into;
  into.reserve(64);
  for (int i = 0; i < 5; ++i) into.push_back(value_record("stale"));
  const auto* storage = into.data();

  const auto two =
      Bytes::copy_from(hex("00 00 00 02 10 00 00 00 00 04 68 69 00 "
                           "0E 00 00 02 00 02 61 00"));
  Reader r(two);
  ASSERT_TRUE(decode_record_list(r, into));
  ASSERT_EQ(into.size(), 2u);
  EXPECT_EQ(into[0].value.as_text(), "hi");
  EXPECT_EQ(into[1].value.as_text(), "a");
  EXPECT_EQ(into[1].offset_delta, 1);
  EXPECT_EQ(into.data(), storage);

  const auto none = Bytes::copy_from(hex("00 00 00 00"));
  Reader r0(none);
  ASSERT_TRUE(decode_record_list(r0, into));
  EXPECT_TRUE(into.empty());
}
