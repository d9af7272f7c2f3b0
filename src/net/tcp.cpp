/*
 * Dials TCP. DialTCP splits the address, resolves the host and hands the resolved addresses one
 * after another to ConnectOne, each with its share of the time left, until one connects.
 * ConnectOne starts a non-blocking connect, waits for its outcome and closes the descriptor if
 * anything fails. A connected descriptor goes to NewSocketConn, which owns it from then on. When
 * no address connects, the caller gets the first error met.
 */
#include "net/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "net/socket.h"

namespace inverter::net {

namespace {

using internal::ErrnoText;
using internal::SockaddrText;

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// One connect attempt; on success returns the socket, connected and non-blocking.
Result<int> ConnectOne(const addrinfo& ai, Deadline deadline) {
  const std::string where = SockaddrText(ai.ai_addr, ai.ai_addrlen);
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return Errorf("dial tcp {}: socket: {}", where, ErrnoText(errno));
  auto fail = [&](Error e) {
    ::close(fd);
    return Result<int>(std::move(e));
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    // Saved at once, since later library calls may overwrite errno.
    int e = errno;
    // After EINTR the connect carries on in the background, just as after EINPROGRESS.
    if (e != EINPROGRESS && e != EINTR) {
      return fail(Errorf("dial tcp {}: connect: {}", where, ErrnoText(e)));
    }
    // WaitFd returns 0 for a time-out as well as for readiness, so each turn checks the deadline
    // first and then asks poll, without waiting, whether the socket is really ready. A failed
    // connect also makes poll return above 0, so it leaves the loop too.
    for (;;) {
      if (deadline != Deadline{} && Clock::now() >= deadline) {
        return fail(Error::New(fmt::format("dial tcp {}: i/o timeout", where), ErrorKind::kTimeout));
      }
      if (int w = internal::WaitFd(fd, POLLOUT, deadline)) {
        return fail(Errorf("dial tcp {}: poll: {}", where, ErrnoText(w)));
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) break;
    }
    // Readiness only says that the connect has ended. SO_ERROR says how: 0 for success, or a
    // reason such as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail(Errorf("dial tcp {}: connect: {}", where, ErrnoText(soerr)));
  }
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return fail(Errorf("dial tcp {}: setsockopt: {}", where, ErrnoText(errno)));
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<Conn>> DialTCP(const std::string& address, std::chrono::nanoseconds timeout) {
  std::string host, port;
  if (Error e = internal::SplitHostPort(address, host, port)) {
    return Errorf("dial tcp {}: {}", address, e.message());
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  // An empty host is the local host: getaddrinfo gives the loopback addresses for a null name.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Errorf("dial tcp {}: lookup {}: {}", address, host, why);
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  std::size_t count = 0;
  for (addrinfo* ai = raw; ai; ai = ai->ai_next) ++count;

  Deadline deadline{};
  if (timeout > std::chrono::nanoseconds::zero()) {
    deadline = SaturatingAdd(Clock::now(), std::chrono::duration_cast<Clock::duration>(timeout));
  }
  Error first;
  std::size_t index = 0;
  for (addrinfo* ai = raw; ai; ai = ai->ai_next, ++index) {
    Deadline attempt = deadline;
    if (deadline != Deadline{}) {
      auto left = deadline - Clock::now();
      // The first address is tried even with no time left, so that there is an error to report.
      if (left <= Clock::duration::zero() && first) break;
      // Share what is left among the remaining addresses, so that one black-holed address does
      // not use up the whole time-out, but give each a sane minimum.
      auto share = left / static_cast<Clock::duration::rep>(count - index);
      constexpr auto kSaneMinimum = std::chrono::seconds(2);
      // With 3 s left and three addresses the share of 1 s is raised to 2 s; with 1 s left it
      // stays at 1 s, never past the overall deadline.
      if (share < kSaneMinimum) share = std::min<Clock::duration>(left, kSaneMinimum);
      attempt = SaturatingAdd(Clock::now(), share);
    }
    Result<int> fd = ConnectOne(*ai, attempt);
    if (fd.ok()) return internal::NewSocketConn(*fd);
    if (!first) first = fd.error();
  }
  if (!first) first = Errorf("dial tcp {}: lookup {}: no addresses", address, host);
  return first;
}

}  // namespace inverter::net
