// The one way an operation reports a failure to its caller: a value, or the error text of why
// there is none. Shaped like C++23's std::expected<T, std::string>, so that it can give way to
// it once both compilers here take <expected>.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvo {

// The error side, as std::unexpected.
template <typename E = std::string>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

Unexpected(const char*)->Unexpected<std::string>;

template <typename T, typename E = std::string>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : value_(std::in_place_index<0>) {}
  Expected(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  template <typename G>
  Expected(Unexpected<G> error)  // NOLINT: implicit, as std::expected
      : value_(std::in_place_index<1>, E(std::move(error).error())) {}

  bool has_value() const { return value_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Only with has_value().
  T& value() & { return std::get<0>(value_); }
  const T& value() const& { return std::get<0>(value_); }
  T&& value() && { return std::get<0>(std::move(value_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only without has_value().
  const E& error() const& { return std::get<1>(value_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> value_;
};

// An operation with nothing to return but success.
template <typename E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <typename G>
  Expected(Unexpected<G> error)  // NOLINT: implicit, as std::expected
      : error_(E(std::move(error).error())), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const E& error() const& { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace orvo
