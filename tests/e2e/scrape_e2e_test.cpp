// Scraping end to end: the exporter reading the dongle simulator, framed and pass-through.
#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "exporter_fixture.h"

namespace inverter::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kRegisters = std::string(FIXTURE_DIR) + "/registers.json";

// What fixtures/registers.json must read as, each the raw integer times the scale factor in
// one double multiplication.
const std::map<std::string, double>& Expected() {
  static const std::map<std::string, double> want = {
      {"nominal_power", 50 * 0.1},
      {"daily_power_yield", 123 * 0.1},
      {"total_power_yield", 65538},  // low word 2, high word 1
      {"total_running_time", 1000},
      {"internal_temperature", 3 * 0.1},  // 0.30000000000000004
      {"pv1_potential", 3456 * 0.1},
      {"pv1_current", 87 * 0.1},
      {"pv2_potential", 3333 * 0.1},
      {"pv2_current", 65 * 0.1},
      {"pv3_potential", 65535 * 0.1},  // 0xFFFF in an optional register is a reading
      {"pv3_current", 65535 * 0.1},
      {"total_dc_power", 0x15678},
      {"phase_a_potential", 2401 * 0.1},
      {"phase_b_potential", 65535 * 0.1},
      {"phase_c_potential", 0},
      {"phase_a_current", 52 * 0.1},
      {"phase_b_current", 65535 * 0.1},
      {"phase_c_current", 1 * 0.1},
      {"output_real_power", 5000},
      {"output_reactive_power", -2},
      {"power_factor", -1000 * 0.001},
      {"frequency", 4999 * 0.1},
      {"nominal_reactive_power", -10 * 0.1},
      {"meter_power", -200},
      {"meter_a_phase_power", 100},
      {"meter_b_phase_power", -1},
      {"meter_c_phase_power", -2147483648.0},
      {"usage_power", 1234},
      {"daily_export_energy", 131073 * 0.1},
      {"total_export_energy", 40000 * 0.1},
      {"daily_import_energy", 5 * 0.1},
      {"total_import_energy", 65535 * 0.1},
      {"daily_running_time", 480},
      {"total_power_yield_2", 65537 * 0.1},
      {"frequency_2", 5001 * 0.01},
  };
  return want;
}

struct Rig {
  DongleSim sim;
  Exporter exporter;
};

// The simulator with the fixture registers and `args`, and the exporter reading it.
Rig Start(std::vector<std::string> sim_args, std::vector<std::string> exporter_args = {}) {
  sim_args.insert(sim_args.end(), {"-registers", kRegisters});
  auto sim = StartDongleSim(DONGLE_SIM_PATH, sim_args);
  EXPECT_TRUE(sim.ok()) << sim.error().message();
  Rig rig;
  if (!sim.ok()) return rig;
  rig.sim = std::move(*sim);
  exporter_args.insert(exporter_args.begin(), {"-inverter-addrs", rig.sim.addr});
  rig.exporter = StartExporter(exporter_args);
  return rig;
}

// The simulator's count of accepted connections, once it has logged at least `expect` (its log
// reaches us through a pipe, a moment after the fact).
int Connections(const DongleSim& sim, int expect) {
  sim.process->WaitForStderr("accepted from", 2s, expect);
  return CountOccurrences(sim.process->Stderr(), "accepted from");
}

// The option reaches its gauge and nothing else: one scrape, as with the default.
TEST(E2E, ScrapeIntervalOnTheCommandLineReachesItsGauge) {
  Rig rig = Start({}, {"-scrape-interval", "1m30s"});
  ASSERT_TRUE(rig.exporter.process);
  auto r = Get(rig.exporter.port, "/metrics");
  ASSERT_TRUE(r) << rig.exporter.process->Stderr();
  auto got = ParseExposition(r->body);
  EXPECT_EQ(got.at("sungrow_scraper_scrape_interval"), 90);
  EXPECT_EQ(got.at("sungrow_scraper_scrapes_total"), 1);
}

class KeyModes : public ::testing::TestWithParam<const char*> {};

TEST_P(KeyModes, EveryGaugeIsTheExactDecodedDouble) {
  Rig rig = Start({"-key", GetParam()});
  ASSERT_TRUE(rig.exporter.process);
  auto r = Get(rig.exporter.port, "/metrics");
  ASSERT_TRUE(r) << rig.exporter.process->Stderr();
  EXPECT_EQ(r->status, 200);
  auto got = ParseExposition(r->body);
  int inverter = 0;
  for (const auto& [name, value] : got) inverter += name.rfind("sungrow_inverter_", 0) == 0;
  EXPECT_EQ(inverter, 35);
  for (const auto& [name, want] : Expected()) {
    SCOPED_TRACE(name);
    auto it = got.find("sungrow_inverter_" + name);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second, want);
  }
  EXPECT_NE(r->body.find("\nsungrow_inverter_internal_temperature 0.30000000000000004\n"), std::string::npos);
  EXPECT_EQ(got.at("sungrow_scraper_scrapes_total"), 1);
  EXPECT_GT(got.at("sungrow_scraper_scrape_duration"), 0);
  EXPECT_GE(got.at("sungrow_scraper_scrape_end"), got.at("sungrow_scraper_scrape_start"));
  EXPECT_EQ(CountOccurrences(rig.exporter.process->Stderr(), "\n"), 1) << "only the listening line";

  // Each of the six ranges once, unit 1, on the scrape's own connection.
  EXPECT_TRUE(rig.sim.process->WaitForStderr("conn 2: read start=", 2s, 6));
  std::string log = rig.sim.process->Stderr();
  std::regex read(R"(conn 2: read start=(\d+) qty=(\d+) unit=(\d+) txid=(\d+))");
  std::multiset<std::string> ranges;
  std::vector<int> txids;
  for (std::sregex_iterator it(log.begin(), log.end(), read), end; it != end; ++it) {
    ranges.insert((*it)[1].str() + "/" + (*it)[2].str());
    EXPECT_EQ((*it)[3], "1");
    txids.push_back(std::stoi((*it)[4]));
  }
  EXPECT_EQ(ranges, (std::multiset<std::string>{"5000/24", "5030/7", "5048/1", "5082/18", "5112/1", "5143/6"}));
  if (std::string(GetParam()) == "zero" || std::string(GetParam()) == "ff") {
    // Plain Modbus TCP: the dongle sees the packager's own ids, 1 to 6 in sending order.
    EXPECT_EQ(txids, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  } else {
    // Framed: every id on the wire is replaced by "hh".
    EXPECT_EQ(txids, (std::vector<int>(6, 0x6868)));
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, KeyModes, ::testing::Values("zero", "ff", "0123456789abcdef0123456789abcdef"));

TEST(E2E, CachedWithinThreeSecondsAndOneScrapeForConcurrentRequests) {
  Rig rig = Start({"-fault", "delay=50:all"});
  ASSERT_TRUE(rig.exporter.process);
  // 20 requests at once on stale readings: one scrape, and every one sees its values.
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      auto r = Get(rig.exporter.port, "/metrics");
      if (r && r->status == 200 && ParseExposition(r->body).at("sungrow_scraper_scrapes_total") == 1 &&
          ParseExposition(r->body).at("sungrow_inverter_internal_temperature") == 3 * 0.1) {
        ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(Connections(rig.sim, 2), 2);  // the start-up check and the one scrape
  // Another request right away is served from the cache: no connection.
  auto r = Get(rig.exporter.port, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseExposition(r->body).at("sungrow_scraper_scrapes_total"), 1);
  EXPECT_EQ(Connections(rig.sim, 2), 2);
  // Past the window it scrapes again.
  std::this_thread::sleep_for(3100ms);
  r = Get(rig.exporter.port, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseExposition(r->body).at("sungrow_scraper_scrapes_total"), 2);
  EXPECT_EQ(Connections(rig.sim, 3), 3);
}

TEST(E2E, StatusPageAnswersWhileRequestsWaitForASlowScrape) {
  // The first scrape takes six reads of 1 s each; ten requests wait for it meanwhile.
  Rig rig = Start({"-fault", "delay=1000:2"});
  ASSERT_TRUE(rig.exporter.process);
  std::vector<std::thread> waiting;
  std::atomic<int> served{0};
  for (int i = 0; i < 10; ++i) {
    waiting.emplace_back([&] {
      auto r = Get(rig.exporter.port, "/metrics");
      served += r && r->status == 200;
    });
  }
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  auto status = Get(rig.exporter.port, "/", 5);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body.rfind("current time: ", 0), 0u);
  EXPECT_LT(took, 1s);
  EXPECT_LT(served.load(), 10) << "the scrape should still be running";
  for (auto& t : waiting) t.join();
  EXPECT_EQ(served, 10);
  EXPECT_EQ(Connections(rig.sim, 2), 2);
}

TEST(E2E, AFailedAttemptIsRetried) {
  // Connection 1 is the start-up check; the first scrape's connection answers with exceptions.
  Rig rig = Start({"-fault", "exception:2"});
  ASSERT_TRUE(rig.exporter.process);
  auto r = Get(rig.exporter.port, "/metrics");
  ASSERT_TRUE(r);
  auto got = ParseExposition(r->body);
  EXPECT_EQ(got.at("sungrow_scraper_scrapes_total"), 1);
  EXPECT_EQ(got.at("sungrow_inverter_nominal_power"), 50 * 0.1);
  rig.exporter.process->WaitForStderr("Scrape error: ", 2s);
  std::string log = rig.exporter.process->Stderr();
  EXPECT_EQ(CountOccurrences(log, "Scrape error: read input registers "), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "modbus: exception '4' (server device failure), function '132'\n"), 1) << log;
  EXPECT_EQ(Connections(rig.sim, 3), 3);
}

TEST(E2E, FourFailuresEndTheProcessWithoutAnAnswer) {
  Rig rig = Start({"-fault", "exception:2-5"});
  ASSERT_TRUE(rig.exporter.process);
  auto r = Get(rig.exporter.port, "/metrics", 60);
  EXPECT_FALSE(r) << "the client must get no response";
  auto status = rig.exporter.process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string log = rig.exporter.process->Stderr();
  EXPECT_EQ(CountOccurrences(log, "Scrape error: "), 4) << log;
  EXPECT_EQ(CountOccurrences(log, "\n"), 6) << log;  // the listening line first
  EXPECT_NE(log.find(" Multiple scrape attempts failed, aborting entirely\n"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("Multiple scrape attempts failed, aborting entirely\n"),
            log.size() - std::string("Multiple scrape attempts failed, aborting entirely\n").size());
}

TEST(E2E, SkippableMisreadKeepsTheLastGoodValue) {
  // Scrapes on connections 2 and 4 see a raw value <= 100 in 5148; connection 3 the fixture's.
  Rig rig = Start({"-fault", "skippable-5148:2,skippable-5148:4"});
  ASSERT_TRUE(rig.exporter.process);
  auto value = [&] {
    auto r = Get(rig.exporter.port, "/metrics");
    EXPECT_TRUE(r);
    return r ? ParseExposition(r->body).at("sungrow_inverter_frequency_2") : -1;
  };
  EXPECT_EQ(value(), 0);  // the first scrape has no earlier value
  std::this_thread::sleep_for(3100ms);
  EXPECT_EQ(value(), 5001 * 0.01);
  std::this_thread::sleep_for(3100ms);
  EXPECT_EQ(value(), 5001 * 0.01);
  rig.exporter.process->WaitForStderr("Couldn't parse input register data at 5148", 2s, 2);
  std::string log = rig.exporter.process->Stderr();
  EXPECT_EQ(CountOccurrences(log,
                             "Couldn't parse input register data at 5148, skipping: skippable misread: "
                             "frequency_2 is "),
            2)
      << log;
  EXPECT_EQ(CountOccurrences(log, "Scrape error"), 0) << log;
}

}  // namespace
}  // namespace inverter::testsupport
