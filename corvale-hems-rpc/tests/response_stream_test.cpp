// The reader's stream parse: values split over reads, several per read,
// early ends against final errors and the error line.
#include "corvale_hems_rpc/rpc/response_stream.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/log_capture.hpp"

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

}  // namespace
