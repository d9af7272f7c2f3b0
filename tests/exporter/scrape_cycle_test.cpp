// The scrape cycle against a Modbus TCP peer on loopback (plain Modbus, no dongle framing).
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "exporter/exporter.h"
#include "exporter/registers.h"
#include "net/tcp.h"
#include "support/captured_log.h"
#include "support/process.h"
#include "support/scripted_modbus_server.h"

namespace inverter::exporter {
namespace {

using namespace std::chrono_literals;
using testsupport::ByteVector;
using testsupport::CapturedLog;
using testsupport::ScriptedModbusServer;
using TP = std::chrono::steady_clock::time_point;

// The steady clock, except that sleeping skips ahead at once instead of waiting, and tests can
// skip ahead too; readings taken before a skip look that much older.
class SkippingClock : public ScheduleClock {
 public:
  TP now() override {
    std::lock_guard lk(mu_);
    return std::chrono::steady_clock::now() + skipped_;
  }
  void sleepUntil(TP t) override {
    std::lock_guard lk(mu_);
    sleeps_.push_back(t);
    const TP now = std::chrono::steady_clock::now() + skipped_;
    if (t > now) skipped_ += t - now;
  }
  void skip(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    skipped_ += d;
  }
  std::vector<TP> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::chrono::nanoseconds skipped_{0};  // guarded by mu_
  std::vector<TP> sleeps_;               // guarded by mu_
};

struct Seen {
  std::uint16_t txid, start, qty;
  std::uint8_t unit, fc;
};

// A register bank answering Read Input Registers; `fail_at` > 0 makes that request (counted
// from 1 over the server's life) an exception reply.
class Bank {
 public:
  explicit Bank(std::map<std::uint16_t, std::uint16_t> words) : words_(std::move(words)) {}

  ScriptedModbusServer::Reply Answer(const ByteVector& req) {
    std::lock_guard lk(mu_);
    Seen s{static_cast<std::uint16_t>(req[0] << 8 | req[1]), static_cast<std::uint16_t>(req[8] << 8 | req[9]),
           static_cast<std::uint16_t>(req[10] << 8 | req[11]), req[6], req[7]};
    seen_.push_back(s);
    if (static_cast<int>(seen_.size()) == fail_at) {
      return {{ScriptedModbusServer::Answer(req, ByteVector{0x84, 0x04})}};
    }
    return {{ScriptedModbusServer::InputRegisters(req, words_)}};
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void failAt(int n) {
    std::lock_guard lk(mu_);
    fail_at = n;
  }

 private:
  std::mutex mu_;
  std::map<std::uint16_t, std::uint16_t> words_;
  std::vector<Seen> seen_;  // guarded by mu_
  int fail_at = 0;          // guarded by mu_
};

class ScrapeCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ScriptedModbusServer::Start([this](const ByteVector& r) { return bank_.Answer(r); });
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    Dependencies deps;
    deps.dial = [this](DialAttempt& attempt) -> Result<std::shared_ptr<net::Conn>> {
      ++dials_;
      {
        std::lock_guard lk(deadlines_mu_);
        deadlines_.push_back(attempt.deadline);
      }
      if (refuse_) return Errorf("all addresses unreachable");
      return net::DialTCP(server_->Addr());
    };
    deps.clock = &clock_;
    deps.log = &log_.log();
    auto e = Exporter::New(registry_, options_, deps);
    ASSERT_TRUE(e.ok()) << e.error().message();
    exp_ = std::move(*e);
  }

  Error Scrape() {
    WriteLock lk(exp_->scrapeMu);
    return exp_->scrape();
  }
  struct Snapshot {
    std::map<std::uint16_t, double> values;
    std::chrono::steady_clock::time_point last;
    double count, start, end, duration;
  };
  Snapshot Take() {
    ReadLock lk(exp_->scrapeMu);
    return {exp_->lastValues,           exp_->lastScrape,         exp_->scrapeCounter->Value(),
            exp_->scrapeStart->Value(), exp_->scrapeEnd->Value(), exp_->scrapeDuration->Value()};
  }

  Bank bank_{{{5001, 50},
              {5004, 0xFFFE},
              {5005, 0x0001},
              {5008, 3},
              {5015, 0xFFFF},
              {5033, 0xFFFF},
              {5034, 0xFFFF},
              {5035, 0xFC18},
              {5036, 4999},
              {5083, 0xFFFF},
              {5084, 0xFFFF},
              {5148, 5001},
              {5100, 0x0002},
              {5099, 0x0003}}};
  // Before the exporter, which keeps references to them.
  SkippingClock clock_;
  CapturedLog log_;
  std::unique_ptr<ScriptedModbusServer> server_;
  metrics::Registry registry_;
  Options options_;
  std::unique_ptr<Exporter> exp_;
  std::atomic<int> dials_{0};
  std::atomic<bool> refuse_{false};
  std::mutex deadlines_mu_;
  std::vector<TP> deadlines_;  // guarded by deadlines_mu_: what each dial was given
};

TEST_F(ScrapeCycle, ReadsEachRangeOnceAndStoresEveryRegister) {
  ASSERT_FALSE(Scrape());
  Snapshot s = Take();
  EXPECT_EQ(s.values.size(), 35u);
  EXPECT_EQ(s.values.at(5001), 50 * 0.1);
  EXPECT_EQ(s.values.at(5004), 0x1FFFE);      // low word first
  EXPECT_EQ(s.values.at(5008), 3 * 0.1);      // the exact product
  EXPECT_EQ(s.values.at(5015), 65535 * 0.1);  // 0xFFFF in an optional register
  EXPECT_EQ(s.values.at(5033), -1);           // signed 32-bit
  EXPECT_EQ(s.values.at(5035), -1000 * 0.001);
  EXPECT_EQ(s.values.at(5036), 4999 * 0.1);
  EXPECT_EQ(s.values.at(5083), -1);
  EXPECT_EQ(s.values.at(5099), (2 * 65536 + 3) * 0.1);  // the range's last register
  EXPECT_EQ(s.values.at(5148), 5001 * 0.01);
  EXPECT_EQ(s.count, 1);
  EXPECT_GT(s.start, 1.7e9);
  EXPECT_GE(s.end, s.start);
  EXPECT_GT(s.duration, 0);
  EXPECT_NE(s.last, std::chrono::steady_clock::time_point{});

  auto seen = bank_.seen();
  ASSERT_EQ(seen.size(), 6u);
  std::set<std::pair<int, int>> got;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].txid, i + 1);
    EXPECT_EQ(seen[i].unit, 1);
    EXPECT_EQ(seen[i].fc, 4);
    got.emplace(seen[i].start, seen[i].qty);
  }
  std::set<std::pair<int, int>> want;
  for (const auto& r : ranges) want.emplace(r.start, r.qty);
  EXPECT_EQ(got, want);
  // The scrape closed its connection.
  EXPECT_TRUE(server_->WaitForClientHangUps(1, 2s));
}

TEST_F(ScrapeCycle, ShufflesAfreshForEveryScrape) {
  std::set<std::vector<int>> orders;
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(Scrape());
  auto seen = bank_.seen();
  ASSERT_EQ(seen.size(), 48u);
  for (std::size_t s = 0; s < 8; ++s) {
    std::vector<int> order;
    for (std::size_t i = 0; i < 6; ++i) order.push_back(seen[s * 6 + i].start);
    orders.insert(order);
    // Each scrape has its own handler: its transaction ids start at 1 again.
    EXPECT_EQ(seen[s * 6].txid, 1);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST_F(ScrapeCycle, AFailureInTheLastRangeMovesOnlyTheStartGauge) {
  ASSERT_FALSE(Scrape());
  Snapshot before = Take();
  std::this_thread::sleep_for(5ms);
  bank_.failAt(12);  // the last read of the second scrape
  Error e = Scrape();
  EXPECT_NE(e.message().find("modbus: exception '4' (server device failure), function '132'"), std::string::npos)
      << e.message();
  EXPECT_EQ(e.message().rfind("read input registers ", 0), 0u);
  Snapshot after = Take();
  EXPECT_EQ(after.values, before.values);
  EXPECT_EQ(after.last, before.last);
  EXPECT_EQ(after.count, 1);
  EXPECT_EQ(after.end, before.end);
  EXPECT_EQ(after.duration, before.duration);
  EXPECT_GT(after.start, before.start);
  EXPECT_TRUE(server_->WaitForClientHangUps(2, 2s));
}

TEST_F(ScrapeCycle, ADialFailureChangesNothing) {
  refuse_ = true;
  EXPECT_EQ(Scrape().message(), "all addresses unreachable");
  Snapshot s = Take();
  EXPECT_TRUE(s.values.empty());
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(bank_.seen().size(), 0u);
}

TEST_F(ScrapeCycle, StaleRequestScrapesAndFreshOneDoesNot) {
  ASSERT_FALSE(exp_->registerRegisterGauges());
  http::Response r = exp_->metricsHandler(Request{"GET", "/metrics", ""});
  EXPECT_NE(r.body.find("sungrow_inverter_internal_temperature 0.30000000000000004\n"), std::string::npos);
  EXPECT_NE(r.body.find("sungrow_scraper_scrapes_total 1\n"), std::string::npos);
  r = exp_->metricsHandler(Request{"GET", "/metrics", ""});
  EXPECT_EQ(dials_, 1);
  EXPECT_NE(r.body.find("sungrow_scraper_scrapes_total 1\n"), std::string::npos);
}

// Report mode: a request whose attempts all fail answers without the readings and with up 0,
// keeps that outcome for the cache window, and the next success brings everything back.
TEST_F(ScrapeCycle, ReportModeAnswersFailuresAndKeepsThemForTheWindow) {
  options_.scrapeFailure = ScrapeFailure::kReport;
  ASSERT_FALSE(exp_->registerRegisterGauges());
  auto get = [&] { return exp_->metricsHandler(Request{"GET", "/metrics", ""}); };
  const std::string reading = "\nsungrow_inverter_internal_temperature 0.30000000000000004\n";

  http::Response r = get();
  EXPECT_NE(r.body.find(reading), std::string::npos);
  EXPECT_NE(r.body.find("\nsungrow_scraper_up 1\n"), std::string::npos);

  refuse_ = true;
  clock_.skip(4s);
  r = get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("sungrow_inverter_"), std::string::npos) << "no register gauge, not even its HELP";
  EXPECT_NE(r.body.find("\nsungrow_scraper_up 0\n"), std::string::npos);
  EXPECT_NE(r.body.find("\nsungrow_scraper_errors_total{stage=\"dial\"} 4\n"), std::string::npos);
  EXPECT_NE(r.body.find("\nsungrow_scraper_scrapes_total 1\n"), std::string::npos);
  EXPECT_EQ(dials_, 1 + 4);
  EXPECT_EQ(clock_.sleeps().size(), 3u) << "the specified schedule: four attempts";
  // Four identical errors: the first is logged, the rest are counted.
  EXPECT_EQ(testsupport::CountOccurrences(log_.text(), "Scrape error: "), 1) << log_.text();

  // Within the window the failed outcome is served again without dialling.
  clock_.skip(2s);
  r = get();
  EXPECT_EQ(dials_, 5);
  EXPECT_EQ(r.body.find("sungrow_inverter_"), std::string::npos);
  EXPECT_NE(r.body.find("\nsungrow_scraper_up 0\n"), std::string::npos);

  // The dongle is back: the readings return, up is 1, and the log says how long it lasted.
  refuse_ = false;
  clock_.skip(2s);
  r = get();
  EXPECT_EQ(dials_, 6);
  EXPECT_NE(r.body.find(reading), std::string::npos);
  EXPECT_NE(r.body.find("\nsungrow_scraper_up 1\n"), std::string::npos);
  EXPECT_EQ(exp_->health().failedAttempts(ScrapeStage::kDial), 4);
  const std::string log = log_.text();
  EXPECT_NE(log.find(" Scrape error: all addresses unreachable (repeated 3 times in "), std::string::npos) << log;
  EXPECT_NE(log.find(" Scrape succeeded after failing for "), std::string::npos) << log;
  EXPECT_NE(log.find(" (4 failed attempts)\n"), std::string::npos) << log;
}

Request WithScrapeTimeout(const std::string& seconds) {
  return Request{"GET", "/metrics", "", "Host: x\r\nX-Prometheus-Scrape-Timeout-Seconds: " + seconds + "\r\n\r\n"};
}

TEST_F(ScrapeCycle, TheScrapeTimeoutHeaderBoundsAttemptsInReportModeOnly) {
  ASSERT_FALSE(exp_->registerRegisterGauges());
  refuse_ = true;
  auto deadlines = [&] {
    std::lock_guard lk(deadlines_mu_);
    return deadlines_;
  };

  // Report mode: every attempt is given arrival + 10 s - 0.5 s, and no back-off delay runs
  // past it.
  options_.scrapeFailure = ScrapeFailure::kReport;
  const TP before = clock_.now();
  http::Response r = exp_->metricsHandler(WithScrapeTimeout("10"));
  const TP after = clock_.now();
  EXPECT_NE(r.body.find("\nsungrow_scraper_up 0\n"), std::string::npos);
  std::vector<TP> given = deadlines();
  ASSERT_FALSE(given.empty());
  EXPECT_LE(given.size(), 4u);
  for (TP d : given) {
    EXPECT_GE(d, before + 9500ms);
    EXPECT_LE(d, after + 9500ms);
  }
  for (TP s : clock_.sleeps()) EXPECT_LT(s, given[0]);
  // A header that leaves no time: one attempt, which fails at its first bounded step.
  clock_.skip(4s);
  std::size_t n = deadlines().size();
  r = exp_->metricsHandler(WithScrapeTimeout("0.5"));
  EXPECT_EQ(deadlines().size(), n + 1);

  // Exit mode ignores the header (and a success ends the request).
  options_.scrapeFailure = ScrapeFailure::kExit;
  refuse_ = false;
  clock_.skip(4s);
  n = deadlines().size();
  r = exp_->metricsHandler(WithScrapeTimeout("10"));
  given = deadlines();
  ASSERT_EQ(given.size(), n + 1);
  EXPECT_EQ(given.back(), TP{});
}

}  // namespace
}  // namespace inverter::exporter
