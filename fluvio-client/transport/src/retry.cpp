/*
 * Turns a retry policy into a countdown of delays and renders both as debug text. Building the
 * delays fills in just the fields that the chosen strategy uses; after that, each request for the
 * next delay spends one retry and advances the state, until the count reaches zero. The growing
 * strategies saturate instead of overflowing, and a cap, if one is set, replaces a delay that has
 * outgrown it.
 */
#include "fluvio/transport/retry.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/debug.hpp"
#include "platform/saturating.hpp"

namespace fluvio::transport {

namespace {

nanoseconds millis(std::uint64_t ms) {
  // The most whole milliseconds that fit in nanoseconds. A larger count would overflow in the
  // conversion below, so it becomes the longest duration instead.
  constexpr std::uint64_t kMax = std::uint64_t(nanoseconds::max().count()) / 1'000'000;
  if (ms > kMax) return nanoseconds::max();
  return std::chrono::milliseconds(std::int64_t(ms));
}

// Whole units plus a fraction without trailing zeros: 1.5s, 20ms.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  // The padding keeps the fraction in its place: for 1'050'000'000 ns the fraction 50'000'000
  // becomes "050000000", then "05" once trimmed, so the text is "1.05s" and not "1.5s".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::string debug(BackoffKind kind) {
  switch (kind) {
    case BackoffKind::FixedDelay: return "FixedDelay";
    case BackoffKind::ExponentialBackoff: return "ExponentialBackoff";
    case BackoffKind::FibonacciBackoff: return "FibonacciBackoff";
  }
  return {};
}

std::string debug_duration(nanoseconds d) {
  // A negative duration prints as 0ns; cast directly, it would wrap to a huge unsigned value.
  const std::uint64_t ns = d.count() < 0 ? 0 : std::uint64_t(d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string RetryPolicy::debug() const {
  return platform::DebugStruct("RetryPolicy")
      .field("max_retries", std::to_string(max_retries))
      .field("initial_delay", debug_duration(initial_delay))
      .field("max_delay", debug_duration(max_delay))
      .field("timeout", debug_duration(timeout))
      .field("strategy", transport::debug(strategy))
      .finish();
}

RetryDelays RetryDelays::from_policy(const RetryPolicy& p) {
  RetryDelays d;
  d.kind_ = p.strategy;
  d.remaining_ = p.max_retries;
  switch (p.strategy) {
    case BackoffKind::FixedDelay: d.delay_ = p.initial_delay; break;
    case BackoffKind::ExponentialBackoff:
      // The initial delay is both the first delay and the factor for the next ones: 10 ms gives
      // 10, 100, 1000 ms. Parts of a millisecond are cut off, so 1.5 ms starts as 1.
      d.base_millis_ = d.current_millis_ = std::uint64_t(
          std::chrono::duration_cast<std::chrono::milliseconds>(p.initial_delay).count());
      d.max_delay_ = p.max_delay;
      break;
    case BackoffKind::FibonacciBackoff:
      // Equal starting values make the first delay come twice: 10 ms gives 10, 10, 20, 30, 50 ms.
      d.current_ = d.next_ = p.initial_delay;
      d.max_delay_ = p.max_delay;
      break;
  }
  return d;
}

RetryDelays RetryDelays::fixed(nanoseconds delay, std::uint64_t count) {
  RetryDelays d;
  d.kind_ = BackoffKind::FixedDelay;
  d.delay_ = delay;
  d.remaining_ = count;
  return d;
}

std::optional<nanoseconds> RetryDelays::next() {
  // Tested before the decrement, so the unsigned count cannot wrap and a spent object keeps
  // answering nullopt. A count of 3 means three delays, hence up to four attempts for a caller
  // that tries once before asking.
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  switch (kind_) {
    case BackoffKind::FixedDelay: return delay_;
    // With a cap of 250 ms and a base of 10 ms the delays are 10, 100, 250, 250. Once the cap is
    // passed the state stays as it is, and only the count goes on falling. A negative cap is
    // compared as zero.
    case BackoffKind::ExponentialBackoff: {
      // Compared in whole milliseconds: current > max  <=>  current > floor(max in ms).
      if (max_delay_ &&
          current_millis_ >
              std::uint64_t(std::max<std::int64_t>(0, max_delay_->count())) / 1'000'000)
        return *max_delay_;
      const nanoseconds d = millis(current_millis_);
      // Saturates at the largest 64-bit value, which millis() then turns into the longest
      // duration.
      current_millis_ = platform::sat_mul(current_millis_, base_millis_);
      return d;
    }
    case BackoffKind::FibonacciBackoff: {
      if (max_delay_ && current_ > *max_delay_) return *max_delay_;
      const nanoseconds d = current_;
      // The sum is taken before current_ is overwritten: from 20 and 30 ms this call returns 20
      // and leaves 30 and 50.
      const nanoseconds sum = platform::sat_add(current_, next_);
      current_ = next_;
      next_ = sum;
      return d;
    }
  }
  return std::nullopt;
}

std::string RetryDelays::debug() const {
  auto opt = [](const std::optional<nanoseconds>& d) {
    return platform::debug_opt(d, [](nanoseconds v) { return debug_duration(v); });
  };
  std::string inner;
  switch (kind_) {
    case BackoffKind::FixedDelay:
      inner = platform::DebugStruct("FixedDelay").field("delay", debug_duration(delay_)).finish();
      break;
    case BackoffKind::ExponentialBackoff:
      inner = platform::DebugStruct("ExponentialBackoff")
                  .field("base_millis", std::to_string(base_millis_))
                  .field("current_millis", std::to_string(current_millis_))
                  .field("max_delay", opt(max_delay_))
                  .finish();
      break;
    case BackoffKind::FibonacciBackoff:
      inner = platform::DebugStruct("FibonacciBackoff")
                  .field("current", debug_duration(current_))
                  .field("next", debug_duration(next_))
                  .field("max_delay", opt(max_delay_))
                  .finish();
      break;
  }
  // The kind's name appears twice, as the wrapper and as the struct inside it. The n field is what
  // is left, so it shrinks with each call of next().
  return platform::DebugStruct("Take")
      .field("iter", transport::debug(kind_) + "(" + inner + ")")
      .field("n", std::to_string(remaining_))
      .finish();
}

}  // namespace fluvio::transport
