// Loopback ports for tests.
#pragma once

namespace inverter::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FreeLoopbackPort();

// A loopback port held for a server that a test is about to start: a socket with SO_REUSEADDR
// stays bound to it (not listening), so that no other test's bind to port 0 is handed the same
// port, while the server, binding with SO_REUSEADDR too, may still take it and listen.
class PortReservation {
 public:
  PortReservation();
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace inverter::testsupport
