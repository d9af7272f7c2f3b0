// The server with a web configuration: TLS with each client_auth_type, basic auth and headers,
// against cpp-httplib's OpenSSL client.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/server.h"
#include "http/tls.h"
#include "http/web.h"
#include "support/captured_log.h"
#include "support/ports.h"

namespace inverter::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// bcrypt of "hello", cost 4 and cost 12 (a quarter of a second).
constexpr const char* kHello = "$2y$04$KrPYIps21iCTYRNjyuwOcuGAUCsnaBMQFTu7EYGiNDhYcXgVlz3qC";
// The cost is an exponent of two, so this hash takes 2^(12-4) = 256 times the work of the other.
// That makes a check slow enough to see whether it holds anything up.
constexpr const char* kHelloCost12 = "$2y$12$Sz8EGVqm9P0sQNK1osyKL.sXYMmC394OCVRKF/Y9WENr7/2RfemxS";

std::string certs;  // made once for the program

class WebServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one set of certificates and
  // must not change it.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tls_server_testXXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a pointer
    // to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    certs = tmpl;
    // MAKE_TEST_CERTS is a string literal that the build has to define; the command gets the new
    // directory as its argument.
    std::string cmd = std::string(MAKE_TEST_CERTS) + " " + certs + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(certs); }
  static std::string P(const std::string& name) { return certs + "/" + name; }

  // Starts the server with the configuration written as YAML, paths relative to the certificates.
  void Start(const std::string& yaml, std::size_t threads = 2) {
    // A failed ASSERT leaves Start, not the test, so the requests that follow would fail as well.
    auto cfg = ParseWebConfig(yaml, certs);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    auto web = Web::Make(std::move(*cfg), &log_.log());
    ASSERT_TRUE(web.ok()) << web.error().message();
    // The web configuration enters the server in two places: the limits it is built with, and the
    // wrapper around both handlers. `web` itself ends with Start, so what limits and wrap return
    // has to carry what it needs.
    server_ = std::make_unique<Server>(web->limits(ServerLimits{threads, {}}));
    server_->route("/metrics", web->wrap(Sync([](const Request& r) { return Text("metrics " + r.path); })));
    server_->fallback(web->wrap(Sync([](const Request& r) { return Text("status " + r.path); })));
    port_ = reservation_.port();
    thread_ = std::thread([this] { error_ = server_->listenAndServe("127.0.0.1:" + std::to_string(port_)); });
    // Waits with bare TCP connects, since a request would need the right TLS setup, certificate or
    // password, which differ from test to test.
    for (int i = 0; i < 200; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (up) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  void TearDown() override { Stop(); }
  // Can be called at any time, also twice or before the first Start: it joins if there is a thread
  // to join, and resetting an empty pointer does nothing. The server is destroyed after the join
  // because the thread is still using it until then.
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    server_.reset();
  }

  static Response Text(std::string body) {
    Response r;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
  }

  // A client trusting `ca`, presenting `cert` (and its key) when not empty.
  std::unique_ptr<httplib::SSLClient> Client(const std::string& ca = "ca.crt", const std::string& cert = "") {
    std::unique_ptr<httplib::SSLClient> c;
    if (cert.empty())
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    else
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_, P(cert + ".crt"), P(cert + ".key"));
    // The client trusts this CA, so whether a request succeeds also tells who signed the server's
    // certificate.
    c->set_ca_cert_path(P(ca));
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(5s);
    c->set_read_timeout(5s);
    return c;
  }

  testsupport::PortReservation reservation_;
  testsupport::CapturedLog log_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
  Error error_;
};

TEST_F(WebServerTest, ServesOverTlsWithTheConfiguredHeaders) {
  Start(
      "tls_server_config: {cert_file: server.crt, key_file: server.key}\n"
      "http_server_config: {headers: {X-Frame-Options: deny, X-Content-Type-Options: nosniff}}\n");
  auto c = Client();
  c->set_keep_alive(true);
  for (const char* path : {"/metrics", "/", "/metrics"}) {  // one keep-alive connection
    SCOPED_TRACE(path);
    auto res = c->Get(path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // The root path goes to the fallback, the other one to its own route; both are wrapped, so the
    // headers below must appear on either.
    EXPECT_EQ(res->body, std::string(path) == "/" ? "status /" : "metrics /metrics");
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "deny");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // A client that trusts another CA refuses the server.
  EXPECT_FALSE(Client("other-ca.crt")->Get("/"));
  // Plain HTTP gets a plain answer saying what went wrong.
  httplib::Client plain("127.0.0.1", port_);
  // The same port as the TLS clients use: the server has to notice that no handshake is coming and
  // answer in plain text.
  auto res = plain.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Client sent an HTTP request to an HTTPS server.\n");
}

TEST_F(WebServerTest, BasicAuthGuardsEveryPath) {
  Start(std::string("tls_server_config: {cert_file: server.crt, key_file: server.key}\n"
                    "http_server_config: {headers: {X-Frame-Options: deny}}\n"
                    "basic_auth_users: {alice: '") +
        kHello + "'}\n");
  struct Case {
    const char* user;
    const char* password;
    // The rows are no credentials, the right ones, a password that is a mere prefix of the right
    // one, and an unknown user.
    int status;
  } cases[] = {{nullptr, nullptr, 401}, {"alice", "hello", 200}, {"alice", "hell", 401}, {"bob", "hello", 401}};
  for (const auto& cs : cases) {
    for (const char* path : {"/metrics", "/", "/anything"}) {
      SCOPED_TRACE(std::string(cs.user ? cs.user : "(none)") + " " + path);
      // A new client each time, so no credentials or connection carry over from the row before.
      auto c = Client();
      if (cs.user != nullptr) c->set_basic_auth(cs.user, cs.password);
      auto res = c->Get(path);
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, cs.status);
      // The configured headers belong on refusals too, not just on answers that come from a
      // handler.
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "deny");
      if (cs.status == 401) {
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic");
        EXPECT_EQ(res->body, "Unauthorized\n");
      }
    }
  }
  EXPECT_EQ(log_.text().find("hello"), std::string::npos) << "a password was logged";
}

// Without tls_server_config the server speaks plain HTTP, and the password is asked for all the
// same.
TEST_F(WebServerTest, BasicAuthOverPlainHttp) {
  Start(std::string("basic_auth_users: {alice: '") + kHello + "'}\n");
  httplib::Client c("127.0.0.1", port_);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  c.set_basic_auth("alice", "hello");
  res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// bcrypt takes tens of milliseconds: it must not hold the event loop that the other
// connections are served on.
TEST_F(WebServerTest, BcryptNeverHoldsTheEventLoop) {
  // One loop thread and the slow hash: a check made on that thread would stall all other
  // connections.
  Start("basic_auth_users: {alice: '" + std::string(kHelloCost12) + "'}\n", 1);
  httplib::Client first("127.0.0.1", port_);
  first.set_basic_auth("alice", "hello");
  // The first success pays for a full bcrypt; later requests with the same password need none.
  ASSERT_EQ(first.Get("/")->status, 200);  // now remembered

  std::atomic<int> done{0};
  std::vector<int> wrongAt;
  std::mutex mu;
  std::vector<std::thread> wrong;
  for (int i = 0; i < 2; ++i) {
    wrong.emplace_back([&] {
      httplib::Client c("127.0.0.1", port_);
      // Longer than the checks need, even when one waits for the other.
      c.set_read_timeout(10s);
      c.set_basic_auth("alice", "wrong");
      auto res = c.Get("/");
      // The counter gives the order of finishing, starting at 1.
      int at = ++done;
      std::lock_guard lk(mu);
      // Packs status and place into one number: a 401 that finished second is 40102, and dividing
      // by 100 gives 401 back. A request that failed outright leaves just its place, which divides
      // to 0 and fails the check below.
      wrongAt.push_back(res ? res->status * 100 + at : at);
    });
  }
  std::this_thread::sleep_for(30ms);  // the wrong ones are in bcrypt, one at a time
  httplib::Client good("127.0.0.1", port_);
  good.set_basic_auth("alice", "hello");
  auto res = good.Get("/");
  // Both wrong passwords cost a bcrypt, so being first here means that the good request did not
  // queue behind them.
  int goodAt = ++done;
  // Joined before the ASSERT: returning from the test with threads still joinable would terminate
  // the program. After it, wrongAt can be read without the lock.
  for (auto& t : wrong) t.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(goodAt, 1) << "the remembered password waited for a bcrypt";
  for (int v : wrongAt) EXPECT_EQ(v / 100, 401) << v;
}

TEST_F(WebServerTest, ClientCertificatesAsEachClientAuthTypeAsks) {
  struct Case {
    const char* type;
    bool none, good, stranger;  // handshake succeeds without a certificate, with ours, with another CA's
  } cases[] = {
      {"NoClientCert", true, true, true},
      {"RequestClientCert", true, true, true},
      {"RequireAnyClientCert", false, true, true},
      {"VerifyClientCertIfGiven", true, true, false},
      {"RequireAndVerifyClientCert", false, true, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.type);
    // Each row needs a server with other settings on the same port, so the one before has to go
    // first.
    Stop();
    std::string ca = std::string(cs.type) == "NoClientCert" ? "" : ", client_ca_file: ca.crt";
    // Doubled braces are fmt's way to write a single one; the two plain pairs take the type and
    // the CA part.
    Start(fmt::format("tls_server_config: {{cert_file: server.crt, key_file: server.key, client_auth_type: {}{}}}\n",
                      cs.type, ca));
    // A result converts to true when a response came back, whatever its status, so a refused
    // handshake shows as false.
    EXPECT_EQ(static_cast<bool>(Client("ca.crt")->Get("/")), cs.none);
    EXPECT_EQ(static_cast<bool>(Client("ca.crt", "client")->Get("/")), cs.good);
    // This certificate comes from a CA the server was not told of. It passes where the type asks
    // for some certificate, and fails where one that is given gets verified.
    EXPECT_EQ(static_cast<bool>(Client("ca.crt", "other-client")->Get("/")), cs.stranger);
  }
}

TEST_F(WebServerTest, ARenewedCertificateServesNewConnections) {
  // Works on copies in a directory of its own, so that the certificates the other tests use stay
  // as they are.
  fs::create_directories(P("live"));
  for (const char* f : {"server.crt", "server.key"})
    fs::copy_file(P(f), P("live/") + f, fs::copy_options::overwrite_existing);
  Start("tls_server_config: {cert_file: live/server.crt, key_file: live/server.key}\n");
  auto kept = Client();
  kept->set_keep_alive(true);
  ASSERT_TRUE(kept->Get("/"));
  // The new pair comes from the other CA, so which one a client sees tells them apart.
  fs::copy_file(P("server2.crt"), P("live/server.crt"), fs::copy_options::overwrite_existing);
  // Between the two copies the new certificate lies beside the old key, and the server may look at
  // just that moment.
  fs::copy_file(P("server2.key"), P("live/server.key"), fs::copy_options::overwrite_existing);
  bool renewed = false;
  // Up to 4 s of waiting, enough for several of those checks.
  for (int i = 0; i < 40 && !renewed; ++i) {  // checked at most once a second
    std::this_thread::sleep_for(100ms);
    // This client trusts the other CA alone, so it succeeds once the new pair is being served and
    // not before.
    renewed = static_cast<bool>(Client("other-ca.crt")->Get("/"));
  }
  EXPECT_TRUE(renewed) << log_.text();
  EXPECT_FALSE(Client("ca.crt")->Get("/"));
  // A connection made before keeps its session.
  EXPECT_TRUE(kept->Get("/"));
}

}  // namespace
}  // namespace inverter::http
