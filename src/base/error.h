// Errors as values: a message, an optional wrapped cause, a kind and an optional typed detail.
//
// An Error is a cheap, immutable handle (a shared pointer); the default-constructed Error means
// "no error". Wrapping keeps the cause reachable, and Is() asks whether a given error value
// (compared by identity, not by text) occurs anywhere in the chain, which is how sentinels such
// as a skippable misread are recognised. A detail (a domain and an integer code in it) carries
// what a caller may need to recover as data, such as a Modbus exception code, so that nobody
// has to parse a message. Thread-safe: handles may be copied and read anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace inverter {

enum class ErrorKind {
  kOther,
  kTimeout,        // a deadline passed
  kEndOfStream,    // the stream ended before the first byte
  kUnexpectedEnd,  // the stream ended after some but not all bytes
};

// The space an ErrorDetail's code belongs to. Domains are compared by identity: each is one
// object with static storage, defined by the library whose codes it holds.
struct ErrorDomain {
  const char* name;
};

// A typed detail of one error (not of its causes): no domain means no detail.
struct ErrorDetail {
  const ErrorDomain* domain = nullptr;
  std::int64_t code = 0;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther);
  // A new error with its own identity and a typed detail.
  static Error New(std::string message, ErrorDetail detail);
  // A new error whose text is `message` (normally already holding the cause's text, as "%w"
  // does) and whose cause is `cause`. Its kind is the cause's kind; it has no detail of its own.
  static Error Wrap(std::string message, Error cause);

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& message() const;
  ErrorKind kind() const;
  // This error's own detail; an empty detail for no error and for errors made without one.
  ErrorDetail detail() const;
  // The wrapped cause, or no error.
  Error cause() const;

  // Whether `target` (by identity) is this error or any of its wrapped causes.
  bool Is(const Error& target) const;
  bool IsTimeout() const { return kind() == ErrorKind::kTimeout; }
  bool IsEndOfStream() const { return kind() == ErrorKind::kEndOfStream; }
  bool IsUnexpectedEnd() const { return kind() == ErrorKind::kUnexpectedEnd; }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A new error from a {fmt} format ("%v" in the original formats: the value's text).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// "prefix: %w": the cause's text after the prefix, and the cause kept reachable.
inline Error WrapPrefix(std::string_view prefix, Error cause) {
  std::string text = fmt::format("{}: {}", prefix, cause.message());
  return Error::Wrap(std::move(text), std::move(cause));
}

// The shared stream-end errors; compare with Is() or the kind helpers.
const Error& ErrEndOfStream();    // "EOF"
const Error& ErrUnexpectedEnd();  // "unexpected EOF"

}  // namespace inverter

template <>
struct fmt::formatter<inverter::Error> : fmt::formatter<std::string_view> {
  auto format(const inverter::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
