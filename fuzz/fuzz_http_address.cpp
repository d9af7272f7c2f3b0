// The -http-addr value (and any other listen or dial address) as the net library splits it,
// on any text.
//
// Checked: a split address never leaves a colon in the port, and written back as host:port
// (the host in brackets when it holds a colon) it splits to the same host and
// port again. Nothing here resolves or binds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_conn.h"
#include "net/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using inverter::net::internal::SplitHostPort;
  const std::string addr(reinterpret_cast<const char*>(data), size);
  std::string host, port;
  if (inverter::Error e = SplitHostPort(addr, host, port)) {
    FUZZ_CHECK(!e.message().empty());
    return 0;
  }
  FUZZ_CHECK(port.find(':') == std::string::npos);
  // A host with a bracket in it is junk the resolver refuses; it has no written-back form.
  if (host.find_first_of("[]") != std::string::npos) return 0;

  const bool bracket = host.find(':') != std::string::npos;
  const std::string again = (bracket ? "[" + host + "]" : host) + ":" + port;
  std::string host2, port2;
  FUZZ_CHECK(!SplitHostPort(again, host2, port2));
  FUZZ_CHECK(host2 == host && port2 == port);
  return 0;
}
