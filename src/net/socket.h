// Internal to the net library: what dialling, listening and the socket connection share.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "net/conn.h"

namespace inverter::net::internal {

// A file descriptor that several threads may use while one of them closes it. Closing while a
// call is in progress shuts the socket down (which wakes that call) and leaves the descriptor
// open until the last user has released it, so a descriptor number is never reused under a
// thread that still polls it.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // False once closed; on true the caller must Release().
  bool Acquire() EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);
  // False when already closed. `wake_users` shuts the socket down so that blocked calls return.
  bool Close(bool wake_users) EXCLUDES(mu_);
  int fd() const { return fd_; }

 private:
  mutable Mutex mu_;
  const int fd_;
  bool closed_ GUARDED_BY(mu_) = false;
  int users_ GUARDED_BY(mu_) = 0;
};

// Holds one use of a SharedFd for a scope.
class FdUse {
 public:
  explicit FdUse(SharedFd& fd) : fd_(fd), ok_(fd.Acquire()) {}
  ~FdUse() {
    if (ok_) fd_.Release();
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  SharedFd& fd_;
  bool ok_;
};

inline constexpr std::string_view kClosedText = "use of closed network connection";

// The operating system's reason for errno `e`, worded as the rest of our messages ("connection
// refused", not "Connection refused").
std::string ErrnoText(int e);
// "ip:port", or "[ip6]:port".
std::string SockaddrText(const sockaddr* sa, socklen_t len);
// Splits "host:port" / "[host]:port" (the host may be empty: ":9455") and checks the port:
// decimal digits only, 0 to 65535, handed back without leading zeros. An empty address has no
// port; a caller with a default port (HTTP's 80) puts it in first. Errors name the whole
// address: "address ADDR: missing port in address", "address ADDR: invalid port", and the like.
Error SplitHostPort(const std::string& address, std::string& host, std::string& port);

// Waits until `fd` is ready for `events` or `deadline` passes (Deadline{}: no bound). Returns
// 0 on readiness or time-out (the caller re-checks its deadline), or an errno value.
int WaitFd(int fd, short events, Deadline deadline);

// Wraps a connected non-blocking socket; takes ownership of `fd`.
std::shared_ptr<Conn> NewSocketConn(int fd);

}  // namespace inverter::net::internal
