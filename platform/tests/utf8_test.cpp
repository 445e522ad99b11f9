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
