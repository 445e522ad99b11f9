// Result<T, E>: the value of a fallible operation, in the shape of
// std::expected (which the toolchains we build with do not all provide).
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// Carries either a value or an error out of a function, so failure travels as a return value. A
// failing function returns unexpected(e), whose Unexpected wrapper picks the error constructor of
// Result even where T and E are the same type. The caller tests the Result before it reads either
// side, or lets BRISK_TRY wrap the error again and return it.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Decaying makes the wrapper own its error: an lvalue is copied, an rvalue moved, and a string
// literal held as a const char* until Result converts it to its E.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The exclusions keep this greedy template from taking over copies of a Result, or an
  // Unexpected<E> when T could be built from one.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result> &&
                                                  !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit by design
  // Alternatives are chosen by index, not type: in a Result<int, int>, returning 3 gives index 0
  // and unexpected(3) gives index 1.
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e).error()) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  // Moves the value out but leaves the index alone, so has_value() stays true afterwards. With
  // NDEBUG the assert is gone and std::get throws std::bad_variant_access on the wrong side.
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

  // Copies the stored value, so T must be copyable; the fallback argument is evaluated even on
  // success.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is the default state, which is what `return {};` yields.
  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : error_(std::in_place, std::move(e).error()) {}  // NOLINT

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  // Unlike std::get above, dereferencing an empty optional is undefined once NDEBUG removes the
  // assert, so test first.
  E& error() & {
    assert(!has_value());
    return *error_;
  }
  const E& error() const& {
    assert(!has_value());
    return *error_;
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace platform

// Propagates the error of a Result expression out of the enclosing function.
#define BRISK_TRY(expr)                                                                \
  do {                                                                                 \
    auto&& brisk_try_r_ = (expr);                                                      \
    if (!brisk_try_r_) return ::platform::unexpected(std::move(brisk_try_r_).error()); \
  } while (0)
