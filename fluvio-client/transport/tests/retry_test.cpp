/*
 * Checks the delay sequences that retry policies expand to, the debug text of policies and
 * durations, and the reading of the socket wait from text. No runtime, connection or clock takes
 * part, so a failure points at arithmetic, formatting or parsing. Sequences are drained to their
 * end before they are compared, which checks their length along with their values.
 */
#include "fluvio/transport/retry.hpp"

#include <gtest/gtest.h>

#include "fluvio/transport/socket_wait.hpp"

namespace fluvio::transport {
namespace {

using namespace std::chrono_literals;

// The loop tests whether a delay is present, not its value, so a delay of zero is kept. It ends
// only because the sequence is finite.
std::vector<nanoseconds> all(RetryDelays d) {
  std::vector<nanoseconds> out;
  while (auto x = d.next()) out.push_back(*x);
  return out;
}

TEST(RetryDelays, SequencesOfEachStrategy) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<nanoseconds> expected;
  };
  auto policy = [](BackoffKind k, nanoseconds initial, std::uint64_t n, nanoseconds max = 200s) {
    RetryPolicy p;
    p.strategy = k;
    p.initial_delay = initial;
    p.max_retries = n;
    p.max_delay = max;
    return p;
  };
  using K = BackoffKind;
  // The exponential strategy multiplies by the initial delay in whole milliseconds: 20, 20*20 =
  // 400, 400*20 = 8000. A start of 1 s gives 1000*1000 ms = 1000 s, cut to 200 s; 500 us truncates
  // to 0 and stays there.
  std::vector<Case> cases = {
      {"default", RetryPolicy{}, {20ms, 400ms, 8s, 160s}},
      {"exponential cut to the maximum",
       policy(K::ExponentialBackoff, 1s, 4),
       {1s, 200s, 200s, 200s}},
      {"exponential from 1 ms", policy(K::ExponentialBackoff, 1ms, 3), {1ms, 1ms, 1ms}},
      {"exponential below 1 ms", policy(K::ExponentialBackoff, 500us, 2), {0ms, 0ms}},
      {"fibonacci", policy(K::FibonacciBackoff, 20ms, 6), {20ms, 20ms, 40ms, 60ms, 100ms, 160ms}},
      {"fibonacci cut", policy(K::FibonacciBackoff, 20ms, 5, 40ms), {20ms, 20ms, 40ms, 40ms, 40ms}},
      {"fixed ignores the maximum", policy(K::FixedDelay, 5s, 3, 1s), {5s, 5s, 5s}},
      {"no retries", policy(K::ExponentialBackoff, 20ms, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all(RetryDelays::from_policy(c.policy)), c.expected);
  }
}

TEST(RetryDelays, HugeValuesSaturate) {
  RetryPolicy p;
  // This is 10^8 ms, so the second delay would be 10^16 ms, or 10^22 ns, beyond the roughly
  // 9.2*10^18 that a signed 64-bit count holds. The result must stick at the maximum instead of
  // wrapping.
  p.initial_delay = 100000s;
  p.max_delay = nanoseconds::max();
  p.max_retries = 5;
  auto d = all(RetryDelays::from_policy(p));
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d.back(), nanoseconds::max());
}

TEST(RetryDelays, DebugForms) {
  EXPECT_EQ(RetryPolicy{}.debug(),
            "RetryPolicy { max_retries: 4, initial_delay: 20ms, max_delay: 200s, timeout: 300s, "
            "strategy: ExponentialBackoff }");
  EXPECT_EQ(RetryDelays::from_policy(RetryPolicy{}).debug(),
            "Take { iter: ExponentialBackoff(ExponentialBackoff { base_millis: 20, "
            "current_millis: 20, max_delay: Some(200s) }), n: 4 }");
  EXPECT_EQ(debug_duration(1500ms), "1.5s");
  EXPECT_EQ(debug_duration(7ns), "7ns");
}

TEST(SocketWait, ParsesTheEnvironmentText) {
  struct Case {
    const char* text;
    std::uint64_t secs;
  };
  // Text that is not entirely an unsigned decimal number falls back to 60, as does one too large
  // for 64 bits. A leading plus is accepted, and "0" is a real value, not a request for the
  // default.
  const Case cases[] = {{nullptr, 60},
                        {"", 60},
                        {" 30", 60},
                        {"-1", 60},
                        {"30a", 60},
                        {"+", 60},
                        {"99999999999999999999", 60},
                        {"30", 30},
                        {"+30", 30},
                        {"0", 0},
                        {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(parse_socket_wait(c.text), c.secs);
  }
}

}  // namespace
}  // namespace fluvio::transport
