// The scrape cycle against a Modbus TCP peer on loopback (plain Modbus, no dongle framing).
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "exporter/exporter.h"
#include "exporter/registers.h"
#include "net/tcp.h"
#include "support/scripted_modbus_server.h"

namespace inverter::exporter {
namespace {

using namespace std::chrono_literals;
using testsupport::ByteVector;
using testsupport::ScriptedModbusServer;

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
    deps.dial = [this]() -> Result<std::shared_ptr<net::Conn>> {
      ++dials_;
      if (refuse_) return Errorf("all addresses unreachable");
      return net::DialTCP(server_->Addr());
    };
    auto e = Exporter::New(registry_, options_, deps);
    ASSERT_TRUE(e.ok()) << e.error().message();
    exp_ = std::move(*e);
  }

  Error Scrape() {
    std::unique_lock lk(exp_->scrapeMu);
    return exp_->scrape();
  }
  struct Snapshot {
    std::map<std::uint16_t, double> values;
    std::chrono::steady_clock::time_point last;
    double count, start, end, duration;
  };
  Snapshot Take() {
    std::shared_lock lk(exp_->scrapeMu);
    return {exp_->lastValues, exp_->lastScrape, exp_->scrapeCounter->Value(), exp_->scrapeStart->Value(),
            exp_->scrapeEnd->Value(), exp_->scrapeDuration->Value()};
  }

  Bank bank_{{{5001, 50}, {5004, 0xFFFE}, {5005, 0x0001}, {5008, 3}, {5015, 0xFFFF}, {5033, 0xFFFF},
              {5034, 0xFFFF}, {5035, 0xFC18}, {5036, 4999}, {5083, 0xFFFF}, {5084, 0xFFFF}, {5148, 5001},
              {5100, 0x0002}, {5099, 0x0003}}};
  std::unique_ptr<ScriptedModbusServer> server_;
  metrics::Registry registry_;
  Options options_;
  std::unique_ptr<Exporter> exp_;
  std::atomic<int> dials_{0};
  std::atomic<bool> refuse_{false};
};

TEST_F(ScrapeCycle, ReadsEachRangeOnceAndStoresEveryRegister) {
  ASSERT_FALSE(Scrape());
  Snapshot s = Take();
  EXPECT_EQ(s.values.size(), 35u);
  EXPECT_EQ(s.values.at(5001), 50 * 0.1);
  EXPECT_EQ(s.values.at(5004), 0x1FFFE);                 // low word first
  EXPECT_EQ(s.values.at(5008), 3 * 0.1);                 // the exact product
  EXPECT_EQ(s.values.at(5015), 65535 * 0.1);             // 0xFFFF in an optional register
  EXPECT_EQ(s.values.at(5033), -1);                      // signed 32-bit
  EXPECT_EQ(s.values.at(5035), -1000 * 0.001);
  EXPECT_EQ(s.values.at(5036), 4999 * 0.1);
  EXPECT_EQ(s.values.at(5083), -1);
  EXPECT_EQ(s.values.at(5099), (2 * 65536 + 3) * 0.1);   // the range's last register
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

}  // namespace
}  // namespace inverter::exporter
