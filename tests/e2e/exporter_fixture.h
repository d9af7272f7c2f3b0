// Runs the exporter binary against a dongle simulator on loopback and reads its exposition.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/process.h"

namespace inverter::testsupport {

// Sample name -> value, from a text exposition (HELP/TYPE lines and labelled samples skipped).
std::map<std::string, double> ParseExposition(const std::string& text);

struct Exporter {
  std::shared_ptr<PortReservation> reservation;  // keeps other tests off the port
  std::unique_ptr<Process> process;
  int port = 0;
};

// Starts the exporter with -http-addr 127.0.0.1:<free port> and `args` (which must carry
// -inverter-addrs with loopback addresses), and waits until its status page answers, or until
// it exits. Returns nullopt-like empty process on a start failure.
Exporter StartExporter(const std::vector<std::string>& args, bool wait_until_serving = true);

// GET path, with `headers` added; nullopt when the connection ends without a response.
struct HttpResult {
  int status = 0;
  std::string body;
};
std::optional<HttpResult> Get(int port, const std::string& path, int timeout_seconds = 60,
                              const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace inverter::testsupport
