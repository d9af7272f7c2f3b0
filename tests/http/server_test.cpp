#include "http/server.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/ports.h"

namespace inverter::http {
namespace {

using namespace std::chrono_literals;

Response Text(std::string body) {
  Response r;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// A server on a free loopback port, with "/metrics" and a fallback that echo what they saw.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = reservation_.port();
    server_.route("/metrics", [](const Request& r) { return Text("metrics " + r.method + " " + r.path); });
    server_.fallback([](const Request& r) { return Text("status " + r.method + " " + r.path); });
    thread_ = std::thread([this] { error_ = server_.listenAndServe("127.0.0.1:" + std::to_string(port_)); });
    httplib::Client c("127.0.0.1", port_);
    for (int i = 0; i < 200 && !c.Get("/"); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  testsupport::PortReservation reservation_;  // keeps other tests off the port
  int port_ = 0;
  Server server_;
  std::thread thread_;
  Error error_;
};

TEST_F(ServerTest, OnlyTheExactPathGetsTheExposition) {
  httplib::Client c("127.0.0.1", port_);
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/metrics", "metrics GET /metrics"},
      {"POST", "/metrics", "metrics POST /metrics"},
      {"PUT", "/metrics", "metrics PUT /metrics"},
      {"DELETE", "/metrics", "metrics DELETE /metrics"},
      {"GET", "/metrics?x=1", "metrics GET /metrics"},
      {"GET", "/metrics/", "status GET /metrics/"},
      {"GET", "/metric", "status GET /metric"},
      {"GET", "/metricsx", "status GET /metricsx"},
      {"GET", "/", "status GET /"},
      {"POST", "/", "status POST /"},
      {"GET", "/a/b", "status GET /a/b"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.method) + " " + cs.path);
    httplib::Request req;
    req.method = cs.method;
    req.path = cs.path;
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, cs.want);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, BodiesAreNotCompressedBehindOurBack) {
  httplib::Client c("127.0.0.1", port_);
  auto res = c.Get("/", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(res->body, "status GET /");
}

TEST_F(ServerTest, AddressInUse) {
  Server second;
  Error e = second.listenAndServe("127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(e.message(), "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

TEST(Listen, AddressErrorsNameTheAddress) {
  struct Case {
    const char* addr;
    const char* error;
  } cases[] = {
      {"localhost", "listen tcp localhost: address localhost: missing port in address"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address 127.0.0.1:http: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Server s;
    EXPECT_EQ(s.listen(c.addr).message(), c.error);
  }
}

TEST(Listen, BoundAddressIsKnownBeforeServing) {
  Server s;
  ASSERT_FALSE(s.listen("127.0.0.1:0"));
  EXPECT_EQ(s.addr().rfind("127.0.0.1:", 0), 0u) << s.addr();
  EXPECT_NE(s.addr(), "127.0.0.1:0");
}

}  // namespace
}  // namespace inverter::http
