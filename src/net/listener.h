// TCP listeners for the tools and tests that play the server side (the stand-in dongle, the
// end-to-end tests): bind an address, accept connections as Conn objects with the same
// deadline behaviour as dialled ones.
//
// Thread-safety: Accept may run on one thread while Close runs on another; Close then makes the
// pending Accept return at once with an error. Addr is safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "net/conn.h"

namespace inverter::net {

class Listener {
 public:
  virtual ~Listener() = default;  // closes the listener if it is still open

  // Waits for the next connection. After Close (before or during the wait) it fails with
  // "accept tcp ADDR: use of closed network connection"; other failures carry the operating
  // system's reason.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  // The bound address as "ip:port" ("[::1]:port" for IPv6), with the real port when port 0 was
  // asked for.
  virtual std::string Addr() const = 0;
  // Stops listening and wakes a pending Accept. A second Close returns
  // "use of closed network connection". Connections already accepted stay open.
  virtual Error Close() = 0;
};

// Listens on "host:port". Port 0 picks a free port (read it back with Addr()); an empty host
// listens on every interface, IPv4 and IPv6. The port is decimal digits, 0 to 65535. Errors:
// "listen tcp ADDR: address ADDR: invalid port", "listen tcp ADDR: bind: address already in use"
// and the like, or a resolver failure "listen tcp ADDR: lookup HOST: ...".
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address);

// A listening socket for a server that runs an event loop of its own (ListenTCP is built on it).
// Bound and listening with the system's largest backlog, non-blocking and close-on-exec, with
// SO_REUSEADDR (never SO_REUSEPORT, which would let a second process silently share the port)
// and TCP_NODELAY, which accepted connections inherit. An empty host listens on every
// interface: the IPv6 wildcard with IPv4 mapped in, or 0.0.0.0 where the host has no IPv6.
// A named host listens on its first address that binds, IPv4 before IPv6. Errors as ListenTCP's.
struct ListeningSocket {
  int fd = -1;       // the caller's to close
  std::string addr;  // the bound address, as Listener::Addr gives it
};
Result<ListeningSocket> ListenSocket(const std::string& address);

// The operating system's reason for errno `e`, worded as the rest of our messages ("address
// already in use", not "Address already in use").
std::string ErrnoText(int e);

}  // namespace inverter::net
