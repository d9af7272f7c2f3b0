/*
 * Wraps a non-blocking TCP socket as a Conn whose reads and writes block up to a deadline. They
 * try the system call first and, when it would block, sleep in WaitFd and try again, checking
 * closure and deadline on each pass. SharedFd counts the users of the descriptor, so a Close on
 * another thread postpones the real close until the last of them has left. Helpers for address and
 * error text sit alongside.
 */
#include "net/socket.h"

#include "net/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace inverter::net::internal {

SharedFd::~SharedFd() {
  // Once closed, the descriptor was released by Close or by the last user; nobody can still be
  // using it here, since users hold the owner alive.
  MutexLock lk(mu_);
  if (!closed_) ::close(fd_);
}

bool SharedFd::Acquire() {
  MutexLock lk(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void SharedFd::Release() {
  MutexLock lk(mu_);
  if (--users_ == 0 && closed_) ::close(fd_);
}

bool SharedFd::closed() const {
  MutexLock lk(mu_);
  return closed_;
}

// Returns true to the first caller only. With users still inside, closing at once would let the
// kernel reuse the number, and a user could then read from the wrong file; so the close is left to
// the last Release, and shutdown merely wakes those blocked on the socket.
bool SharedFd::Close(bool wake_users) {
  MutexLock lk(mu_);
  if (closed_) return false;
  closed_ = true;
  if (users_ == 0) {
    ::close(fd_);
  } else if (wake_users) {
    ::shutdown(fd_, SHUT_RDWR);
  }
  return true;
}

std::string ErrnoText(int e) {
  char buf[256];
  // The GNU strerror_r, which returns the text rather than filling buf in every case.
  std::string text = strerror_r(e, buf, sizeof buf);
  // Only a capital followed by a lower-case letter is changed: "Connection refused" becomes
  // "connection refused", while a leading acronym keeps its capitals.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return "?";
}

namespace {

// A port is decimal digits only, 0 to 65535; the resolver would also take a sign, blanks, a
// service name or a number beyond 16 bits (and cut it down to one), none of which anyone means.
bool CanonicalPort(std::string& port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow however long the
    // text is.
    if (value > 65535) return false;
  }
  port = std::to_string(value);  // "0502" is 502 to us; a resolver might read it otherwise
  return true;
}

}  // namespace

// "[::1]:502" gives host "::1" and port "502". An empty host passes, which ListenSocket takes as
// every interface. Both outputs may already be overwritten when the port proves invalid, so use
// them only on success.
Error SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) {
      return Errorf("address {}: missing ']' in address", address);
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Errorf("address {}: missing port in address", address);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Errorf("address {}: missing port in address", address);
    host = address.substr(0, colon);
    // An IPv6 address without brackets is ambiguous: "::1:502" splits at the last colon into "::1"
    // and "502", and the colons left in the host reject it.
    if (host.find(':') != std::string::npos) {
      return Errorf("address {}: too many colons in address", address);
    }
    port = address.substr(colon + 1);
  }
  if (!CanonicalPort(port)) return Errorf("address {}: invalid port", address);
  return Error();
}

// Returns 0 when the descriptor is ready, the time is up or a signal interrupted the wait, and an
// errno value otherwise. Zero therefore promises nothing: callers retry their system call and
// check the deadline themselves.
int WaitFd(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline != Deadline{}) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    tsp = &ts;
  }
  if (::ppoll(&p, 1, tsp, nullptr) < 0 && errno != EINTR) return errno;
  return 0;
}

namespace {

using Rep = Clock::duration::rep;

// A socket connection. The socket is non-blocking; every wait is a ppoll bounded by the deadline
// that was in force when the wait began.
class SocketConn final : public Conn {
 public:
  SocketConn(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

  // Polls with a zero time-out and consumes no data, so unread bytes stay for the next Read. A
  // connection closed on this side counts as closed too.
  bool PeerHasClosed() {
    FdUse use(fd_);
    if (!use) return true;
    pollfd p{fd_.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  IoResult Read(std::span<std::uint8_t> out) override {
    FdUse use(fd_);
    if (!use) return {0, OpError("read", kClosedText)};
    // recv with a zero-length buffer can return 0, which below would pass for the end of the
    // stream.
    if (out.empty()) return {};
    for (;;) {
      if (fd_.closed()) return {0, OpError("read", kClosedText)};
      Deadline dl = Load(read_deadline_);
      // Tested before recv, so an expired deadline fails the read even when bytes are waiting;
      // ReadNoWait is the way to fetch those.
      if (dl != Deadline{} && Clock::now() >= dl) return {0, TimeoutError("read")};
      ssize_t n = ::recv(fd_.fd(), out.data(), out.size(), 0);
      if (n > 0) return {static_cast<std::size_t>(n), Error()};
      if (n == 0) {
        // The shutdown in SharedFd::Close also makes recv return 0, so closed() tells a local
        // Close from the peer ending the stream.
        if (fd_.closed()) return {0, OpError("read", kClosedText)};
        return {0, ErrEndOfStream()};
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return {0, SysError("read", e)};
      if (int w = WaitFd(fd_.fd(), POLLIN, dl)) return {0, SysError("read", w)};
    }
  }

  IoResult ReadNoWait(std::span<std::uint8_t> out) override {
    FdUse use(fd_);
    if (!use || fd_.closed()) return {0, OpError("read", kClosedText)};
    if (out.empty()) return {};
    for (;;) {
      ssize_t n = ::recv(fd_.fd(), out.data(), out.size(), MSG_DONTWAIT);
      if (n > 0) return {static_cast<std::size_t>(n), Error()};
      if (n == 0) return {0, ErrEndOfStream()};
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return {};
      return {0, SysError("read", e)};
    }
  }

  IoResult Write(std::span<const std::uint8_t> in) override {
    FdUse use(fd_);
    if (!use) return {0, OpError("write", kClosedText)};
    std::size_t done = 0;
    while (done < in.size()) {
      if (fd_.closed()) return {done, OpError("write", kClosedText)};
      Deadline dl = Load(write_deadline_);
      if (dl != Deadline{} && Clock::now() >= dl) return {done, TimeoutError("write")};
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process. send may take only part: with 4 of 10 bytes
      // accepted, the next pass starts at offset 4.
      ssize_t n = ::send(fd_.fd(), in.data() + done, in.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        if (fd_.closed()) return {done, OpError("write", kClosedText)};
        return {done, SysError("write", e)};
      }
      if (int w = WaitFd(fd_.fd(), POLLOUT, dl)) return {done, SysError("write", w)};
    }
    return {done, Error()};
  }

  Error Close() override {
    if (!fd_.Close(/*wake_users=*/true)) return Error::New(std::string(kClosedText));
    return Error();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Error SetDeadline(Deadline t) override {
    if (fd_.closed()) return OpError("set", kClosedText);
    Store(read_deadline_, t);
    Store(write_deadline_, t);
    return Error();
  }
  Error SetReadDeadline(Deadline t) override {
    if (fd_.closed()) return OpError("set", kClosedText);
    Store(read_deadline_, t);
    return Error();
  }
  Error SetWriteDeadline(Deadline t) override {
    if (fd_.closed()) return OpError("set", kClosedText);
    Store(write_deadline_, t);
    return Error();
  }

 private:
  // Deadlines are kept as tick counts in atomics, so one thread can move them while another is in
  // Read or Write; 0 ticks equals Deadline{}, hence none.
  static Deadline Load(const std::atomic<Rep>& a) {
    return Deadline(Clock::duration(a.load(std::memory_order_acquire)));
  }
  static void Store(std::atomic<Rep>& a, Deadline t) {
    a.store(t.time_since_epoch().count(), std::memory_order_release);
  }

  Error OpError(std::string_view op, std::string_view what) const {
    return Errorf("{} tcp {}->{}: {}", op, local_, remote_, what);
  }
  Error SysError(std::string_view op, int e) const {
    return Errorf("{} tcp {}->{}: {}: {}", op, local_, remote_, op, ErrnoText(e));
  }
  Error TimeoutError(std::string_view op) const {
    return Error::New(fmt::format("{} tcp {}->{}: i/o timeout", op, local_, remote_), ErrorKind::kTimeout);
  }

  SharedFd fd_;
  const std::string local_;
  const std::string remote_;
  std::atomic<Rep> read_deadline_{0};  // Deadline{} = none
  std::atomic<Rep> write_deadline_{0};
};

}  // namespace

// Takes over fd, which SharedFd closes in the end. The addresses are looked up once here, so
// messages can still name both ends after the socket is closed; a failed lookup leaves "?".
std::shared_ptr<Conn> NewSocketConn(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  std::string l = "?", r = "?";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
    l = SockaddrText(reinterpret_cast<sockaddr*>(&local), llen);
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) == 0) {
    r = SockaddrText(reinterpret_cast<sockaddr*>(&remote), rlen);
  }
  return std::make_shared<SocketConn>(fd, std::move(l), std::move(r));
}

}  // namespace inverter::net::internal

namespace inverter::net {

bool PeerHasClosed(Conn& conn) {
  // Connections of another kind are not probed and give false, so false does not prove that the
  // peer is still there.
  auto* s = dynamic_cast<internal::SocketConn*>(&conn);
  return s != nullptr && s->PeerHasClosed();
}

}  // namespace inverter::net
