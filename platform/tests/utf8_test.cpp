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
