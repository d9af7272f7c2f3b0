// The metrics handler's own wiring, seen through what it is given: the retry schedule it runs
// (through its clock and generator) and the second freshness check under the write lock.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/exporter.h"
#include "net/tcp.h"
#include "support/captured_log.h"
#include "support/scripted_modbus_server.h"

namespace inverter::exporter {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;
using testsupport::ScriptedModbusServer;

// Virtual time: attempts take none, and sleeping moves the clock to the point slept until.
class SleepLog : public ScheduleClock {
 public:
  TP now() override { return t; }
  void sleepUntil(TP until) override {
    sleeps.push_back(until);
    if (until > t) t = until;
  }
  TP t = TP{} + 1000s;
  std::vector<TP> sleeps;
};

// Four failed attempts, so every delay of the schedule is drawn and slept (report mode: the
// process lives on). Each delay must be a draw below 2 s, 4 s and 8 s from the generator the
// handler was given, in that order, counted from the start of the attempt before it.
TEST(MetricsHandler, RetriesOnTheBackOffOfTwoSecondsDoubled) {
  testsupport::CapturedLog log;
  SleepLog clock;
  Rand rand(42), expected(42);
  metrics::Registry registry;
  Options options;
  options.scrapeFailure = ScrapeFailure::kReport;
  std::vector<TP> dials;
  Dependencies deps;
  deps.dial = [&]() -> Result<std::shared_ptr<net::Conn>> {
    dials.push_back(clock.t);
    return Errorf("connection refused");
  };
  deps.rand = &rand;
  deps.log = &log.log();
  deps.clock = &clock;
  auto e = Exporter::New(registry, options, deps);
  ASSERT_TRUE(e.ok()) << e.error().message();

  (void)(*e)->metricsHandler(Request{"GET", "/metrics", ""});
  ASSERT_EQ(dials.size(), 4u);
  ASSERT_EQ(clock.sleeps.size(), 3u);
  std::chrono::nanoseconds base = 2s;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto delay = std::chrono::nanoseconds(expected.Uint64n(static_cast<std::uint64_t>(base.count())));
    EXPECT_EQ((clock.sleeps[i] - dials[i]).count(), delay.count()) << "the delay after attempt " << i + 1;
    EXPECT_EQ(dials[i + 1], clock.sleeps[i]);
    base *= 2;
  }
}

// The real clock, except that each request thread's second reading (the check under the read
// lock; the first stamps its arrival) waits until two requests have made theirs: both find
// the readings stale before either takes the write lock.
class MeetAtTheCheck : public ScheduleClock {
 public:
  TP now() override {
    thread_local int readings = 0;
    if (++readings == 2) {
      std::unique_lock lk(mu_);
      ++atCheck_;
      cv_.notify_all();
      if (!cv_.wait_for(lk, 10s, [this] { return atCheck_ >= 2; })) missed_ = true;
    }
    return std::chrono::steady_clock::now();
  }
  void sleepUntil(TP until) override { std::this_thread::sleep_until(until); }
  bool met() {
    std::lock_guard lk(mu_);
    return atCheck_ == 2 && !missed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int atCheck_ = 0;      // guarded by mu_
  bool missed_ = false;  // guarded by mu_
};

// Two requests on stale readings pass the check under the read lock together; one scrapes
// while the other waits for the write lock. Once it has the lock, the waiting one must find
// the new readings fresh and not scrape again.
TEST(MetricsHandler, ARequestThatWaitedForTheWriteLockDoesNotScrapeAgain) {
  auto server = ScriptedModbusServer::Start([](const testsupport::ByteVector& r) {
    return ScriptedModbusServer::Reply{{ScriptedModbusServer::InputRegisters(r, {{5001, 50}})}};
  });
  ASSERT_TRUE(server.ok()) << server.error().message();
  testsupport::CapturedLog log;
  MeetAtTheCheck clock;
  metrics::Registry registry;
  Options options;
  std::atomic<int> dials{0};
  Dependencies deps;
  deps.dial = [&]() {
    ++dials;
    return net::DialTCP((*server)->Addr());
  };
  deps.log = &log.log();
  deps.clock = &clock;
  auto e = Exporter::New(registry, options, deps);
  ASSERT_TRUE(e.ok()) << e.error().message();

  std::string bodies[2];
  std::vector<std::thread> requests;
  for (std::string& body : bodies) {
    requests.emplace_back([&e, &body] { body = (*e)->metricsHandler(Request{"GET", "/metrics", ""}).body; });
  }
  for (auto& t : requests) t.join();
  ASSERT_TRUE(clock.met()) << "the requests did not both pass the check under the read lock";
  EXPECT_EQ(dials, 1);
  for (const std::string& body : bodies) {
    EXPECT_NE(body.find("sungrow_scraper_scrapes_total 1\n"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace inverter::exporter
