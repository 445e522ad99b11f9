// The reader's stream parse: values split over reads, several per read,
// early ends against final errors and the error line.
#include "corvale_hems_rpc/rpc/response_stream.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/log_capture.hpp"
#include "stream_oracle.hpp"

using namespace corvale_hems_rpc;

namespace {

// One read's outcome as text: "-" nothing handed on; otherwise the list with
// each message as its id and each parse error as "E".
std::string show(const std::optional<ParseResults>& r) {
  if (!r) return "-";
  std::string s = "[";
  for (const auto& e : *r) {
    if (s.size() > 1) s += ',';
    if (const auto* m = std::get_if<TalvikResponse>(&e))
      s += std::to_string(m->id);
    else
      s += 'E';
  }
  return s + "]";
}

struct Case {
  std::string name;
  std::vector<std::string> reads;
  std::vector<std::string> outcomes;  // one per read
};

class StreamReads : public ::testing::TestWithParam<Case> {};

TEST_P(StreamReads, Table) {
  ResponseStream stream;
  const auto& c = GetParam();
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    EXPECT_EQ(show(stream.feed(c.reads[i])), c.outcomes[i]) << "read " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, StreamReads,
    ::testing::Values(
        Case{"two_in_one_read", {R"({"id":1}{"id":2})"}, {"[1,2]"}},
        Case{"split_second_value",
             {std::string(R"({"id":1})") +
                  std::string(R"({"id":2,"status":"success"})").substr(0, 12),
              std::string(R"({"id":2,"status":"success"})").substr(12)},
             {"-", "[1,2]"}},
        Case{"whitespace_only_read", {"{\"id\":1}\n", "\r\n"}, {"[1]", "[]"}},
        Case{"garbage_between", {R"({"id":1}xyz{"id":2})"}, {"[1,E]"}},
        Case{"final_error_in_incomplete_value", {R"({"id":1}{"id":2,"id":3)"}, {"[1,E]"}},
        Case{"split_utf8_char", {"{\"id\":4,\"notification\":\"\xc3", "\xa9\"}"}, {"-", "[4]"}},
        Case{"invalid_utf8", {"{\"id\":4,\"notification\":\"\xc3\x28\"}"}, {"[E]"}},
        Case{"scalar_value", {R"({"id":1} 5 {"id":2})"}, {"[1,E]"}},
        Case{"byte_by_byte",
             {"[", "7", ",", "n", "u", "l", "l", ",null,null,null", "]"},
             {"-", "-", "-", "-", "-", "-", "-", "-", "[7]"}},
        Case{"recovers_after_error", {"}{", R"({"id":9})"}, {"[E]", "[9]"}},
        Case{"too_deep",
             {R"({"id":1,"params":)" + std::string(127, '[') + std::string(127, ']') + "}"},
             {"[E]"}}),
    [](const auto& info) { return info.param.name; });

TEST(ResponseStreamTest, ErrorLineShowsTheWholeBuffer) {
  auto capture = platform::log::CaptureSink::install();
  ResponseStream stream;
  // The first value arrives in a read of its own, incomplete, so the buffer
  // at the error holds both reads.
  EXPECT_EQ(show(stream.feed("{\"id\":1")), "-");
  EXPECT_EQ(show(stream.feed("}\xff}")), "[1,E]");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Error);
  EXPECT_EQ(records[0].target, "corvale_hems_rpc::rpc::response");
  EXPECT_EQ(records[0].message,
            "Error parsing the json slice: expected value at line 1 column 9 - Buffer: "
            "[123,34,105,100,34,58,49,125,255,125] - {\"id\":1}\xEF\xBF\xBD}");
  EXPECT_EQ(stream.buffered(), 0u);
}

TEST(ResponseStreamTest, ErrorPositionCountsLinesAcrossResumedReads) {
  auto capture = platform::log::CaptureSink::install();
  ResponseStream stream;
  EXPECT_EQ(show(stream.feed("{\"id\":1}\n{\"id\":2}\r\n{\"id\"")), "-");
  EXPECT_EQ(show(stream.feed(":3}\n ?")), "[1,2,3,E]");
  ASSERT_EQ(capture->records().size(), 1u);
  EXPECT_EQ(capture->records()[0].message.rfind(
                "Error parsing the json slice: expected value at line 4 column 2 - Buffer: ", 0),
            0u);
}

// A pass that never ends at a value boundary still hands on its complete
// values once enough of them are held; what comes after them, an error's
// position included, is as if the pass had gone on whole.
TEST(ResponseStreamTest, ALongPassHandsOnItsValuesOnTheWay) {
  auto capture = platform::log::CaptureSink::install();
  ResponseStream stream;
  const std::size_t held = ResponseStream::kMaxHeldValues;
  std::string values, expected = "[";
  for (std::size_t i = 1; i <= held + 5; ++i) {
    values += "{\"id\":" + std::to_string(i) + "}\n";
    if (i > 1) expected += ',';
    expected += std::to_string(i);
  }
  EXPECT_EQ(show(stream.feed("{\"id\":1}\n{\"id\"")), "-");
  EXPECT_EQ(show(stream.feed(":2}\n" + values.substr(values.find("{\"id\":3}")) + "{\"id\"")),
            expected + "]");
  EXPECT_EQ(show(stream.feed(":99} ?")), "[99,E]");
  ASSERT_EQ(capture->records().size(), 1u);
  EXPECT_EQ(
      capture->records()[0].message.rfind("Error parsing the json slice: expected value at line " +
                                              std::to_string(held + 6) + " column 11 - Buffer: ",
                                          0),
      0u)
      << capture->records()[0].message;
}

// Values back to back, read in full areas that never end at a value boundary
// (as when the reader runs behind a flood and every read fills its area): the
// buffer keeps only what is not yet handed on, instead of the whole stream
// since the pass began, and a later error still counts its column from there.
TEST(ResponseStreamTest, AReaderBehindAFloodHoldsOnlyTheBytesNotYetHandedOn) {
  auto capture = platform::log::CaptureSink::install();
  constexpr std::size_t kArea = 4096, kValues = 2000;
  // 40 bytes each after one leading space: no multiple of the area ends a value.
  std::string text = " ";
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < kValues; ++i) {
    const std::uint64_t id = 1'000'000'000 + i;
    ids.push_back(id);
    text += "{\"id\":" + std::to_string(id) + ",\"notification\":\"N.Yab\"}";
  }
  ASSERT_EQ(text.size(), 1 + kValues * 40);
  const std::size_t error_at = text.size() + 1;
  text += " ?";
  ResponseStream stream;
  std::vector<std::uint64_t> got;
  std::size_t most = 0;
  for (std::size_t at = 0; at < text.size(); at += kArea) {
    auto r = stream.feed(std::string_view(text).substr(at, kArea));
    most = std::max(most, stream.buffered());
    if (!r) continue;
    for (const auto& e : *r) {
      if (const auto* m = std::get_if<TalvikResponse>(&e)) got.push_back(m->id);
    }
  }
  EXPECT_EQ(got, ids);
  EXPECT_LE(most, ResponseStream::kMaxHeldValues * 40 + kArea + 40);
  ASSERT_EQ(capture->records().size(), 1u);
  const std::string line = capture->records()[0].message;
  EXPECT_EQ(line.rfind("Error parsing the json slice: expected value at line 1 column " +
                           std::to_string(error_at + 1) + " - Buffer: ",
                       0),
            0u)
      << line.substr(0, 120);
}

TEST(ResponseStreamTest, Utf8Lossy) {
  EXPECT_EQ(utf8_lossy("a\xc3\xa9"), "a\xc3\xa9");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Random messages joined with random whitespace, cut at random points: every
// message arrives once and in order, and lists leave only at value boundaries.
TEST(ResponseStreamTest, RandomCutsDeliverEveryMessageOnce) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::string text;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 30; ++i) {
      std::uint64_t id = rng();
      ids.push_back(id);
      text += std::string(rng() % 3, ' ');
      if (rng() % 2) {
        text += "{\"status\":\"success\",\"params\":{\"w\":[1.5,\"\xc3\xa9\"]},\"id\":" +
                std::to_string(id) + "}";
      } else {
        text += "[" + std::to_string(id) + ",null,\"n\\u00e9\",[{}],null]";
      }
      text += std::string(rng() % 2, '\n');
    }
    ResponseStream stream;
    std::vector<std::uint64_t> got;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t n = std::min<std::size_t>(1 + rng() % 40, text.size() - at);
      auto r = stream.feed(std::string_view(text).substr(at, n));
      at += n;
      if (!r) continue;
      for (const auto& e : *r) {
        ASSERT_TRUE(std::holds_alternative<TalvikResponse>(e));
        got.push_back(std::get<TalvikResponse>(e).id);
      }
    }
    EXPECT_EQ(got, ids);
    EXPECT_EQ(stream.buffered(), 0u);
  }
}

// Feeds `reads` to a ResponseStream and to a full reparse at every read: the
// results, the error texts and the buffer in the error line must agree.
void expect_same_as_reparse(const std::vector<std::string>& reads, const std::string& what) {
  auto logs = platform::log::CaptureSink::install();
  ResponseStream stream;
  rpc_oracle::ReparseEveryRead oracle;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto got = stream.feed(reads[i]);
    auto want = oracle.feed(reads[i]);
    ASSERT_EQ(got.has_value(), want.has_value()) << what << " read " << i;
    if (!got) continue;
    ASSERT_EQ(*got, *want) << what << " read " << i;
    bool failed = !want->empty() && std::holds_alternative<ResponseParseError>(want->back());
    if (failed) {
      auto messages = logs->messages();
      ASSERT_FALSE(messages.empty());
      const std::string tail = " - " + utf8_lossy(oracle.last_pass);
      const std::string& line = messages.back();
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << what;
    }
  }
  EXPECT_EQ(stream.scanner_misses(), 0u) << what;
}

// Streams chosen for the places where the reader stops early or decides by
// type: each is fed whole, cut once at every byte, and byte by byte.
const std::vector<std::string> kTricky = {
    R"({"id":1}{"id":2})",
    R"({"id":"x","params":[1,2]})",
    R"({"id":{"a":1}} {"id":2})",
    R"({"id":[1]})",
    R"({"id":-5})",
    R"({"id":1.5})",
    R"({"id":123456789012345678901234})",
    R"({"id":1,"id":2})",
    R"({"id":1,"i\u0064":2})",
    R"({"i\u0064":7,"par\u0061ms":{"k":[1]}})",
    R"({"params":{"a":[1,2,{"b":null}]},"id":3,"status":"success"})",
    R"({"id":1,"status":{"error":null}})",
    R"({"id":1,"status":{"error":5}})",
    R"({"id":1,"status":{"bogus":null}})",
    R"({"id":1,"status":{"error":null,"x":1}})",
    R"({"id":1,"status":{"error":[1]}})",
    R"({"id":1,"status":"weird"})",
    R"({"id":1,"status":[1]})",
    R"({"id":1,"status":{}})",
    R"({"id":1,"notification":5})",
    R"({"id":1,"error":{"a":1}})",
    R"([1,"success",null,{"a":1},null])",
    R"([1,2,3,4,5,6])",
    R"([1,"success","n",null,"e",7])",
    R"([1])",
    R"([])",
    R"({"status":"success"})",
    R"({"zz":{"a":[1,{"b":"c"}]},"id":5})",
    "{\"id\":1,\"notification\":\"a\\u00e9\\ud83d\\ude00b\xc3\xa9\"}",
    R"({"id":1,"notification":"\ud800x"})",
    R"({"id":1,"notification":"\udc00"})",
    R"({"id":1,"notification":"\x"})",
    "{\"id\":1,\"notification\":\"\x01\"}",
    "{\"id\":1,\"zz\":\"\xc3\x28\"}",
    "{\"id\":1,\"zz\":\"\xf0\x9f\x98\x80\"}",
    R"({"id":1,"params":[1e999]})",
    R"({"id":1,"params":[1e400,2]})",
    R"({"id":1,"params":[-0,0.5e-3,1E+2,1e-400]})",
    R"({"id":1,"params":[01]})",
    R"({"id":1,"params":[-]})",
    R"({"id":1,"params":[1.]})",
    R"({"id":1,"params":[1e]})",
    R"({"id":1,"params":[1e+]})",
    R"({"id":1,"params":[tru]})",
    R"({"id":1,"params":[true,false,null]})",
    R"({"id":1,"x":nul})",
    R"(5 {"id":1})",
    R"(-12.5e3{"id":1})",
    R"("str"{"id":1})",
    "true",
    R"(null{"id":2})",
    "-",
    "x",
    R"({"id":1,})",
    R"([1,])",
    R"({"id" 1})",
    R"({"id":1 "x":2})",
    "{,}",
    "}{",
    "]",
    "{\"id\":1}\n\n{\"id\":2,\n\"x\":[\n1,\n2\n]}\r\n",
    "{\"id\":1,\n\"params\":[1,\n2,}\n",
    R"({"id":1,"status":"success","error":"e","notification":"n","params":{}})",
    R"({"id":1,"params":)" + std::string(126, '[') + std::string(126, ']') + "}",
    R"({"id":1,"params":)" + std::string(127, '[') + std::string(127, ']') + "}",
    R"({"id":1,"skip":)" + std::string(300, '[') + std::string(300, ']') + "}",
    R"([1,null,null,)" + std::string(127, '[') + std::string(127, ']') + ",null]",
};

TEST(ResponseStreamTest, SameAsAFullReparseAtEveryRead) {
  for (const std::string& base : kTricky) {
    // Followed by a good value, so that what an error leaves behind shows.
    const std::string text = base + R"( {"id":99})";
    expect_same_as_reparse({text}, text);
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      expect_same_as_reparse({text.substr(0, cut), text.substr(cut)}, text);
    }
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    expect_same_as_reparse(bytes, text);
  }
}

// Random soups of JSON pieces cut at random points.
TEST(ResponseStreamTest, RandomPiecesSameAsAFullReparse) {
  static const char* pieces[] = {"{",
                                 "}",
                                 "[",
                                 "]",
                                 ",",
                                 ":",
                                 " ",
                                 "\n",
                                 "\"id\"",
                                 "\"status\"",
                                 "\"params\"",
                                 "\"error\"",
                                 "\"notification\"",
                                 "\"x\"",
                                 "1",
                                 "-",
                                 "0",
                                 ".5",
                                 "e9",
                                 "e999",
                                 "true",
                                 "null",
                                 "\"success\"",
                                 "\"\\u00e9\"",
                                 "\"\\ud83d\\ude00\"",
                                 "\"\xc3\xa9\"",
                                 "\xc3",
                                 "\"error\":null",
                                 "{\"id\":7}",
                                 "[8,null,null,null,null]",
                                 "\\",
                                 "\"",
                                 "x"};
  std::mt19937 rng(777);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = 1 + int(rng() % 30);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t len = std::min<std::size_t>(1 + rng() % 8, text.size() - at);
      reads.push_back(text.substr(at, len));
      at += len;
    }
    expect_same_as_reparse(reads, text);
    if (::testing::Test::HasFailure()) return;
  }
}

// Long passes that hand values on early (no read ends at a value boundary
// until the tail), ending in each of the tricky tails, errors among them, cut
// into reads of a few sizes: the results, the error positions counted from
// the pass's start and the buffer shown in the error line agree with a full
// reparse that hands on the same values.
TEST(ResponseStreamTest, EarlyHandOnSameAsAFullReparse) {
  std::vector<std::string> head;
  std::string value = "{\"id\":0}";
  for (int i = 1; i <= 70; ++i) {
    const std::string next = "{\"id\":" + std::to_string(i) + "}";
    head.push_back(value.substr(3) + next.substr(0, 3));
    value = next;
  }
  for (const std::string& tail : kTricky) {
    const std::string rest = value.substr(3) + tail + R"( {"id":99})";
    for (std::size_t size : {1u, 3u, 7u, 64u}) {
      std::vector<std::string> reads = {"{\"i"};
      reads.insert(reads.end(), head.begin(), head.end());
      for (std::size_t at = 0; at < rest.size(); at += size) reads.push_back(rest.substr(at, size));
      expect_same_as_reparse(reads, tail);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace

namespace {

constexpr ValueLimits kSmall{64, 1024};

std::vector<std::string> errors(const platform::log::CaptureSink& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == platform::log::Level::Error) out.push_back(r.message);
  }
  return out;
}

}  // namespace

// A value past the bound is dropped with one line naming its size, its bytes
// are not kept, and the values around it are delivered: those before it at
// once, those after it once its end is found through strings, escapes and
// nested brackets.
TEST(ResponseStreamTest, AValuePastTheBoundIsDroppedAndReadingGoesOnAfterIt) {
  const std::string inner = R"([{"a":"\"]}"},[[]],"\\"])";
  const std::string pad(100, 'x');
  auto dropping = [](std::size_t received) {
    return "Dropping a JSON value from the energy server: " + std::to_string(received) +
           " bytes received, larger than the limit of 64 bytes; reading goes on after its end";
  };
  const std::string nested = R"({"id":1}{"id":2,"params":[)" + inner + ",\"" + pad;
  const std::string plain = R"({"id":2,"params":")" + pad;
  const std::string whole = R"({"id":2,"params":")" + pad + "\"}";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> outcomes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"across_reads",
       {nested, pad + "\"]}", R"( {"id":3})"},
       {"[1]", "[]", "[3]"},  // a read that ends with the value ends a pass
       dropping(nested.size() - 8)},
      {"end_and_next_in_the_same_read",
       {plain, "\"}{\"id\":3}"},
       {"-", "[3]"},
       dropping(plain.size())},
      {"whole_in_one_read",
       {R"({"id":1})" + whole + R"({"id":3})"},
       {"[1,3]"},
       "Dropped a JSON value of " + std::to_string(whole.size()) +
           " bytes from the energy server: larger than the limit of 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = platform::log::CaptureSink::install();
    ResponseStream stream(kSmall);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(show(stream.feed(c.reads[i])), c.outcomes[i]) << "read " << i;
      EXPECT_LE(stream.buffered(), kSmall.value_bytes + c.reads[i].size());
    }
    EXPECT_EQ(errors(*capture), std::vector<std::string>{c.line});
    EXPECT_FALSE(stream.endless());
  }
}

// A string that never ends costs no more than the bound, however long it
// goes on; past the skip limit the stream gives up on it, for good.
TEST(ResponseStreamTest, AnEndlessStringIsHeldWithinTheBoundThenGivenUp) {
  auto capture = platform::log::CaptureSink::install();
  ResponseStream stream(kSmall);
  EXPECT_EQ(show(stream.feed(R"({"id":2,"params":")")), "-");
  const std::string area(100, 'x');
  std::size_t sent = 18;
  while (!stream.endless() && sent < 10 * kSmall.skip_bytes) {
    EXPECT_EQ(show(stream.feed(area)), "-");
    sent += area.size();
    EXPECT_LE(stream.buffered(), kSmall.value_bytes + area.size() + 8);
  }
  EXPECT_TRUE(stream.endless());
  EXPECT_GT(sent, kSmall.skip_bytes);
  EXPECT_LE(sent, kSmall.skip_bytes + area.size());
  EXPECT_EQ(show(stream.feed(R"("}{"id":3})")), "-");  // nothing after it counts now
  ASSERT_EQ(errors(*capture).size(), 1u);
  EXPECT_EQ(errors(*capture)[0].rfind("Dropping a JSON value from the energy server: ", 0), 0u);
}

// The line of a syntax error shows the start of a large buffer, not all of it.
TEST(ResponseStreamTest, TheErrorLineOfALargeBufferShowsItsStart) {
  auto capture = platform::log::CaptureSink::install();
  ResponseStream stream;
  const std::string value = R"({"id":1,"params":")" + std::string(100'000, 'y') + "\"}";
  EXPECT_EQ(show(stream.feed(value + "xyz")), "[1,E]");
  const auto lines = errors(*capture);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_LT(line.size(), ResponseStream::kShownBytes * 5 + 200);
  EXPECT_EQ(line.rfind("Error parsing the json slice: expected value at line 1 column 100021 - "
                       "Buffer: [123,34,105,100,34,",
                       0),
            0u)
      << line.substr(0, 200);
  EXPECT_NE(line.find(",121]... - {\"id\":1,\"params\":\"yyy"), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 6), "yyy...");
}
