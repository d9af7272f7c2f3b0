// serveMetrics behind the real HTTP server, in-process (so that the sanitizer builds watch the
// hand-over between the server's loop, the parked requests and the scraper thread).
#include <atomic>
#include <thread>
#include <vector>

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

TEST(ServeMetrics, RequestsWaitingOnAScrapeHoldNoServerThread) {
  const std::map<std::uint16_t, std::uint16_t> words = {{5001, 50}};
  std::atomic<int> reads{0};
  // Each read answers after 50 ms: a scrape of six reads takes some 300 ms.
  auto modbus = ScriptedModbusServer::Start([&](const testsupport::ByteVector& r) {
    ++reads;
    std::this_thread::sleep_for(50ms);
    return ScriptedModbusServer::Reply{{ScriptedModbusServer::InputRegisters(r, words)}};
  });
  ASSERT_TRUE(modbus.ok()) << modbus.error().message();
  metrics::Registry registry;
  Options options;
  Dependencies deps;
  deps.dial = [&]() { return net::DialTCP((*modbus)->Addr()); };
  auto e = Exporter::New(registry, options, deps);
  ASSERT_TRUE(e.ok()) << e.error().message();
  ASSERT_FALSE((*e)->registerRegisterGauges());

  // One loop thread: a waiting request that held it would stop the status page.
  http::Server server(http::ServerLimits{1, {}});
  server.route("/metrics", [&](const http::Request& r, http::Responder w) { (*e)->serveMetrics(r, std::move(w)); });
  server.fallback(http::Sync([&](const http::Request& r) { return (*e)->statusHandler(r); }));
  testsupport::PortReservation reservation;
  const int port = reservation.port();
  ASSERT_FALSE(server.listen("127.0.0.1:" + std::to_string(port)));
  std::thread serving([&] { (void)server.serve(); });

  std::atomic<int> good{0}, early_status{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30);
      auto r = i % 2 ? c.Get("/metrics", {{"Accept-Encoding", "identity"}}) : c.Get("/metrics");
      good += r && r->status == 200 && r->body.find("\nsungrow_scraper_scrapes_total 1\n") != std::string::npos;
    });
  }
  while (reads == 0) std::this_thread::sleep_for(1ms);
  {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.rfind("current time: ", 0), 0u);
    early_status = reads.load() < 6;  // answered while the scrape still ran
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(early_status) << "the status page waited for the scrape";
  EXPECT_EQ(good, 20) << "every waiting request gets the exposition of that one scrape";
  EXPECT_EQ(reads, 6);

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace inverter::exporter
