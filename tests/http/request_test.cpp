/*
 * Tests the incremental request parser on byte strings, with no socket involved. Parsed stands in
 * for a connection: it appends input to a buffer, calls Feed until no further request completes,
 * and boils the result down to an Outcome that a table row can state. The table runs its rows
 * through that loop with three piece sizes, which must agree. The other tests call Feed by hand,
 * to look at the buffer, the request and the continue flag between calls. Parser, buffer and
 * request object belong together and must live on from one Feed to the next until the request
 * completes.
 */
#include "http/request.h"

#include "http/message.h"

#include <vector>

#include <gtest/gtest.h>

namespace inverter::http {
namespace {

struct Outcome {
  // A request that accepts an encoding also gets " ae=" and the value, as in "GET / ae=gzip".
  std::vector<std::string> requests;  // "METHOD path [close]" for each complete request
  int error = 0;                      // the status of a parse error, 0 for none
  // Compares both fields, so a row with an error also states which requests completed before it.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Outcome.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{";
  for (const auto& r : o.requests) *os << "'" << r << "' ";
  *os << "error " << o.error << "}";
}

// Feeds `input` in pieces of `step` bytes (0: all at once) and records what comes out.
Outcome Parsed(const std::string& input, std::size_t step = 0) {
  RequestParser parser;
  std::string in;
  Outcome out;
  std::size_t fed = 0;
  ParsedRequest req;  // one object per request, across the calls that parse it
  while (true) {
    // The last piece may be shorter: 10 bytes with a step of 7 arrive as 7 and then 3.
    std::size_t n = step == 0 ? input.size() - fed : std::min(step, input.size() - fed);
    in.append(input, fed, n);
    fed += n;
    // Feed reports at most one request a call, and pipelined ones may already wait in the buffer,
    // so it is asked again until it stops completing them.
    for (;;) {
      bool cont = false;
      Parse p = parser.Feed(in, req, cont);
      if (p == Parse::kComplete) {
        out.requests.push_back(req.method + " " + req.path + (req.close ? " close" : "") +
                               (req.accept_encoding.empty() ? "" : " ae=" + req.accept_encoding));
        // Starts the next request from default fields, so that no header or close flag of the
        // finished one can show up in it.
        req = ParsedRequest();
        continue;
      }
      if (p == Parse::kError) {
        // An error ends the run: the rest of the input is not fed, but requests completed earlier
        // stay in the outcome.
        out.error = parser.error_status();
        return out;
      }
      break;
    }
    // Tested after feeding, so even empty input reaches Feed once. Input that stops in mid-request
    // gives error 0 and no entry for that request.
    if (fed == input.size()) return out;
  }
}

TEST(HttpRequest, Table) {
  struct Case {
    const char* what;
    // A row with a NUL byte needs the constructor that takes a length, since the other one stops
    // at the NUL. For "NUL in a value" the length is 16 for the request line, 9 for Host, 8 for
    // the A line and 2 for the blank line: 35.
    std::string input;
    Outcome want;
  } cases[] = {
      {"simple", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", {{"GET /metrics"}, 0}},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", {{"GET /"}, 0}},
      {"query dropped, escapes decoded", "GET /met%72ics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", {{"GET /metrics"}, 0}},
      {"malformed escape kept", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", {{"GET /a%zz"}, 0}},
      {"absolute form", "GET http://h:1/metrics HTTP/1.1\r\nHost: x\r\n\r\n", {{"GET /metrics"}, 0}},
      {"any method token", "FOO / HTTP/1.1\r\nHost: x\r\n\r\n", {{"FOO /"}, 0}},
      {"pipelined, body dropped",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"POST /", "GET /metrics"}, 0}},
      {"chunked body dropped",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\nGET /x "
       "HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"POST /", "GET /x"}, 0}},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", {{"GET / close"}, 0}},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {{"GET /"}, 0}},
      {"Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, Close\r\n\r\n", {{"GET / close"}, 0}},
      {"first Accept-Encoding",
       "GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding:  gzip \r\nAccept-Encoding: br\r\n\r\n",
       {{"GET / ae=gzip"}, 0}},
      {"no version", "GET /\r\n\r\n", {{}, 400}},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", {{}, 505}},
      {"junk version", "GET / HTCPCP/1.0\r\n\r\n", {{}, 400}},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n"), {{}, 400}},
      {"relative target", "GET metrics HTTP/1.1\r\nHost: x\r\n\r\n", {{}, 400}},
      {"folded header", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", {{}, 400}},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nAb\r\n\r\n", {{}, 400}},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", {{}, 400}},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       {{}, 400}},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       {{}, 400}},
      {"other transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", {{}, 501}},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627777\r\n\r\n", {{}, 413}},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {{}, 400}},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {{}, 414}},
      {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", {{}, 431}},
      {"long request line in a long head",
       "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\nX: " + std::string(17000, 'b') + "\r\n\r\n",
       {{}, 414}},
      {"chunk-size line too long",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4;" + std::string(1100, 'x') +
           "\r\nabcd\r\n0\r\n\r\n",
       {{}, 400}},
      {"trailer line too long",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(17000, 'x') +
           "\r\n\r\n",
       {{}, 431}},
      // Host: exactly one, and a valid one, on HTTP/1.1; HTTP/1.0 may leave it out.
      {"no Host", "GET / HTTP/1.1\r\n\r\n", {{}, 400}},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", {{}, 400}},
      {"invalid Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", {{}, 400}},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {{"GET /"}, 0}},
      {"IPv6 Host with port", "GET / HTTP/1.1\r\nHost: [::1]:9455\r\n\r\n", {{"GET /"}, 0}},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {{"GET / close"}, 0}},
      // Control characters in a value, but HTAB.
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n", 35), {{}, 400}},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n", {{}, 400}},
      {"ESC in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x1b\r\n\r\n", {{}, 400}},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x7f\r\n\r\n", {{}, 400}},
      {"HTAB in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\tc\r\n\r\n", {{"GET /"}, 0}},
      {"HTTP/1.0 with Transfer-Encoding closes after it",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{"POST / close"}, 0}},
      {"method too long", std::string(9000, 'G') + " / HTTP/1.1\r\n\r\n", {{}, 501}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Parsed(c.input), c.want);
    // Whatever the pieces the bytes arrive in, the outcome is the same.
    EXPECT_EQ(Parsed(c.input, 1), c.want);
    // Seven cuts at other places than one does: "GET /metrics" is first seen as "GET /me".
    EXPECT_EQ(Parsed(c.input, 7), c.want);
  }
}

TEST(HttpRequest, IncompleteHeadsWaitAndExpectContinue) {
  RequestParser parser;
  // The blank line that ends the head is held back, so the parser has all the fields but may not
  // act on them yet.
  std::string in = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n";
  ParsedRequest req;
  bool cont = false;
  EXPECT_EQ(parser.Feed(in, req, cont), Parse::kIncomplete);
  EXPECT_FALSE(cont);
  in += "\r\n";
  EXPECT_EQ(parser.Feed(in, req, cont), Parse::kIncomplete);
  EXPECT_TRUE(cont) << "the client waits for 100 Continue before its body";
  // The request's fields can be read once the head is whole, while Feed still says incomplete
  // because of the body.
  EXPECT_EQ(req.method, "POST");
  in += "ab";
  // Two of the three body bytes: the parser itself has to remember that one is missing, as the
  // buffer no longer shows it.
  EXPECT_EQ(parser.Feed(in, req, cont), Parse::kIncomplete);
  EXPECT_TRUE(in.empty()) << "a body is dropped as it comes, not kept";
  in += "c";
  EXPECT_EQ(parser.Feed(in, req, cont), Parse::kComplete);
  EXPECT_EQ(req.path, "/");

  // An HTTP/1.0 client knows no 100 Continue: it sends its body anyway.
  RequestParser p10;
  std::string in10 = "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  ParsedRequest r10;
  // The flag was true after the HTTP/1.1 head and the test never clears it, so the check below
  // also needs Feed to write false.
  EXPECT_EQ(p10.Feed(in10, r10, cont), Parse::kIncomplete);
  EXPECT_FALSE(cont);
}

// Follows header lines from the raw bytes to the lookup that handlers use. The Authorization value
// has two spaces before it and one after, which must be gone, while the space inside it stays.
TEST(HttpRequest, HeaderLinesReachTheHandler) {
  RequestParser parser;
  std::string in =
      "GET / HTTP/1.1\r\nHost: x\r\nAuthorization:  Basic YTpi \r\nx-prometheus-scrape-timeout-seconds: 10\r\n\r\n";
  ParsedRequest pr;
  bool cont = false;
  ASSERT_EQ(parser.Feed(in, pr, cont), Parse::kComplete);
  // Aggregate initialization goes by position, so this list must follow the order of the members
  // of Request.
  Request r{pr.method, pr.path, pr.accept_encoding, pr.headers};
  EXPECT_EQ(r.header("Authorization"), "Basic YTpi");
  // Names match whatever their case: the line was sent in lower case here, and "Host" is looked up
  // in lower case below.
  EXPECT_EQ(r.header("X-Prometheus-Scrape-Timeout-Seconds"), "10");
  EXPECT_EQ(r.header("host"), "x");
  EXPECT_EQ(r.header("Accept"), "");
  // A prefix of a name that is present must not match; like an absent header, it gives an empty
  // value.
  EXPECT_EQ(r.header("Hos"), "");
}

}  // namespace
}  // namespace inverter::http
