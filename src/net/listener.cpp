#include "net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "net/socket.h"

namespace inverter::net {

namespace {

// Accept waits on the listening socket and on an eventfd that Close signals; shutting a
// listening socket down is not a portable way to wake a blocked accept.
class TCPListener final : public Listener {
 public:
  TCPListener(int fd, int wake_fd, std::string addr) : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)) {}
  ~TCPListener() override {
    (void)Close();
    ::close(wake_fd_);
  }

  Result<std::shared_ptr<Conn>> Accept() override {
    internal::FdUse use(fd_);
    if (!use) return ClosedError();
    for (;;) {
      if (fd_.closed()) return ClosedError();
      int c = ::accept4(fd_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        int one = 1;
        (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return internal::NewSocketConn(c);
      }
      int e = errno;
      // A peer that gave up before we took its connection is not our failure.
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        return Errorf("accept tcp {}: accept: {}", addr_, ErrnoText(e));
      }
      pollfd p[2] = {{fd_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return Errorf("accept tcp {}: poll: {}", addr_, internal::ErrnoText(errno));
      }
    }
  }

  std::string Addr() const override { return addr_; }

  Error Close() override {
    if (!fd_.Close(/*wake_users=*/false)) return Error::New(std::string(internal::kClosedText));
    std::uint64_t one = 1;
    // The eventfd stays readable from now on, which is what every later wait should see.
    (void)!::write(wake_fd_, &one, sizeof one);
    return Error();
  }

 private:
  Error ClosedError() const { return Errorf("accept tcp {}: {}", addr_, internal::kClosedText); }

  internal::SharedFd fd_;
  const int wake_fd_;
  const std::string addr_;
};

}  // namespace

Result<ListeningSocket> ListenSocket(const std::string& address) {
  std::string host, port;
  if (Error e = internal::SplitHostPort(address, host, port)) {
    return Errorf("listen tcp {}: {}", address, e.message());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? internal::ErrnoText(errno) : ::gai_strerror(rc);
    if (host.empty()) return Errorf("listen tcp {}: lookup port {}: {}", address, port, why);
    return Errorf("listen tcp {}: lookup {}: {}", address, host, why);
  }
  // Every interface: the IPv6 wildcard first, which takes IPv4 too once IPV6_V6ONLY is off;
  // where IPv6 is missing its socket fails and the IPv4 wildcard follows. A named host: its
  // IPv4 addresses first, as most resolvers order them.
  std::vector<const addrinfo*> order;
  const int first_family = host.empty() ? AF_INET6 : AF_INET;
  for (const addrinfo* ai = raw; ai; ai = ai->ai_next) {
    if (ai->ai_family == first_family) order.push_back(ai);
  }
  for (const addrinfo* ai = raw; ai; ai = ai->ai_next) {
    if (ai->ai_family != first_family) order.push_back(ai);
  }
  Error first;
  for (const addrinfo* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (!first) first = Errorf("listen tcp {}: socket: {}", address, internal::ErrnoText(errno));
      continue;
    }
    int one = 1, zero = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An answer must not wait for the client's delayed acknowledgement of an earlier segment.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    const char* step = nullptr;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      step = "bind";
    } else if (::listen(fd, SOMAXCONN) != 0) {
      step = "listen";
    }
    if (step) {
      const int err = errno;
      if (!first) first = Errorf("listen tcp {}: {}: {}", address, step, internal::ErrnoText(err));
      ::close(fd);
      // The IPv6 wildcard covers IPv4 too: when it fails for a reason other than a missing
      // IPv6, that reason is the answer (binding 0.0.0.0 instead would hide a port in use).
      if (host.empty() && ai->ai_family == AF_INET6 && err != EAFNOSUPPORT && err != EADDRNOTAVAIL) break;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    ::freeaddrinfo(raw);
    return ListeningSocket{fd, internal::SockaddrText(reinterpret_cast<sockaddr*>(&ss), len)};
  }
  ::freeaddrinfo(raw);
  if (!first) first = Errorf("listen tcp {}: lookup {}: no addresses", address, host);
  return first;
}

std::string ErrnoText(int e) { return internal::ErrnoText(e); }

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address) {
  auto sock = ListenSocket(address);
  if (!sock.ok()) return sock.error();
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = Errorf("listen tcp {}: eventfd: {}", address, internal::ErrnoText(errno));
    ::close(sock->fd);
    return e;
  }
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(sock->fd, wake, std::move(sock->addr)));
}

}  // namespace inverter::net
