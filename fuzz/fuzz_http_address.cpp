// The -http-addr value as the listener splits it, on any text.
//
// Checked: a split address never leaves a colon in the port, and written back as host:port
// (the host in brackets when it holds a colon or a bracket) it splits to the same host and
// port again. Nothing here resolves or binds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/server.h"
#include "fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using inverter::http::parseListenAddress;
  const std::string addr(reinterpret_cast<const char*>(data), size);
  auto split = parseListenAddress(addr);
  if (!split.ok()) {
    FUZZ_CHECK(!split.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(split->port.find(':') == std::string::npos);
  FUZZ_CHECK(!split->port.empty());

  const bool bracket = split->host.find_first_of(":[]") != std::string::npos;
  const std::string again = (bracket ? "[" + split->host + "]" : split->host) + ":" + split->port;
  auto resplit = parseListenAddress(again);
  FUZZ_CHECK(resplit.ok());
  FUZZ_CHECK(resplit->host == split->host && resplit->port == split->port);
  return 0;
}
