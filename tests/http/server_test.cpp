/*
 * Runs the server on real loopback sockets, with cpp-httplib as the ordinary client and RawClient
 * where exact bytes, timing or the way a connection ends matter. Both fixtures serve on a thread
 * of their own, and stop the server before joining it. ServerTest has its handlers ready before
 * the test body, while OneThread lets a test register handlers first and then call Start. A
 * handler wrapped in Sync returns its response; a bare one gets a Responder that it may keep and
 * answer later from another thread, so such tests share their parked responders under a mutex. The
 * Listen tests need no thread, as they look at what listen itself reports.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/ports.h"

namespace inverter::http {
namespace {

using namespace std::chrono_literals;

// Leaves the status at its default, which the tests read back as 200.
Response Text(std::string body) {
  Response r;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// A raw client connection, for what an HTTP library would hide.
class RawClient {
 public:
  // A failed connect does not fail the test here, as a constructor can't use ASSERT; it is kept
  // for connected().
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The object owns its descriptor and must not be copied: both copies would close the same
  // number, which by then may belong to another socket.
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      // send may take part of the data, hence the loop. MSG_NOSIGNAL matters when the server has
      // already closed: without it SIGPIPE would end the whole test program.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      // Gives up quietly, because some tests write to a connection that the server may have
      // closed; they judge by what they read.
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes, `limit` passes or `enough` has arrived; `reset` tells
  // a reset from an end.
  std::string ReadAll(std::chrono::milliseconds limit, bool* reset = nullptr, bool* ended = nullptr,
                      const std::string& enough = "") {
    std::string out;
    // One deadline for the whole call, so a server that trickles bytes can't stretch it.
    auto until = std::chrono::steady_clock::now() + limit;
    // Both flags are cleared first, so a return on timeout or on `enough` leaves them false.
    if (reset) *reset = false;
    if (ended) *ended = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // errno is read right after recv, before another call can change it.
      if (n < 0 && reset) *reset = errno == ECONNRESET;
      // Zero is an orderly end and a negative value an error; both count as ended, and `reset`
      // tells them apart.
      if (n <= 0) {
        if (ended) *ended = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
      // Searches all that has arrived, not the latest piece, since the text may be split between
      // two reads.
      if (!enough.empty() && out.find(enough) != std::string::npos) return out;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Counts without overlap, as the search goes on behind each hit: "aa" is found twice in "aaaa".
// `what` must not be empty, or the position would never move on.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// A server on a free loopback port, with "/metrics" and a fallback that echo what they saw.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = reservation_.port();
    server_.route("/metrics", Sync([](const Request& r) { return Text("metrics " + r.method + " " + r.path); }));
    server_.fallback(Sync([](const Request& r) { return Text("status " + r.method + " " + r.path); }));
    // listenAndServe blocks until the server is stopped, so it gets its own thread.
    thread_ = std::thread([this] { error_ = server_.listenAndServe("127.0.0.1:" + std::to_string(port_)); });
    httplib::Client c("127.0.0.1", port_);
    // Binding happens on the other thread, so the port may not answer yet. Tries up to 200 times
    // with 10 ms between, and ends at the first answer of whatever status.
    for (int i = 0; i < 200 && !c.Get("/"); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    // The stop must come first: serving ends through it, and a join without it would wait forever.
    server_.stop();
    thread_.join();
  }
  testsupport::PortReservation reservation_;  // keeps other tests off the port
  int port_ = 0;
  Server server_;
  std::thread thread_;
  Error error_;
};

// The handlers echo method and path behind a word of their own, so one body shows both which
// handler ran and what it was given. The query is dropped before the path is matched; the method
// plays no part in the match.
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
    // The generic send takes the method as a string, so one loop serves all rows.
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

// The client offers gzip, and still the body must arrive as the handler made it, with no
// Content-Encoding.
TEST_F(ServerTest, BodiesAreNotCompressedBehindOurBack) {
  httplib::Client c("127.0.0.1", port_);
  auto res = c.Get("/", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(res->body, "status GET /");
}

TEST_F(ServerTest, AddressInUse) {
  Server second;
  // Runs on the test's own thread, as it is expected to return at once: the fixture's server
  // already holds the port.
  Error e = second.listenAndServe("127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(e.message(), "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

// A server whose handlers the test chooses, serving on one loop thread, so that anything that
// held that thread would show.
class OneThread : public ::testing::Test {
 protected:
  void Start() {
    port_ = reservation_.port();
    // Listening before the thread starts means that clients can connect as soon as Start returns,
    // with no polling: the kernel queues them until serve accepts.
    ASSERT_FALSE(server_.listen("127.0.0.1:" + std::to_string(port_)));
    thread_ = std::thread([this] { error_ = server_.serve(); });
  }
  void TearDown() override {
    server_.stop();
    // The thread is missing when listen failed or the test ended before Start; joining it then
    // would throw.
    if (thread_.joinable()) thread_.join();
  }
  testsupport::PortReservation reservation_;
  int port_ = 0;
  // The first member is the number of loop threads.
  Server server_{ServerLimits{1, {}}};
  std::thread thread_;
  Error error_;
};

TEST_F(OneThread, ParkedRequestsHoldNoThreadAndAnswerInOrder) {
  // Parked by the id each request carries: the loop may take ready connections in any order.
  std::mutex mu;
  std::map<std::string, Responder> parked;
  // Keeps the responder and returns without an answer, which must set the loop thread free for
  // other connections.
  server_.route("/later", [&](const Request& r, Responder w) {
    std::lock_guard lk(mu);
    parked.emplace(std::string(r.header("X-Id")), std::move(w));
  });
  server_.fallback(Sync([](const Request& r) { return Text("now " + r.path); }));
  Start();

  // Two requests pipelined on one connection: the parked one first.
  RawClient pipelined(port_);
  ASSERT_TRUE(pipelined.connected());
  // The second request has its answer ready at once, from the fallback, but it must not overtake
  // the parked one.
  pipelined.Send("GET /later HTTP/1.1\r\nHost: x\r\nX-Id: p\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  // Held by pointer, because a growing vector of RawClient would copy the clients and close their
  // descriptors.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 50; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port_));
    waiting.back()->Send("GET /later HTTP/1.1\r\nHost: x\r\nX-Id: " + std::to_string(i) + "\r\n\r\n");
  }
  // Generous: a loaded machine may take a while to deliver 51 connections.
  for (auto give_up = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < give_up;) {
    {
      std::lock_guard lk(mu);
      // The 50 clients of the loop and the pipelined one, "p".
      if (parked.size() == 51) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lk(mu);
    // Checked again because the loop above also ends when its time runs out.
    ASSERT_EQ(parked.size(), 51u);
  }
  // More waiting requests than threads, and the status page still answers.
  httplib::Client c("127.0.0.1", port_);
  auto now = c.Get("/status");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "now /status");
  // An empty result takes the full 100 ms, so this is a real wait for an answer that must not
  // come.
  EXPECT_EQ(pipelined.ReadAll(100ms), "") << "the second answer waits for the first";

  // Answered from another thread; one parked request dropped unanswered gets a 500.
  std::thread answerer([&] {
    std::lock_guard lk(mu);
    // Erasing destroys the responder without an answer. "49" is the id of the last client in
    // `waiting`.
    parked.erase("49");
    for (auto& [id, w] : parked) w.respond(Text("later " + id));
  });
  answerer.join();
  // The connection stays open after the answers, so without the text to wait for this would sit
  // out all 5 s.
  std::string got = pipelined.ReadAll(5s, nullptr, nullptr, "now /second");
  auto first = got.find("later p"), second = got.find("now /second");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second) << got;
  // Stops one short of the end: the last client is the dropped one, checked below.
  for (std::size_t i = 0; i + 1 < waiting.size(); ++i) {
    const std::string want = "later " + std::to_string(i);
    EXPECT_NE(waiting[i]->ReadAll(5s, nullptr, nullptr, want).find(want), std::string::npos) << want;
  }
  std::string dropped = waiting.back()->ReadAll(5s, nullptr, nullptr, "500 Internal Server Error");
  // rfind from position 0 can match at the very start alone, so this is a prefix test.
  EXPECT_EQ(dropped.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << dropped;
}

TEST_F(OneThread, AnswerToAClientThatLeftIsDropped) {
  std::mutex mu;
  std::vector<Responder> parked;
  server_.route("/later", [&](const Request&, Responder w) {
    std::lock_guard lk(mu);
    parked.push_back(std::move(w));
  });
  server_.fallback(Sync([](const Request&) { return Text("ok"); }));
  Start();
  {
    RawClient gone(port_);
    gone.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client has to stay until its request is parked, up to about a second; the end of the
    // enclosing block then closes its connection.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(mu);
        if (!parked.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Gives the loop time to notice the closed connection before the answer comes.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(parked.size(), 1u);
    // The answer, 1 MiB long, goes to a connection whose client is gone. It must neither crash the
    // server nor block its one thread, which the request below shows.
    parked[0].respond(Text(std::string(1 << 20, 'x')));
  }
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Past the per-connection cap, no answer is lost: the last one says it closes, the connection
// is shut for writing and drained, and the client reads every answer before a clean end.
TEST_F(OneThread, PipelinedPastTheCapEndsCleanly) {
  server_.fallback(Sync([](const Request&) { return Text("ok"); }));
  Start();
  RawClient c(port_);
  std::string burst;
  // Sent in one burst, so the 50 requests past the cap are already on their way when the server
  // decides to close.
  for (int i = 0; i < 150; ++i) burst += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  c.Send(burst);
  bool reset = false, ended = false;
  std::string got = c.ReadAll(3s, &reset, &ended);
  EXPECT_TRUE(ended);
  // Closing a socket with unread input makes TCP send a reset, which can destroy answers the
  // client has not read yet. Hence the draining.
  EXPECT_FALSE(reset);
  EXPECT_EQ(Count(got, "HTTP/1.1 200 OK\r\n"), 100) << "the cap is 100 requests a connection";
  EXPECT_EQ(Count(got, "Connection: close\r\n"), 1);
  // Together with the count of one above, finding the header behind the last status line proves
  // that no earlier answer has it.
  auto last = got.rfind("HTTP/1.1 200 OK\r\n");
  EXPECT_NE(got.find("Connection: close\r\n", last), std::string::npos) << "the last answer carries it";
}

// The 5 s bounds: a request that arrives whole inside them is answered, one that does not is
// cut; the same for an answer the client is slow to read.
TEST_F(OneThread, RequestAndWriteBoundsAreFiveSeconds) {
  // More than the socket buffers on both sides hold, so that writing it waits for the reader.
  constexpr std::size_t kBig = std::size_t{32} << 20;
  server_.route("/big", Sync([](const Request&) { return Text(std::string(kBig, 'b')); }));
  server_.fallback(Sync([](const Request&) { return Text("ok"); }));
  Start();
  // All four connections share the one loop thread, so waiting for one of them must not delay the
  // others.
  RawClient in_time(port_), too_late(port_), slow_reader(port_), too_slow(port_);
  // The blank line is missing, so these two requests are not whole yet.
  for (RawClient* c : {&in_time, &too_late}) c->Send("GET / HTTP/1.1\r\nHost: x\r\n");
  for (RawClient* c : {&slow_reader, &too_slow}) c->Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Taken after the sends, so the server's own clocks started slightly earlier. The marks below, 4
  // s and 6.5 s, keep well clear of the bound of 5 s.
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(start + 4s);
  in_time.Send("\r\n");
  EXPECT_NE(in_time.ReadAll(500ms, nullptr, nullptr, "ok").find("\r\n\r\nok"), std::string::npos)
      << "whole within 5 s: answered";
  // Nothing was read for 4 s, so the server has been stuck on full buffers and has about a second
  // left for the rest.
  std::string all = slow_reader.ReadAll(10s);
  // Size of the body: all bytes less the head and the 4 bytes of its blank line. With a head of
  // 100 bytes, 100 + 4 + 33554432 arrive and 33554432 remain.
  EXPECT_EQ(all.size() - all.find("\r\n\r\n") - 4, kBig) << "written within 5 s: whole";
  std::this_thread::sleep_until(start + 6500ms);
  too_late.Send("\r\n");
  bool ended = false;
  EXPECT_EQ(too_late.ReadAll(1s, nullptr, &ended), "") << "past 5 s: closed without an answer";
  EXPECT_TRUE(ended);
  // First read after the bound: what the socket buffers had taken still arrives, then the
  // connection ends.
  std::string cut = too_slow.ReadAll(10s);
  EXPECT_LT(cut.size(), kBig) << "not written within 5 s: cut";
}

// Protocol faults, one case per row, against the real server on raw bytes: the status line,
// fields that must or must not be there, and whether the connection ends after the answer.
TEST_F(OneThread, ProtocolFaults) {
  server_.fallback(Sync([](const Request& r) { return Text("ok " + r.method); }));
  Start();
  const std::string kClose = "Connection: close\r\n";
  struct Case {
    const char* what;
    // The NUL row passes its length for the same reason as in the parser's table: 16 + 9 + 6 + 2 =
    // 33 bytes.
    std::string request;
    std::string status_line;
    std::vector<std::string> has;
    // Searched in head and body alike. For HEAD, "ok" must be missing although Content-Length is
    // 7, the length of "ok HEAD"; the "OK" of the status line differs in case.
    std::vector<std::string> lacks;
    bool closes;
  } cases[] = {
      {"plain request: Date, no close",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"\r\nDate: ", "\r\n\r\nok GET"},
       {"Connection:"},
       false},
      {"no Host",
       "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {"\r\nDate: ", "Content-Type: text/plain; charset=utf-8\r\n", kClose, "\r\n\r\n400 Bad Request"},
       {},
       true},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request", {kClose}, {}, true},
      {"invalid Host", "GET / HTTP/1.1\r\nHost: x/y\r\n\r\n", "HTTP/1.1 400 Bad Request", {kClose}, {}, true},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", {kClose}, {}, true},
      {"Expect on HTTP/1.0 ignored",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 200 OK",
       {"Connection: keep-alive\r\n", "ok POST"},
       {"100 Continue"},
       false},
      {"Expect on HTTP/1.1 answered",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 100 Continue",
       {},
       {},
       false},
      {"NUL in a value",
       std::string("GET / HTTP/1.1\r\nHost: x\r\nA: \0\r\n\r\n", 33),
       "HTTP/1.1 400 Bad Request",
       {kClose},
       {},
       true},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}, true},
      {"control character in a value",
       "GET / HTTP/1.1\r\nHost: x\r\nA: \x01\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       {},
       true},
      {"HTAB in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\tc\r\n\r\n", "HTTP/1.1 200 OK", {}, {}, false},
      {"HTTP/1.0 with Transfer-Encoding: answered, then closed",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       {kClose, "ok POST"},
       {},
       true},
      {"over-long method",
       std::string(9000, 'M') + " / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 501 Not Implemented",
       {"\r\n\r\n501 Not Implemented"},
       {},
       true},
      {"over-long target",
       "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long",
       {"\r\n\r\n414 Request URI Too Long"},
       {},
       true},
      {"head too large",
       "GET / HTTP/1.1\r\nHost: x\r\nA: " + std::string(17000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       {},
       {},
       true},
      {"body too large",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627777\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large",
       {},
       {},
       true},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: br\r\n\r\n",
       "HTTP/1.1 501 Not Implemented",
       {},
       {},
       true},
      {"unknown version", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", {}, {}, true},
      {"HEAD: no body",
       "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"Content-Length: 7\r\n"},
       {"ok"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh connection for each row, as many of them end theirs.
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    bool ended = false, reset = false;
    // When a close is expected the read returns as soon as it comes, so 2 s is just an upper
    // limit. Otherwise the whole time is spent to see that the connection stays open, so it is
    // kept short.
    std::string got = client.ReadAll(c.closes ? 2s : 300ms, &reset, &ended);
    // Looks at the first status line. In the row that expects 100 Continue the body is never sent,
    // so the interim answer is all there is.
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line) << got.substr(0, 200);
    for (const auto& h : c.has) EXPECT_NE(got.find(h), std::string::npos) << h << " in:\n" << got.substr(0, 300);
    for (const auto& h : c.lacks) EXPECT_EQ(got.find(h), std::string::npos) << h << " in:\n" << got.substr(0, 300);
    EXPECT_EQ(ended, c.closes);
    EXPECT_FALSE(reset) << "an error answer is drained, not reset";
  }
}

// Malformed addresses come back as errors that quote the address as given. An IPv6 host needs
// brackets, since its own colons can't be told from the one before the port. The highest port is
// 65535, and service names such as "http" are not looked up.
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
  // Port 0 lets the kernel pick a free port, so addr() must report the port really bound and not
  // the text passed in.
  ASSERT_FALSE(s.listen("127.0.0.1:0"));
  EXPECT_EQ(s.addr().rfind("127.0.0.1:", 0), 0u) << s.addr();
  EXPECT_NE(s.addr(), "127.0.0.1:0");
}

}  // namespace
}  // namespace inverter::http
