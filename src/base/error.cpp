#include "base/error.h"

namespace inverter {

struct Error::Node {
  std::string message;
  ErrorKind kind;
  Error cause;
};

ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kOther; }
Error Error::cause() const { return node_ ? node_->cause : Error(); }

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(message), kind, Error()}));
}

Error Error::Wrap(std::string message, Error cause) {
  ErrorKind kind = cause.kind();
  return Error(std::make_shared<const Node>(Node{std::move(message), kind, std::move(cause)}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& ErrEndOfStream() {
  static const Error* e = new Error(Error::New("EOF", ErrorKind::kEndOfStream));
  return *e;
}

const Error& ErrUnexpectedEnd() {
  static const Error* e = new Error(Error::New("unexpected EOF", ErrorKind::kUnexpectedEnd));
  return *e;
}

}  // namespace inverter
