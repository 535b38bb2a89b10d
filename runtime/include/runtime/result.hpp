/*
 * A caller tests a Result before reading it: the general form holds either a value or an Error,
 * while the void form holds only an optional Error, whose absence means success.
 */
#pragma once
// Errors as values: every fallible operation at a module boundary returns a Result.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace runtime {

// One line of lower-case text, the cause appended after ": ".
struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, like the Error constructor below, so a function can return a plain value or
  // fail("...") directly.
  Result(T value)
      : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Throws std::bad_variant_access when an Error is held, as do the operators built on it.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Lets std::move(r).value() move the value out; *std::move(r) gives only a const reference.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  // Precondition: has_value() is false. Dereferencing the empty optional is undefined, whereas the
  // general form throws.
  [[nodiscard]] const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

inline Error fail(std::string message) {
  return Error{std::move(message)};
}

}  // namespace runtime
