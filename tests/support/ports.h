// Loopback ports for tests.
#pragma once

namespace inverter::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FreeLoopbackPort();

}  // namespace inverter::testing
