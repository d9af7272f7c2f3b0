// serveMetrics behind the real HTTP server, in-process (so that the sanitizer builds watch the
// hand-over between the server's loop, the parked requests and the scraper thread).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/exporter.h"
#include "http/server.h"
#include "net/tcp.h"
#include "support/ports.h"
#include "support/scripted_modbus_server.h"

namespace inverter::exporter {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedModbusServer;

// A request on a plain socket (the HTTP client library is not safe to run on several threads
// under ThreadSanitizer); Answer reads until the body named by Content-Length is in.
int Ask(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

std::string Answer(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    auto head = out.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto cl = out.find("Content-Length: ");
      if (cl != std::string::npos && out.size() >= head + 4 + std::stoul(out.substr(cl + 16))) break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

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

  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(Ask(port, "/metrics"));
  while (reads == 0) std::this_thread::sleep_for(1ms);
  std::string status = Answer(Ask(port, "/"));
  const bool early = reads.load() < 6;  // answered while the scrape still ran
  EXPECT_NE(status.find("\r\n\r\ncurrent time: "), std::string::npos) << status;
  EXPECT_TRUE(early) << "the status page waited for the scrape";
  int good = 0;
  for (int fd : waiting) {
    std::string r = Answer(fd);
    good +=
        r.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && r.find("\nsungrow_scraper_scrapes_total 1\n") != std::string::npos;
  }
  EXPECT_EQ(good, 20) << "every waiting request gets the exposition of that one scrape";
  EXPECT_EQ(reads, 6);

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace inverter::exporter
