// A soak of cached requests through the real HTTP server, in-process, so that LeakSanitizer (in
// the address-sanitizer build) checks every allocation when the program ends. The scrapes that
// the 3 s window lets through run against a loopback Modbus peer.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "exporter/exporter.h"
#include "http/server.h"
#include "net/tcp.h"
#include "support/ports.h"
#include "support/scripted_modbus_server.h"

namespace inverter::exporter {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedModbusServer;

TEST(Soak, CachedRequestsLeakNothing) {
  const std::map<std::uint16_t, std::uint16_t> words = {{5001, 50}, {5008, 3}, {5036, 4999}, {5148, 5001}};
  auto server = ScriptedModbusServer::Start([&](const testsupport::ByteVector& r) {
    return ScriptedModbusServer::Reply{{ScriptedModbusServer::InputRegisters(r, words)}};
  });
  ASSERT_TRUE(server.ok()) << server.error().message();

  metrics::Registry registry;
  Options options;
  Dependencies deps;
  deps.dial = [&]() { return net::DialTCP((*server)->Addr()); };
  auto e = Exporter::New(registry, options, deps);
  ASSERT_TRUE(e.ok()) << e.error().message();
  ASSERT_FALSE((*e)->registerRegisterGauges());

  http::Server http;
  http.route("/metrics", [&](const Request& r, http::Responder w) { (*e)->serveMetrics(r, std::move(w)); });
  http.fallback(http::Sync([&](const Request& r) { return (*e)->statusHandler(r); }));
  testsupport::PortReservation reservation;  // keeps other tests off the port
  const int port = reservation.port();
  Error served;
  std::thread serving([&] { served = http.listenAndServe("127.0.0.1:" + std::to_string(port)); });

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(2);
  client.set_read_timeout(30);
  bool up = false;
  for (int i = 0; i < 200 && !(up = static_cast<bool>(client.Get("/"))); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(up) << served.message();

  const int n = SOAK_REQUESTS;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto r = i % 10 == 9 ? client.Get("/metrics", {{"Accept-Encoding", "gzip"}}) : client.Get("/metrics");
    ok += r && r->status == 200;
  }
  EXPECT_EQ(ok, n);
  auto last = client.Get("/metrics");
  ASSERT_TRUE(last);
  EXPECT_NE(last->body.find("sungrow_inverter_internal_temperature 0.30000000000000004\n"), std::string::npos);

  http.stop();
  serving.join();
}

}  // namespace
}  // namespace inverter::exporter
