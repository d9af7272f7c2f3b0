// TCP client connections over POSIX sockets.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/conn.h"

namespace inverter::net {

// Dials "host:port" (host a name, an IPv4 address or a bracketed IPv6 address), trying every
// address the resolver gives in turn. A timeout above zero bounds the whole dial (resolution
// excluded); zero or less means the operating system's own bound, and so does a time-out too
// large to add to the clock. The port is decimal digits, 0 to 65535: anything else fails with
// "dial tcp ADDR: address ADDR: invalid port" before any lookup. The socket has TCP_NODELAY
// and close-on-exec set, and writes never raise SIGPIPE.
// Errors carry the address and the operating system's reason, e.g.
// "dial tcp 127.0.0.1:1: connect: connection refused"; a dial that runs out of time gives
// "dial tcp 127.0.0.1:9: i/o timeout" of the time-out kind; a resolver failure
// "dial tcp nosuchhost:502: lookup nosuchhost: <resolver's reason>". An empty host is the
// local host.
//
// The connection's errors read "read tcp LOCAL->REMOTE: i/o timeout" (time-out kind),
// "read tcp LOCAL->REMOTE: read: connection reset by peer" and the like; after Close, calls
// fail with "... use of closed network connection", and Close wakes calls blocked in other
// threads. A deadline moved while another thread is blocked in Read or Write takes effect for
// that call when it next wakes (bytes arriving, Close, or the deadline it started with); later
// calls see the new deadline at once.
Result<std::shared_ptr<Conn>> DialTCP(const std::string& address,
                                      std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

// Whether the peer of a TCP connection made here (dialled or accepted) has shut its side or
// reset the connection, as the kernel knows it this instant, read or not; also true once the
// connection is closed. False for any other kind of Conn. For servers that count their peers.
bool PeerHasClosed(Conn& conn);

}  // namespace inverter::net
