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
// excluded); zero or less means the operating system's own bound. The socket has TCP_NODELAY
// and close-on-exec set, and writes never raise SIGPIPE.
// Errors carry the address and the operating system's reason, e.g.
// "dial tcp 127.0.0.1:1: connect: connection refused".
Result<std::shared_ptr<Conn>> DialTCP(const std::string& address,
                                      std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

}  // namespace inverter::net
