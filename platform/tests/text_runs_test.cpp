// debug_str and utf8_lossy copy runs of plain bytes at once; here each is
// held against a byte-at-a-time rendering of the same rule on inputs made of
// the pieces where a run ends: escapes, control bytes, DEL, valid and broken
// UTF-8, placed at every offset around the eight-byte steps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "platform/debug.hpp"
#include "platform/plain_run.hpp"
#include "platform/utf8.hpp"

namespace {

std::string debug_str_bytewise(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + '"';
}

std::string utf8_lossy_bytewise(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const platform::Utf8Step step = platform::utf8_step(s, i);
    out.append(step.kind == platform::Utf8Step::Valid ? s.substr(i, step.len)
                                                      : std::string_view("\xEF\xBF\xBD"));
    i += step.len > 0 ? step.len : 1;
  }
  return out;
}

const std::string_view kPieces[] = {
    "a",        "plain text", "\"",       "\\",           std::string_view("\0", 1),
    "\n",       "\r",         "\t",       "\x01",         "\x1f",
    "\x7f",     "\xC3\xA9",   "\xE2\x82", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
    "\xED\xA0", "\xFF",       "\x80",     "\xC0\xAF",     "\xF4\x90\x80\x80",
};

TEST(TextRuns, MatchTheByteAtATimeRendering) {
  std::mt19937 rng(36);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1), count(0, 12);
  for (int round = 0; round < 4000; ++round) {
    std::string s(std::size_t(round % 19), 'x');
    for (std::size_t n = count(rng); n > 0; --n) s += kPieces[piece(rng)];
    ASSERT_EQ(platform::debug_str(s), debug_str_bytewise(s)) << debug_str_bytewise(s);
    ASSERT_EQ(platform::utf8_lossy(s), utf8_lossy_bytewise(s)) << debug_str_bytewise(s);
  }
  EXPECT_EQ(platform::debug_str(""), "\"\"");
  EXPECT_EQ(platform::utf8_lossy(""), "");
}

// Every byte value at every place of a 24-byte text: the eight-byte scan
// stops where a byte-by-byte one does.
TEST(TextRuns, PlainRunEndsAtTheFirstEscapedByte) {
  const auto bytewise = [](std::string_view s, std::size_t from, auto escaped) {
    while (from < s.size() && !escaped(static_cast<unsigned char>(s[from]))) ++from;
    return from;
  };
  const auto common = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string s(24, 'x');
      s[at] = static_cast<char>(b);
      for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
        ASSERT_EQ(platform::plain_run_end<platform::Plain::Json>(s, from),
                  bytewise(s, from, common));
        ASSERT_EQ(platform::plain_run_end<platform::Plain::Debug>(s, from),
                  bytewise(s, from, [&](unsigned char c) { return common(c) || c == 0x7f; }))
            << b << " at " << at;
        ASSERT_EQ(platform::plain_run_end<platform::Plain::Ascii>(s, from),
                  bytewise(s, from, [&](unsigned char c) { return common(c) || c >= 0x7f; }))
            << b << " at " << at;
      }
    }
  }
}

}  // namespace
