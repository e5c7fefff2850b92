// Errors as values.
//
// An Error carries a message, the name of its kind (what Go-style "%T" prints), an optional numeric
// code and an optional cause. Functions that can fail return Result<T>: either a value or an
// Error. Callers log the error and go on; exceptions are reserved for programming faults.
//
// Error and Result are plain values: copy them freely; they are not synchronised.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kx {

class Error {
 public:
  Error() = default;  // the empty error: ok() is true
  explicit Error(std::string message, std::string kind = "*errors.errorString",
                 std::optional<long long> code = std::nullopt)
      : message_(std::move(message)), kind_(std::move(kind)), code_(code), set_(true) {}

  // Wraps cause: Message() is "message: <cause message>" unless message already says it all.
  static Error Wrap(const Error& cause, const std::string& message,
                    std::string kind = "*fmt.wrapError") {
    Error e(message + ": " + cause.Message(), std::move(kind), cause.code_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  // The same error remembering what caused it; the message is unchanged (the cause is for
  // diagnostics that want the detail behind a summary).
  Error WithCause(const Error& cause) const {
    Error e = *this;
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  bool ok() const { return !set_; }
  explicit operator bool() const { return set_; }  // true when there is an error

  const std::string& Message() const { return message_; }
  const std::string& Kind() const { return kind_; }
  const std::optional<long long>& Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  bool operator==(const Error& o) const { return set_ == o.set_ && message_ == o.message_; }

 private:
  std::string message_;
  std::string kind_;
  std::optional<long long> code_;
  std::shared_ptr<const Error> cause_;
  bool set_ = false;
};

// Result<T>: a value or an Error. Result<void> is spelt Error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(runtime/explicit)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(runtime/explicit)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The error; the empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kx
