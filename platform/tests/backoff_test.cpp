/*
 * Checks the reconnect delay: a step multiplies the stored delay by the factor, adds a random part
 * of 0 to 500 ms, cuts the sum at 86,400 seconds and stores it back for the next step. Tests
 * either let the random part be drawn or pass it in for exact results.
 */
#include "platform/backoff.hpp"

#include <gtest/gtest.h>

using platform::Duration;
using platform::next_backoff_delay;
using platform::ReconnectBackoff;

namespace {
constexpr Duration ms(std::uint64_t m) { return {m / 1000, std::uint32_t(m % 1000 * 1'000'000)}; }
}  // namespace

TEST(Backoff, RangesOfOneStep) {
  struct Case {
    Duration start;
    std::uint32_t factor;
    Duration lo, hi;
  };
  // In the last row 2^63 seconds doubled would wrap to 0 in 64 bits, so it must saturate before
  // the bound applies.
  const Case cases[] = {
      {{1, 0}, 2, ms(2000), ms(2500)},
      {{1, 500'000'000}, 3, ms(4500), ms(5000)},   // nanoseconds carry into seconds
      {{43'200, 0}, 2, {86'400, 0}, {86'400, 0}},  // random part lands on the bound or is cut
      {{86'400, 0}, 2, {86'400, 0}, {86'400, 0}},
      {{7, 0}, 0, ms(0), ms(500)},  // the random part alone
      {{7, 0}, 1, ms(7000), ms(7500)},
      {Duration::max(), 2, {86'400, 0}, {86'400, 0}},  // overflow saturates, then bounds
      {{UINT64_MAX / 2 + 1, 0}, 2, {86'400, 0}, {86'400, 0}},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      // Built anew for each draw, since the call overwrites the delay it starts from.
      ReconnectBackoff b{c.start, c.factor};
      Duration d = next_backoff_delay(b);
      EXPECT_GE(d, c.lo);
      EXPECT_LE(d, c.hi);
      EXPECT_EQ(d.nanos % 1'000'000, 0u) << "whole milliseconds";
      EXPECT_EQ(b.delay, d);
    }
  }
}

TEST(Backoff, ExtremesOfTheRandomPart) {
  ReconnectBackoff b;
  EXPECT_EQ(next_backoff_delay(b, 0), ms(2000));
  EXPECT_EQ(next_backoff_delay(b, 500), ms(4500));
  // 86,399.8 s plus 0.5 s is 86,400.3 s, cut to the bound.
  ReconnectBackoff near{{86'399, 800'000'000}, 1};
  EXPECT_EQ(next_backoff_delay(near, 500), (Duration{86'400, 0}));
}

TEST(Backoff, ReachesTheBoundWithinSeventeenStepsAndStaysThere) {
  ReconnectBackoff b;
  int steps = 0;
  while (b.delay < ReconnectBackoff::kBound) {
    Duration prev = b.delay;
    Duration d = next_backoff_delay(b);
    if (d < ReconnectBackoff::kBound) {
      EXPECT_GE(d.as_secs_f64(), prev.as_secs_f64() * 2);
      EXPECT_LE(d.as_secs_f64(), prev.as_secs_f64() * 2 + 0.5);
    }
    ++steps;
  }
  // With no random part, 1 s doubled 16 times is 65,536 s, still below 86,400; the 17th step
  // reaches the bound.
  EXPECT_LE(steps, 17);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next_backoff_delay(b), ReconnectBackoff::kBound);
}

TEST(Backoff, RandomPartCoversItsRange) {
  bool saw_low = false, saw_high = false;
  for (int i = 0; i < 20000 && !(saw_low && saw_high); ++i) {
    ReconnectBackoff b{{0, 0}, 0};
    auto d = next_backoff_delay(b);
    saw_low |= d.nanos < 50'000'000;
    saw_high |= d.nanos > 450'000'000;
  }
  EXPECT_TRUE(saw_low && saw_high);
}
