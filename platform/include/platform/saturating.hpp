// Integer and duration arithmetic that stops at the ends of the type's range
// instead of overflowing (undefined for signed types, wrapping for unsigned
// ones): for values a peer or a setting chooses, and for limits that may be
// "never".
#pragma once

#include <chrono>
#include <concepts>
#include <limits>
#include <type_traits>

namespace platform {

template <std::integral T>
constexpr T sat_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T sat_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return T{0};
}

template <std::integral T>
constexpr T sat_mul(T a, T b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return std::numeric_limits<T>::max();
}

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> sat_add(std::chrono::duration<Rep, Period> a,
                                                     std::chrono::duration<Rep, Period> b) {
  return std::chrono::duration<Rep, Period>(sat_add(a.count(), b.count()));
}

// `from` plus `d`, or the clock's last instant when that lies beyond it (a
// wait of "never"); `from` itself for no wait or a negative one.
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> deadline_after(
    std::chrono::time_point<Clock, Dur> from, std::chrono::duration<Rep, Period> d) {
  using Point = std::chrono::time_point<Clock, Dur>;
  if (d <= d.zero()) return from;
  if (d >= Point::max() - from) return Point::max();
  return from + std::chrono::duration_cast<Dur>(d);
}

}  // namespace platform
