/*
 * Computes growing, randomised reconnect delays. Each step multiplies the stored delay, adds
 * random milliseconds, caps the sum and stores it again, so the random part is multiplied in later
 * steps too. Arithmetic on split seconds and nanoseconds saturates at Duration::max() instead of
 * wrapping.
 */
#include "platform/backoff.hpp"

#include <random>

#include "platform/random.hpp"

namespace platform {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

Duration mul_saturating(Duration d, std::uint32_t factor) {
  unsigned __int128 secs = static_cast<unsigned __int128>(d.secs) * factor;
  std::uint64_t nanos = std::uint64_t(d.nanos) * factor;  // < 2^62, cannot overflow
  // Whole seconds carry over: 1.5 s times 3 gives 3 s and 4,500,000,000 ns, which becomes 7 s and
  // 500,000,000 ns.
  secs += nanos / kNanosPerSec;
  if (secs > UINT64_MAX) return Duration::max();
  return {static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

Duration add_saturating(Duration d, std::uint64_t add_nanos) {
  std::uint64_t nanos = d.nanos + add_nanos;
  std::uint64_t carry = nanos / kNanosPerSec;
  if (d.secs > UINT64_MAX - carry) return Duration::max();
  return {d.secs + carry, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

std::uint32_t draw_random_millis() {
  std::uniform_int_distribution<std::uint32_t> dist(0, ReconnectBackoff::kMaxRandomMillis);
  return dist(thread_random());
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  using std::chrono::nanoseconds;
  // Stopping one second short of the limit leaves room for the nanos part to be added without
  // overflowing.
  constexpr std::uint64_t kMaxSecs = nanoseconds::max().count() / kNanosPerSec - 1;
  if (secs >= kMaxSecs) return nanoseconds(std::int64_t(kMaxSecs * kNanosPerSec));
  return nanoseconds(std::int64_t(secs * kNanosPerSec + nanos));
}

Duration next_backoff_delay(ReconnectBackoff& b, std::uint32_t random_millis) {
  Duration next =
      add_saturating(mul_saturating(b.delay, b.factor), std::uint64_t(random_millis) * 1'000'000);
  if (next > ReconnectBackoff::kBound) next = ReconnectBackoff::kBound;
  b.delay = next;
  return next;
}

Duration next_backoff_delay(ReconnectBackoff& b) {
  return next_backoff_delay(b, draw_random_millis());
}

}  // namespace platform
