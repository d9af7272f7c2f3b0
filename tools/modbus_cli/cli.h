// modbus_cli: a diagnostic Modbus TCP client. One run performs one operation and prints its
// result bytes as hex on one line.
//
//   modbus_cli [-dongle] [-unit N] [-timeout DURATION] ADDRESS OPERATION ARGS...
//
// With -dongle the tool first runs the dongle's key exchange on the fresh connection and then
// speaks through the dongle's framing (or plain Modbus TCP, as the dongle decides).
//
// Exit status: 0 on success, 1 when the operation fails (the error's text on standard error),
// 2 on a bad command line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "net/conn.h"

namespace inverter::modbus_cli {

struct Options {
  bool dongle = false;
  std::uint8_t unit = 1;
  Duration timeout = std::chrono::seconds(10);
  std::string address;
  std::string operation;
  std::vector<std::string> args;  // the operation's arguments
};

// The stream connection the Modbus exchange runs over: plain TCP, or with `dongle` the dongle's
// key exchange and framing. Every way of reaching a server is chosen here, so the rest of the
// tool never depends on it.
Result<std::shared_ptr<net::Conn>> OpenConnection(const Options& options);

// Runs the tool on argv[1..] and returns the exit status; output goes to standard output and
// standard error.
int Run(const std::vector<std::string>& args);

}  // namespace inverter::modbus_cli
