// The retry policy of produce requests and the sequence of waits it makes,
// which the retrying send of the versioned socket takes one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace fluvio::transport {

using std::chrono::nanoseconds;

enum class BackoffKind { FixedDelay, ExponentialBackoff, FibonacciBackoff };

struct RetryPolicy {
  std::uint64_t max_retries = 4;
  nanoseconds initial_delay = std::chrono::milliseconds(20);
  nanoseconds max_delay = std::chrono::seconds(200);
  nanoseconds timeout = std::chrono::seconds(300);
  BackoffKind strategy = BackoffKind::ExponentialBackoff;

  // RetryPolicy { max_retries: 4, initial_delay: 20ms, max_delay: 200s, ... }
  std::string debug() const;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

std::string debug(BackoffKind kind);
// A duration in its compact form: 20ms, 200s, 1.5s, 250µs, 7ns.
std::string debug_duration(nanoseconds d);

// A limited sequence of delays.
class RetryDelays {
 public:
  static RetryDelays from_policy(const RetryPolicy& policy);
  static RetryDelays fixed(nanoseconds delay, std::uint64_t count);

  // The next delay, or nullopt when no retry is left.
  std::optional<nanoseconds> next();
  std::uint64_t remaining() const { return remaining_; }
  // Take { iter: ExponentialBackoff(ExponentialBackoff { ... }), n: 4 }
  std::string debug() const;

 private:
  BackoffKind kind_ = BackoffKind::FixedDelay;
  nanoseconds delay_{0};                                // FixedDelay
  std::uint64_t base_millis_ = 0, current_millis_ = 0;  // ExponentialBackoff
  nanoseconds current_{0}, next_{0};                    // FibonacciBackoff
  std::optional<nanoseconds> max_delay_;
  std::uint64_t remaining_ = 0;
};

}  // namespace fluvio::transport
