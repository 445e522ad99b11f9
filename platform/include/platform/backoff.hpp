// Reconnect back-off shared by the reconnecting loops: each delay is the
// previous one times a factor plus 0-500 random milliseconds, never more
// than one day.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// A duration as whole seconds and nanoseconds below one second, wide enough
// that multiplying it can saturate instead of wrapping.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }
  // Saturates at the largest value a steady-clock wait can take.
  std::chrono::nanoseconds to_chrono() const;
  // Seconds with a fractional part, as the back-off log lines show them.
  double as_secs_f64() const { return double(secs) + double(nanos) / 1e9; }
  float as_secs_f32() const { return float(as_secs_f64()); }

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

struct ReconnectBackoff {
  static constexpr Duration kStart{1, 0};
  static constexpr std::uint32_t kFactor = 2;
  static constexpr Duration kBound{86'400, 0};
  static constexpr std::uint32_t kMaxRandomMillis = 500;

  Duration delay = kStart;
  std::uint32_t factor = kFactor;
};

// Advances the sequence: stores the next delay in b.delay and returns it.
Duration next_backoff_delay(ReconnectBackoff& b);

// The same step with a given random addition (0-500 ms), for tests.
Duration next_backoff_delay(ReconnectBackoff& b, std::uint32_t random_millis);

// The failed attempts of a reconnecting loop: each one advances the delay
// and the count that its "Next connection attempt (number N) in S seconds"
// line shows.
struct RetryLoop {
  ReconnectBackoff backoff;
  std::uint32_t attempts = 0;  // failed so far

  struct Step {
    Duration delay;        // to wait before the next attempt
    std::uint32_t number;  // of the next attempt
  };
  Step failed() {
    const Duration delay = next_backoff_delay(backoff);
    return {delay, ++attempts};
  }
};

}  // namespace platform
