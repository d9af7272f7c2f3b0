// Failed attempts counted by the step that failed, the log throttle, and the scraper's time-out
// header.
#include "exporter/error_log_throttle.h"
#include "exporter/scrape_deadline.h"
#include "exporter/scrape_health.h"

#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "exporter/exporter.h"
#include "net/listener.h"
#include "net/tcp.h"
#include "support/captured_log.h"
#include "support/scripted_modbus_server.h"

namespace inverter::exporter {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;
using testsupport::ByteVector;
using testsupport::CapturedLog;
using testsupport::ScriptedModbusServer;

// The log's lines without their date prefix.
std::vector<std::string> Lines(const CapturedLog& log) {
  std::vector<std::string> out;
  std::istringstream in(log.text());
  constexpr std::size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
  for (std::string line; std::getline(in, line);) out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
  return out;
}

std::string RefusedAddr() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  std::string addr = (*ln)->Addr();
  (void)(*ln)->Close();
  return addr;
}

TEST(ScrapeHealth, EachFailedAttemptCountsOnceByTheStepThatFailed) {
  // A Modbus peer whose replies each case picks; the key request of the real dialer is a
  // Modbus request too, so the same peer plays a dongle that hangs up on it.
  std::mutex mu;
  std::map<std::uint16_t, std::uint16_t> words;  // guarded by mu
  bool hang_up = false, exception = false;       // guarded by mu
  auto peer = ScriptedModbusServer::Start([&](const ByteVector& req) -> ScriptedModbusServer::Reply {
    std::lock_guard lk(mu);
    if (hang_up) return {{}, 0ms, true};
    if (exception) return {{ScriptedModbusServer::Answer(req, ByteVector{0x84, 0x04})}};
    return {{ScriptedModbusServer::InputRegisters(req, words)}};
  });
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  const std::string refused = RefusedAddr();

  struct Case {
    const char* name;
    std::string addrs;  // the real dialer over these; empty: plain Modbus TCP to the peer
    bool hang_up = false, exception = false;
    std::map<std::uint16_t, std::uint16_t> words;
    ScrapeStage want;
  };
  const Case cases[] = {
      {"refused", refused, false, false, {}, ScrapeStage::kDial},
      {"refused, then a dongle that hangs up on the key request",
       refused + "," + (*peer)->Addr(),
       true,
       false,
       {},
       ScrapeStage::kKeyExchange},
      {"exception reply", "", false, true, {}, ScrapeStage::kRead},
      {"register 5001 all ones", "", false, false, {{5001, 0xFFFF}}, ScrapeStage::kParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      hang_up = c.hang_up;
      exception = c.exception;
      words = c.words;
    }
    metrics::Registry registry;
    Options options;
    options.inverterAddrs = c.addrs;
    CapturedLog log;
    Dependencies deps;
    deps.log = &log.log();
    if (c.addrs.empty()) {
      const std::string addr = (*peer)->Addr();
      deps.dial = [addr]() { return net::DialTCP(addr); };
    }
    auto e = Exporter::New(registry, options, deps);
    ASSERT_TRUE(e.ok()) << e.error().message();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      WriteLock lk((*e)->scrapeMu);
      EXPECT_TRUE((*e)->scrape());
      for (ScrapeStage s : kScrapeStages) {
        EXPECT_EQ((*e)->health().failedAttempts(s), s == c.want ? attempt : 0) << stageName(s);
      }
    }
    // The dialer's lines went to the exporter's logger.
    if (!c.addrs.empty()) {
      EXPECT_NE(log.text().find("Couldn't dial inverter: "), std::string::npos);
    }
  }
}

// Virtual time for the throttle.
class FakeClock : public ScheduleClock {
 public:
  TP now() override { return t; }
  void sleepUntil(TP until) override { t = std::max(t, until); }
  TP t = TP{} + 1000s;
};

TEST(ErrorLogThrottle, FirstOfEachLineThenCountsEveryTenMinutesAndTheRunsLength) {
  CapturedLog log;
  FakeClock clock;
  ErrorLogThrottle throttle(log.log(), clock);
  const std::string a = "Scrape error: all addresses unreachable";
  const std::string dial = "Couldn't dial inverter: dialing: dial tcp 127.0.0.1:1: connect: connection refused";

  // One failed attempt every 30 s for 12 minutes, each with its dialing line (through the
  // throttle's logger, as the dialer writes it).
  for (int i = 0; i < 24; ++i) {
    throttle.logger().Printf("{}", dial);
    throttle.failedAttempt(a);
    clock.t += 30s;
  }
  // The error changes: written at once, although the old one is still counting.
  throttle.failedAttempt("Scrape error: read input registers 5001-5024: i/o timeout");
  clock.t += 15s;
  throttle.succeeded();
  // A new run starts afresh.
  throttle.failedAttempt(a);
  clock.t += 1s;
  throttle.succeeded();
  throttle.succeeded();  // no run: nothing to say

  EXPECT_EQ(Lines(log), (std::vector<std::string>{
                            dial,
                            a,
                            dial + " (repeated 20 times in 10m0s)",
                            a + " (repeated 20 times in 10m0s)",
                            "Scrape error: read input registers 5001-5024: i/o timeout",
                            // At the success, the counts still pending, in the order of the lines.
                            dial + " (repeated 3 times in 2m15s)",
                            a + " (repeated 3 times in 2m15s)",
                            "Scrape succeeded after failing for 12m15s (25 failed attempts)",
                            a,
                            "Scrape succeeded after failing for 1s (1 failed attempt)",
                        }));
}

TEST(ErrorLogThrottle, LinesThatDifferOnlyInTheLocalEndAreOne) {
  EXPECT_EQ(repeatKey("Scrape error: read input registers 5001-5024: read tcp 127.0.0.1:41234->127.0.0.1:502: "
                      "i/o timeout"),
            "Scrape error: read input registers 5001-5024: read tcp 127.0.0.1:502: i/o timeout");
  EXPECT_EQ(repeatKey("write tcp [::1]:5->[::1]:502: x, read tcp a:1->b:2: y"),
            "write tcp [::1]:502: x, read tcp b:2: y");
  EXPECT_EQ(repeatKey("->x"), "x");
  EXPECT_EQ(repeatKey("no pair"), "no pair");

  CapturedLog log;
  FakeClock clock;
  ErrorLogThrottle throttle(log.log(), clock);
  const std::string first = "Scrape error: read tcp 127.0.0.1:40001->127.0.0.1:502: i/o timeout";
  throttle.failedAttempt(first);
  throttle.failedAttempt("Scrape error: read tcp 127.0.0.1:40002->127.0.0.1:502: i/o timeout");
  throttle.failedAttempt("Scrape error: read tcp 127.0.0.1:40003->127.0.0.1:503: i/o timeout");
  clock.t += 2s;
  throttle.succeeded();
  EXPECT_EQ(Lines(log), (std::vector<std::string>{
                            first,
                            "Scrape error: read tcp 127.0.0.1:40003->127.0.0.1:503: i/o timeout",
                            first + " (repeated 1 time in 2s)",
                            "Scrape succeeded after failing for 2s (3 failed attempts)",
                        }));
}

TEST(ErrorLogThrottle, ASuccessAfterOnlyDialLinesSaysNothingOfARun) {
  // The first address fails and the second answers: no attempt failed.
  CapturedLog log;
  FakeClock clock;
  ErrorLogThrottle throttle(log.log(), clock);
  throttle.print("Couldn't dial inverter: dialing: x");
  throttle.succeeded();
  throttle.print("Couldn't dial inverter: dialing: x");
  EXPECT_EQ(Lines(log),
            (std::vector<std::string>{"Couldn't dial inverter: dialing: x", "Couldn't dial inverter: dialing: x"}));
}

TEST(ScrapeDeadline, HeaderValues) {
  struct Case {
    const char* value;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"10", 10s},
      {"9.5", 9500ms},
      {"0.25", 250ms},
      {"1.0000000019", 1s + 1ns},  // beyond nanoseconds: cut
      {"0", 0s},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+10", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"1e1", std::nullopt},
      {"10.", std::nullopt},
      {".5", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"10s", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // would overflow: no bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseScrapeTimeout(c.value), c.want);
  }
  const TP arrival = TP{} + 5000s;
  EXPECT_EQ(scrapeDeadline("10", arrival), arrival + 9500ms);
  EXPECT_EQ(scrapeDeadline("0.5", arrival), arrival);
  EXPECT_EQ(scrapeDeadline("0.2", arrival), arrival - 300ms);  // passed on arrival
  EXPECT_EQ(scrapeDeadline("", arrival), std::nullopt);
}

}  // namespace
}  // namespace inverter::exporter
