/*
 * Builds and reads the immutable nodes behind Error handles. Each factory allocates a fresh node,
 * whose address is the error's identity; a wrapper's node owns its cause, which forms the chain
 * that Is walks.
 */
#include "base/error.h"

#include <unistd.h>

#include <cstdlib>

#include "base/result.h"

namespace inverter {

struct Error::Node {
  std::string message;
  ErrorKind kind;
  Error cause;
  ErrorDetail detail;
};

ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kOther; }
Error Error::cause() const { return node_ ? node_->cause : Error(); }
ErrorDetail Error::detail() const { return node_ ? node_->detail : ErrorDetail{}; }

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(message), kind, Error(), {}}));
}

Error Error::New(std::string message, ErrorDetail detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), ErrorKind::kOther, Error(), detail}));
}

Error Error::Wrap(std::string message, Error cause) {
  // Copying the kind up lets IsTimeout and its like answer for a wrapper without walking the
  // chain.
  ErrorKind kind = cause.kind();
  return Error(std::make_shared<const Node>(Node{std::move(message), kind, std::move(cause), {}}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

bool Error::Is(const Error& target) const {
  // Raw pointers suffice, as this handle keeps the whole chain alive. An empty target matches
  // nothing, not even an empty error.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& ErrEndOfStream() {
  // Made once, so that every call returns the same identity, and never deleted, so it stays usable
  // during static destruction.
  static const Error* e = new Error(Error::New("EOF", ErrorKind::kEndOfStream));
  return *e;
}

const Error& ErrUnexpectedEnd() {
  static const Error* e = new Error(Error::New("unexpected EOF", ErrorKind::kUnexpectedEnd));
  return *e;
}

namespace internal {

void ResultInvariantBroken(const char* what, const Error& err) {
  // Straight to the descriptor, so that nothing is left in a buffer when abort follows.
  auto put = [](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
      // A failed write ends the output, so that abort is still reached.
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  put("fatal: ");
  put(what);
  if (err) {
    put(": ");
    put(err.message());
  }
  put("\n");
  std::abort();
}

}  // namespace internal

}  // namespace inverter
