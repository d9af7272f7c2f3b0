/*
 * Starts the exporter as a child process on a reserved loopback port and talks to it over HTTP.
 * StartExporter hands back the process and port, Get fetches a page from that port, and
 * ParseExposition turns a metrics body into values by name. A start that fails is recorded as a
 * test failure and still returns, so callers must check `process` before using it.
 */
#include "exporter_fixture.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace inverter::testsupport {

std::map<std::string, double> ParseExposition(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.find('{') != std::string::npos) continue;
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    // strtod stops after the number, so a timestamp behind it is ignored. A repeated name keeps
    // its last value.
    out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  return out;
}

Exporter StartExporter(const std::vector<std::string>& args, bool wait_until_serving) {
  Exporter e;
  e.reservation = std::make_shared<PortReservation>();
  e.port = e.reservation->port();
  std::vector<std::string> all = {"-http-addr", "127.0.0.1:" + std::to_string(e.port)};
  all.insert(all.end(), args.begin(), args.end());
  auto p = Process::Start(EXPORTER_PATH, all);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return e;
  e.process = std::move(*p);
  if (!wait_until_serving) return e;
  httplib::Client c("127.0.0.1", e.port);
  c.set_connection_timeout(1);
  // Up to 500 tries with 10 ms pauses, about 5 s when connections are refused at once; an exporter
  // that has exited ends the wait early.
  for (int i = 0; i < 500; ++i) {
    if (auto r = c.Get("/"); r && r->status == 200) return e;
    if (!e.process->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the exporter is not serving; its log:\n" << e.process->Stderr();
  return e;
}

std::optional<HttpResult> Get(int port, const std::string& path, int timeout_seconds,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(timeout_seconds);
  c.set_connection_timeout(2);
  httplib::Headers h(headers.begin(), headers.end());
  auto r = c.Get(path, h);
  if (!r) return std::nullopt;
  return HttpResult{r->status, r->body};
}

}  // namespace inverter::testsupport
