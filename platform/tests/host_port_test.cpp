/*
 * Runs a table of address texts through split_host_port and compares the host, the port and
 * whether the host stood in brackets. Without brackets the last colon divides the text, so
 * "::1:9010" gives "::1" and "9010"; with them, a colon must follow the closing bracket.
 */
#include "platform/host_port.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct Case {
  std::string_view text;
  bool ok;
  std::string_view host;
  std::string_view port;
  bool bracketed;
};

TEST(SplitHostPort, TakesEveryFormOfAddress) {
  const Case cases[] = {
      {"127.0.0.1:2223", true, "127.0.0.1", "2223", false},
      {"[::1]:9003", true, "::1", "9003", true},
      {"[fe80::1%2]:9003", true, "fe80::1%2", "9003", true},
      {"::1:9010", true, "::1", "9010", false},  // as cluster metadata joins them
      {"localhost:9003", true, "localhost", "9003", false},
      {"host:", true, "host", "", false},  // the caller judges the port
      {":9003", true, "", "9003", false},
      {"[::1]:", true, "::1", "", true},
      {"[]:1", true, "", "1", true},
      {"127.0.0.1", false, {}, {}, false},
      {"", false, {}, {}, false},
      {"[::1]", false, {}, {}, false},
      {"[::1]9003", false, {}, {}, false},
      {"[::1:9003", false, {}, {}, false},
  };
  for (const auto& c : cases) {
    const auto hp = platform::split_host_port(c.text);
    ASSERT_EQ(hp.has_value(), c.ok) << c.text;
    // A rejected text has no parts to compare; the assertion above has already matched the outcome
    // with ok.
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
    EXPECT_EQ(hp->bracketed, c.bracketed) << c.text;
  }
}

}  // namespace
