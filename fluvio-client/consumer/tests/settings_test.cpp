/*
 * Pins down the pure rules behind a consumer's settings, mostly by running tables of inputs
 * through one function at a time. The builder tests cover which missing option is reported and
 * what a settings object holds when only the topic is given. The offset tests follow an Offset
 * from its debug text to the absolute position it resolves to against a partition's start and last
 * offsets. Every expectation is computed in memory, so no test needs a peer or depends on another
 * having run.
 */
#include "fluvio/consumer/settings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace consumer_test {
namespace {

using namespace fluvio::consumer;
namespace codec = fluvio::codec;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// The whole text must be one decimal int32 with at most one sign; otherwise the default comes back
// instead of an error. 2147483647 is kept, while 2147483648, one past the maximum, gives 1048890.
// Negative numbers are accepted as they are.
TEST(MaxFetchBytes, TextRule) {
  const struct {
    const char* text;
    std::int32_t want;
  } cases[] = {
      {nullptr, 1048890},
      {"+5", 5},
      {"-5", -5},
      {"5", 5},
      {"", 1048890},
      {"+", 1048890},
      {"-", 1048890},
      {" 5", 1048890},
      {"5 ", 1048890},
      {"2147483647", 2147483647},
      {"2147483648", 1048890},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-2147483649", 1048890},
      {"99999999999999999999999", 1048890},
      {"0x10", 1048890},
      {"1e3", 1048890},
      {"+-5", 1048890},
  };
  for (const auto& c : cases) {
    // Keeps the null row distinguishable from the empty-text row in a failure message.
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(parse_max_fetch_bytes(c.text), c.want);
  }
  EXPECT_EQ(kDefaultMaxFetchBytes, 1048890);
}

TEST(ConsumerSettingsBuilder, ErrorsInOrderAndDefaults) {
  // Both the topic and the consumer id are missing here, so this also fixes the order of the
  // checks: topic first.
  auto no_topic = ConsumerSettingsBuilder().offset_strategy(OffsetCommitMode::Auto).build();
  ASSERT_FALSE(no_topic);
  EXPECT_EQ(no_topic.error().display(),
            "Consumer config error: Missing required config option: topic");

  for (auto mode : {OffsetCommitMode::Manual, OffsetCommitMode::Auto}) {
    auto no_id = ConsumerSettingsBuilder().topic("t").offset_strategy(mode).build();
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().display(),
              "Consumer config error: Consumer id is required when using offset strategy");
  }

  auto s = ConsumerSettingsBuilder().topic("t").build();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->topic, "t");
  EXPECT_TRUE(s->partitions.empty());
  EXPECT_FALSE(s->consumer_id);
  EXPECT_EQ(s->offset_strategy, OffsetCommitMode::None);
  EXPECT_EQ(s->flush_period, std::chrono::seconds(10));
  EXPECT_FALSE(s->stop_at_end);
  EXPECT_EQ(s->max_bytes, max_fetch_bytes());
  EXPECT_EQ(s->isolation, codec::Isolation::ReadUncommitted);
  EXPECT_TRUE(s->smartmodules.empty());

  // An explicit size is stored unchanged, even a negative one.
  auto explicit_bytes = ConsumerSettingsBuilder().topic("t").max_bytes(-3).build();
  ASSERT_TRUE(explicit_bytes);
  EXPECT_EQ(explicit_bytes->max_bytes, -3);
}

TEST(Offset, DebugForm) {
  EXPECT_EQ(Offset::from_beginning(0).debug(), "Offset { inner: FromBeginning(0) }");
  EXPECT_EQ(Offset::from_end(3).debug(), "Offset { inner: FromEnd(3) }");
  EXPECT_EQ(Offset::absolute(-5).debug(), "Offset { inner: Absolute(-5) }");
}

// Relative offsets are clamped into [start, last]: 500 from the beginning is 100 + 500 = 600, cut
// to 250, and 1000 from the end is 250 - 1000 = -750, raised to 100. Absolute offsets are only
// raised to 0. When start exceeds last, start wins.
TEST(StartOffset, Table) {
  const struct {
    Offset at;
    std::int64_t start, last, want;
  } cases[] = {
      {Offset::from_beginning(0), 100, 250, 100},
      {Offset::from_beginning(500), 100, 250, 250},
      {Offset::from_end(10), 100, 250, 240},
      {Offset::from_end(1000), 100, 250, 100},
      {Offset::absolute(10), 100, 250, 10},  // not clamped
      {Offset::absolute(-5), 100, 250, 0},
      {Offset::from_beginning(-50), 100, 250, 100},
      {Offset::from_end(-50), 100, 250, 250},
      // A peer that reports start above last: no range to clamp into.
      {Offset::from_beginning(0), 300, 250, 300},
      {Offset::from_end(0), 300, 250, 300},
      // Negative peer offsets are raised to 0.
      {Offset::from_beginning(0), -20, -10, 0},
      // Peer values at the ends of the range saturate instead of overflowing.
      {Offset::from_beginning(kMax), 100, kMax, kMax},
      {Offset::from_end(kMin), 0, kMax, kMax},
      {Offset::from_end(kMax), kMin, 5, 0},
      {Offset::from_beginning(kMin), kMin, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.debug() + " start " + std::to_string(c.start) + " last " +
                 std::to_string(c.last));
    EXPECT_EQ(resolve_start_offset(c.at.inner, c.start, c.last), c.want);
  }
  // The first argument minus the second, saturating: kMax - (-1) would overflow and stays at kMax.
  EXPECT_EQ(record_count(250, 100), 150);
  EXPECT_EQ(record_count(kMax, -1), kMax);
  EXPECT_EQ(record_count(kMin, 1), kMin);
}

codec::Versions versions(std::vector<codec::ApiVersionKey> keys) {
  codec::Versions v;
  v.api_versions = std::move(keys);
  return v;
}

// Only ranges under key 1003 count, and 23 is preferred over 22. A range ending at 21 gives 17,
// and so does 24 to 30, although 17 lies outside it. With two entries for the key, the second is
// considered too.
TEST(StreamFetchVersion, Table) {
  const struct {
    std::vector<codec::ApiVersionKey> keys;
    std::int16_t want;
  } cases[] = {
      {{{1003, 0, 21}}, 17},  {{{1003, 10, 30}}, 23},
      {{{1003, 22, 22}}, 22}, {{{1003, 0, 21}, {1003, 22, 23}}, 23},
      {{{1002, 0, 30}}, 17},  {{}, 17},
      {{{1003, 24, 30}}, 17},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_fetch_version(versions(c.keys)), c.want);
}

}  // namespace
}  // namespace consumer_test
