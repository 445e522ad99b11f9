/*
 * Pins down which texts SemVer::parse accepts, what it keeps of them, and how the parsed versions
 * compare.
 */
#include "platform/semver.hpp"

#include <gtest/gtest.h>

using platform::SemVer;

TEST(SemVer, ParsesAndKeepsItsParts) {
  auto v = SemVer::parse("0.15.1-alpha.1+build.007");
  // Stops the test here when parsing fails, as the lines below dereference the result.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 15u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_EQ(v->pre, "alpha.1");
  EXPECT_EQ(v->build, "build.007");
  EXPECT_EQ(v->to_string(), "0.15.1-alpha.1+build.007");
  // 2^64 - 1, the largest value that fits; one more is among the refused texts below.
  EXPECT_EQ(SemVer::parse("18446744073709551615.0.0")->major, UINT64_MAX);
  // Identifiers may hold hyphens, and "0a" may start with a zero because it is not purely numeric,
  // unlike the refused "01".
  EXPECT_TRUE(SemVer::parse("1.2.3-x-y--z.0a"));
  EXPECT_TRUE(SemVer::parse("1.2.3+-"));
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad : {"",
                          "1",
                          "1.2",
                          "1.2.3.4",
                          "01.2.3",
                          "1.02.3",
                          "1.2.03",
                          "v1.2.3",
                          " 1.2.3",
                          "1.2.3 ",
                          "1.2.3-",
                          "1.2.3+",
                          "1.2.3-a..b",
                          "1.2.3-01",
                          "1.2.3-a$",
                          "1.2.3+a+b",
                          "18446744073709551616.0.0",
                          "1..3",
                          "-1.2.3",
                          "1.2.x"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

// Numeric identifiers compare as numbers (beta.2 before beta.11), and build metadata counts too,
// though SemVer precedence ignores it: 0.9.0 sorts below 0.9.0+build.1.
TEST(SemVer, TotalOrder) {
  // Each version below the next.
  const char* ascending[] = {"0.8.9",      "0.9.0-alpha",   "0.9.0-alpha.1", "0.9.0-alpha.beta",
                             "0.9.0-beta", "0.9.0-beta.2",  "0.9.0-beta.11", "0.9.0-rc.1",
                             "0.9.0",      "0.9.0+build.1", "0.9.0+build.2", "0.9.0+build.a",
                             "0.9.1",      "0.10.0",        "1.0.0",         "10.0.0"};
  // Compares neighbours only, so a new version must go in at its sorted place.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemVer::parse(ascending[i]), b = *SemVer::parse(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b, a);
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(*SemVer::parse("1.2.3-a+b"), *SemVer::parse("1.2.3-a+b"));
  // Minor 15 beats 9 as a number; compared as text, "0.15.1" would sort first.
  EXPECT_GE(*SemVer::parse("0.15.1"), *SemVer::parse("0.9.0"));
}
