/*
 * Carries a success value or an error out of a function. A failing function returns `err(e)`,
 * whose `Unexpected` wrapper converts implicitly to the declared `Result`, while a success
 * converts from the plain value. Callers check `ok()` before `value()` or `error()`; `VELT_TRY`
 * does that check and returns the error early.
 */
#pragma once
// Result<T, E>: a value or an error, in the spirit of std::expected (which
// C++20 on g++ 12 does not have).

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace velt::base {

template <typename E>
struct Unexpected {
  E error;
};

// Decay makes the wrapper own its error: `err("x")` holds a `const char*`, which can then
// construct a `std::string` error.
template <typename E>
Unexpected<std::decay_t<E>> err(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Excluding `Result` itself leaves copies and moves to the implicit constructors.
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  // Going by index rather than type keeps `Result<int, int>` unambiguous.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // `*this` is an lvalue even here, so the move is needed to select the `&&` overload of
  // `value()`.
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename G>
  Result(Unexpected<G> e) : e_(std::move(e.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  E& error() & { assert(!ok()); return e_; }
  const E& error() const& { assert(!ok()); return e_; }
  E&& error() && { assert(!ok()); return std::move(e_); }

 private:
  // Exists on success too, so `E` must be default-constructible.
  E e_{};
  // Decides the outcome alone: `err(0)` in a `Result<void, int>` is still a failure, though `e_`
  // equals its default.
  bool failed_ = false;
};

}  // namespace velt::base

// Propagates the error of an expression yielding a Result; evaluates to the
// value otherwise. Uses a GNU statement expression (g++ and clang).
#define VELT_TRY(expr)                                       \
  __extension__({                                            \
    auto velt_try_r_ = (expr);                               \
    if (!velt_try_r_.ok())                                   \
      return ::velt::base::err(std::move(velt_try_r_).error()); \
    std::move(velt_try_r_).value();                          \
  })
