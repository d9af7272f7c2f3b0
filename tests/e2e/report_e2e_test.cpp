// -scrape-failure=report end to end: a dongle that refuses, one that stalls (with and without
// the scraper's time-out header), one that comes back; and exit mode as it always was.
#include <chrono>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "exporter_fixture.h"

namespace inverter::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRegisters = std::string(FIXTURE_DIR) + "/registers.json";
const std::vector<std::pair<std::string, std::string>> kTimeout3s = {{"X-Prometheus-Scrape-Timeout-Seconds", "3"}};

// The labelled error counters, which ParseExposition leaves out, by stage.
std::map<std::string, double> Errors(const std::string& body) {
  std::map<std::string, double> out;
  for (const char* stage : {"dial", "key_exchange", "read", "parse"}) {
    const std::string prefix = std::string("\nsungrow_scraper_errors_total{stage=\"") + stage + "\"} ";
    const std::size_t at = body.find(prefix);
    if (at != std::string::npos) out[stage] = std::strtod(body.c_str() + at + prefix.size(), nullptr);
  }
  return out;
}

std::map<std::string, double> Only(const std::string& stage, double n) {
  std::map<std::string, double> want = {{"dial", 0}, {"key_exchange", 0}, {"read", 0}, {"parse", 0}};
  want[stage] = n;
  return want;
}

// A failed request's answer: 200, no register gauge at all, up 0.
void ExpectReportedFailure(const std::optional<HttpResult>& r) {
  ASSERT_TRUE(r) << "report mode must answer";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("sungrow_inverter_"), std::string::npos);
  auto got = ParseExposition(r->body);
  EXPECT_EQ(got.at("sungrow_scraper_up"), 0);
  EXPECT_EQ(got.at("sungrow_scraper_scrapes_total"), 0);
  EXPECT_EQ(got.at("sungrow_tariff_export_tariff"), 0.10869) << "the rest of the exposition is there";
}

TEST(ReportMode, ARefusingDongleIsReportedAndTheOutcomeKeptForTheWindow) {
  const int port = FreeLoopbackPort();
  Exporter e = StartExporter({"-inverter-addrs", "127.0.0.1:" + std::to_string(port), "-scrape-failure", "report"});
  ASSERT_TRUE(e.process && e.process->Running());

  auto r = Get(e.port, "/metrics");  // no time-out header: the full schedule, four attempts
  ExpectReportedFailure(r);
  EXPECT_EQ(Errors(r->body), Only("dial", 4));
  // Within 3 s the failure is served again, with no further attempt.
  const auto start = Clock::now();
  r = Get(e.port, "/metrics");
  const auto took = Clock::now() - start;
  ExpectReportedFailure(r);
  EXPECT_EQ(Errors(r->body), Only("dial", 4));
  EXPECT_LT(took, 1s);

  // Four identical failures: their lines are logged once (the first dial line is the start-up
  // check's).
  ASSERT_TRUE(e.process->WaitForStderr("Scrape error: ", 2s));
  const std::string log = e.process->Stderr();
  EXPECT_EQ(CountOccurrences(log, " Scrape error: all addresses unreachable\n"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, " Couldn't dial inverter: dialing: dial tcp 127.0.0.1:"), 2) << log;
  EXPECT_TRUE(e.process->Running());
}

struct StallCase {
  const char* name;
  const char* fault;  // on every connection after the start-up check's
  const char* stage;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stalls, TheAnswerGoesOutWithinTheHeadersBound) {
  const StallCase& c = GetParam();
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {"-registers", kRegisters, "-fault", std::string(c.fault) + ":2-1000"});
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  Exporter e = StartExporter({"-inverter-addrs", sim->addr, "-scrape-failure=report"});
  ASSERT_TRUE(e.process && e.process->Running());

  const auto start = Clock::now();
  auto r = Get(e.port, "/metrics", 60, kTimeout3s);
  const auto took = Clock::now() - start;
  ExpectReportedFailure(r);
  // The attempt runs until 3 s less half a second and no further one starts.
  EXPECT_EQ(Errors(r->body), Only(c.stage, 1));
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 3s) << "the scraper would have given up";
  std::printf("stalled %s, X-Prometheus-Scrape-Timeout-Seconds 3: answered after %.3f s\n", c.name,
              std::chrono::duration<double>(took).count());
  EXPECT_TRUE(e.process->Running());
}

INSTANTIATE_TEST_SUITE_P(E2E, Stalls,
                         ::testing::Values(StallCase{"Reads", "silent", "read"},
                                           StallCase{"KeyExchange", "stall-key", "key_exchange"}),
                         [](const ::testing::TestParamInfo<StallCase>& p) { return std::string(p.param.name); });

TEST(ReportMode, AStallWithoutTheHeaderRunsTheFullScheduleAndTheDongleComesBack) {
  // The four attempts of the first request stall (connections 2 to 5); then the dongle is fine.
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {"-registers", kRegisters, "-fault", "silent:2-5"});
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  Exporter e = StartExporter({"-inverter-addrs", sim->addr, "-scrape-failure", "report"});
  ASSERT_TRUE(e.process && e.process->Running());

  const auto start = Clock::now();
  auto r = Get(e.port, "/metrics", 90);
  const auto took = Clock::now() - start;
  ExpectReportedFailure(r);
  EXPECT_EQ(Errors(r->body), Only("read", 4));
  // Four 10 s read deadlines; the delays run alongside the attempts.
  EXPECT_GE(took, 40s);
  EXPECT_LT(took, 55s);

  // After the window the next request scrapes again: the series return, up is 1.
  std::this_thread::sleep_for(3100ms);
  r = Get(e.port, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto got = ParseExposition(r->body);
  EXPECT_EQ(got.at("sungrow_scraper_up"), 1);
  EXPECT_EQ(got.at("sungrow_scraper_scrapes_total"), 1);
  EXPECT_EQ(got.at("sungrow_inverter_nominal_power"), 50 * 0.1);
  EXPECT_EQ(CountOccurrences(r->body, "# TYPE sungrow_inverter_"), 35);
  EXPECT_EQ(Errors(r->body), Only("read", 4));

  ASSERT_TRUE(e.process->WaitForStderr("Scrape succeeded after failing for ", 2s)) << e.process->Stderr();
  const std::string log = e.process->Stderr();
  EXPECT_NE(log.find(" (4 failed attempts)\n"), std::string::npos) << log;
  // Each attempt stalled in whichever range it read first. Each range's first failure is
  // logged as it stands, its repeats are counted (their local ports differ, nothing else), and
  // the lines and counts make up the four attempts.
  std::set<std::string> ranges;
  int attempts = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("Scrape error: read input registers ");
    if (at == std::string::npos) continue;
    const std::string range = line.substr(at + 35, line.find(':', at + 35) - (at + 35));
    if (const std::size_t rep = line.find(" (repeated "); rep != std::string::npos) {
      attempts += std::atoi(line.c_str() + rep + 11);
      EXPECT_EQ(ranges.count(range), 1u) << "a count for a range never logged: " << line;
    } else {
      ++attempts;
      EXPECT_TRUE(ranges.insert(range).second) << "logged twice: " << line;
    }
  }
  EXPECT_EQ(attempts, 4) << log;
}

TEST(ExitMode, TheHeaderChangesNothingAndFourFailuresStillEndTheProcess) {
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {"-registers", kRegisters, "-fault", "exception:2-5"});
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  Exporter e = StartExporter({"-inverter-addrs", sim->addr, "-scrape-failure=exit"});
  ASSERT_TRUE(e.process && e.process->Running());
  auto r = Get(e.port, "/metrics", 60, {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
  EXPECT_FALSE(r) << "the client must get no response";
  auto status = e.process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string log = e.process->Stderr();
  EXPECT_EQ(CountOccurrences(log, "Scrape error: read input registers "), 4) << log;
  EXPECT_EQ(log.rfind("Multiple scrape attempts failed, aborting entirely\n"),
            log.size() - std::string("Multiple scrape attempts failed, aborting entirely\n").size());
}

}  // namespace
}  // namespace inverter::testsupport
