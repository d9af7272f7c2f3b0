// Faults from the dongle, end to end: each fault on the first scrape's connection, then a
// well-behaved dongle. For each: the error text, an end within the bound, recovery on the next
// attempt, and no descriptor or thread left behind.
#include <dirent.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "exporter_fixture.h"

namespace inverter::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Usage {
  int fds, threads;
};
Usage UsageOf(pid_t pid) {
  return {CountEntries("/proc/" + std::to_string(pid) + "/fd"), CountEntries("/proc/" + std::to_string(pid) + "/task")};
}

struct FaultCase {
  const char* name;
  std::vector<std::string> sim_args;   // the fault on connection 2, the first scrape's
  std::vector<std::string> log_lines;  // each must appear in the exporter's log
  int scrape_errors;                   // "Scrape error:" lines before the recovery
  bool address_refused = false;        // a refused address is listed before the simulator
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ErrorTextBoundRecoveryAndNoLeaks) {
  const FaultCase& c = GetParam();
  std::vector<std::string> sim_args = c.sim_args;
  sim_args.insert(sim_args.end(), {"-registers", std::string(FIXTURE_DIR) + "/registers.json"});
  auto sim = StartDongleSim(DONGLE_SIM_PATH, sim_args);
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  std::string addrs = sim->addr;
  int refused_port = FreeLoopbackPort();
  if (c.address_refused) addrs = "127.0.0.1:" + std::to_string(refused_port) + "," + addrs;
  Exporter e = StartExporter({"-inverter-addrs", addrs});
  ASSERT_TRUE(e.process && e.process->Running());
  const Usage baseline = UsageOf(e.process->pid());

  const auto start = Clock::now();
  auto r = Get(e.port, "/metrics", 60);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r) << e.process->Stderr();
  EXPECT_EQ(r->status, 200);
  auto got = ParseExposition(r->body);
  EXPECT_EQ(got.at("sungrow_scraper_scrapes_total"), 1);
  EXPECT_EQ(got.at("sungrow_inverter_nominal_power"), 50 * 0.1);

  // One 10 s deadline for the failed attempt, plus a back-off delay below 2 s, plus slack.
  EXPECT_LT(took, 14s);
  // The log comes through a pipe: give it a moment to arrive.
  for (const auto& line : c.log_lines) e.process->WaitForStderr(line, 2s);
  if (c.scrape_errors > 0) e.process->WaitForStderr("Scrape error: ", 2s, c.scrape_errors);
  std::string log = e.process->Stderr();
  for (const auto& line : c.log_lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  EXPECT_EQ(CountOccurrences(log, "Scrape error: "), c.scrape_errors) << log;

  // Descriptors and threads come back to where they were once the client has gone.
  // (The baseline may still count the start-up probe's connection, so "no more than".)
  auto back = [&](const Usage& u) { return u.fds <= baseline.fds && u.threads <= baseline.threads; };
  Usage now = UsageOf(e.process->pid());
  for (auto until = Clock::now() + 3s; !back(now) && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    now = UsageOf(e.process->pid());
  }
  EXPECT_LE(now.fds, baseline.fds);
  EXPECT_LE(now.threads, baseline.threads);
  EXPECT_TRUE(e.process->Running());
}

const char* kRead = "Scrape error: read input registers ";

INSTANTIATE_TEST_SUITE_P(
    E2E, Faults,
    ::testing::Values(
        FaultCase{"StalledKeyReply",
                  {"-fault", "stall-key:2"},
                  {"Couldn't dial inverter: obtaining key: read tcp 127.0.0.1:", ": i/o timeout\n",
                   "Scrape error: all addresses unreachable\n"},
                  1},
        FaultCase{
            "ShortKeyReply",
            {"-fault", "short-key:2"},
            {"Couldn't dial inverter: obtaining key: unexpected EOF\n", "Scrape error: all addresses unreachable\n"},
            1},
        FaultCase{"ClosedAtOnce",
                  {"-fault", "close:2"},
                  {"Couldn't dial inverter: obtaining key: ", "Scrape error: all addresses unreachable\n"},
                  1},
        FaultCase{"RefusedConnection",
                  {},
                  {"Couldn't dial inverter: dialing: dial tcp 127.0.0.1:", ": connect: connection refused\n"},
                  0,
                  true},
        FaultCase{"ExceptionReply",
                  {"-fault", "exception:2"},
                  {kRead, ": modbus: exception '4' (server device failure), function '132'\n"},
                  1},
        FaultCase{"StalledRead", {"-fault", "silent:2"}, {kRead, ": i/o timeout\n"}, 1},
        FaultCase{"BadFrameLength", {"-fault", "bad-frame:2"}, {kRead, ", want divisible by 16\n"}, 1},
        FaultCase{"HalfAFrameThenClose", {"-fault", "half-frame:2"}, {kRead, ": unexpected EOF\n"}, 1},
        FaultCase{"Misread",
                  {"-fault", "misread-5001:2"},
                  {"Scrape error: parse input register data at 5001: likely misread: u16req read 65535\n"},
                  1},
        FaultCase{"ShortRead",
                  {"-fault", "short-read:2"},
                  {"Scrape error: read input registers 5001-5024: len(data) = 46 != 48 = 2*qty\n"},
                  1},
        FaultCase{"SkippableMisread",
                  {"-fault", "skippable-5148:2"},
                  {"Couldn't parse input register data at 5148, skipping: skippable misread: frequency_2 is "},
                  0},
        FaultCase{"SlowDongle", {"-fault", "delay=300:2"}, {}, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace inverter::testsupport
