#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

TEST(Utf8Lossy, ReplacesEachBrokenSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"brisk-daemon", "brisk-daemon"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated three-byte sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // broken by an ASCII byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // four-byte sequence
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::utf8_lossy(in), out);
}

// The check and the repair judge alike, at every place of a bad byte relative
// to the eight-byte ASCII runs the check skips over.
TEST(Utf8Valid, AgreesWithTheRepair) {
  const std::string seqs[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "\xED\xA0\x80",
                              "\xC0\xAF", "\xF4\x90\x80\x80"};
  for (const auto& seq : seqs) {
    for (std::size_t lead = 0; lead < 18; ++lead) {
      for (const std::string tail : {"", "x", "abcdefghij"}) {
        std::string s(lead, 'a');
        s += seq;
        s += tail;
        EXPECT_EQ(platform::utf8_valid(s), platform::utf8_lossy(s) == s) << lead;
      }
    }
  }
  EXPECT_TRUE(platform::utf8_valid(""));
  EXPECT_FALSE(platform::utf8_valid("abcdefgh\x80"));
}

TEST(Utf8Decode, GivesTheCodePointOfAWellFormedSequenceOnly) {
  struct Case {
    std::string bytes;
    std::size_t at;
    char32_t value;  // 0 with len 0: nothing decodes there
    std::size_t len;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1},
      {"x\xC3\xA9", 1, U'\u00E9', 2},
      {"\xE2\x80\xA8", 0, U'\u2028', 3},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4},
      {"\xC0\xAF", 0, 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0, 0},  // past U+10FFFF
      {"\xE2\x80", 0, 0, 0},          // cut off
      {"\xC3\xA9", 1, 0, 0},          // a continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto d = platform::utf8_decode(c.bytes, c.at);
    if (c.len == 0) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->len, c.len);
  }
}
