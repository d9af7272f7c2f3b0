// Result<T>: a value or an Error, for functions that return one or the other.
//
// The invariants hold in every build, NDEBUG or not: a Result is never built from an empty
// Error, and the value of a failed Result is never read. Breaking either ends the process with
// a message on standard error naming what happened (and the error, when there is one), since
// going on would read a value that does not exist. Test with ok(); there is deliberately no
// conversion to bool, which would read the other way round from Error's.
// Thread-safety: as T; a Result is not changed by reading it.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"

namespace inverter {

namespace internal {
// Writes the broken Result invariant (and `err`'s text, when it holds one) to standard error
// and aborts.
[[noreturn]] void ResultInvariantBroken(const char* what, const Error& err);
}  // namespace internal

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (!error_) [[unlikely]] {
      internal::ResultInvariantBroken("Result built from an empty Error", error_);
    }
  }

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & {
    checkOk();
    return *value_;
  }
  const T& value() const& {
    checkOk();
    return *value_;
  }
  T&& value() && {
    checkOk();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void checkOk() const {
    if (error_) [[unlikely]] {
      internal::ResultInvariantBroken("value of a failed Result read", error_);
    }
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace inverter
