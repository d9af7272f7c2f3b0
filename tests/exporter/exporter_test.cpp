/*
 * Drives an Exporter inside the test process with a dialer that always fails, so the values seen
 * are either the initial state or what a test puts into lastValues and lastScrape under scrapeMu.
 * A registry and an Options object come first, then Exporter::New, then registerRegisterGauges
 * where the inverter gauges matter. Results are read by gathering the registry or by calling the
 * request handlers directly, without an HTTP server. The exporter goes on using the registry and
 * the options after New, so both are declared before it and outlive it.
 */
#include "exporter/exporter.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "exporter/registers.h"

namespace inverter::exporter {
namespace {

// Every exporter in these tests gets this dialer: no test may reach the default addresses.
Dependencies NoDongle() {
  Dependencies d;
  d.dial = []() -> Result<std::shared_ptr<net::Conn>> { return Errorf("no dongle in unit tests"); };
  return d;
}

// Reduces each family to its first metric, so a family with labels, such as the errors counter
// with its four stages, is represented by one value. Whatever is not a counter is read as a gauge.
std::map<std::string, double> Values(metrics::Registry& r) {
  std::map<std::string, double> v;
  for (const auto& f : r.Gather()) {
    const auto& m = f.metric.at(0);
    v[f.name] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return v;
}

TEST(Exporter, EverythingReadsZeroBeforeTheFirstScrape) {
  metrics::Registry registry;
  Options options;
  auto e = Exporter::New(registry, options, NoDongle());
  ASSERT_TRUE(e.ok()) << e.error().message();
  // The returned Error is true when something failed, so ASSERT_FALSE means the registration went
  // through.
  ASSERT_FALSE((*e)->registerRegisterGauges());

  auto v = Values(registry);
  int inverter = 0, scraper = 0, tariff = 0;
  for (const auto& [name, value] : v) {
    // With position 0, rfind can match only at the start of the name, which makes this a prefix
    // test.
    if (name.rfind("sungrow_inverter_", 0) == 0) {
      ++inverter;
      EXPECT_EQ(value, 0) << name;
    } else if (name.rfind("sungrow_scraper_", 0) == 0) {
      ++scraper;
      // The interval comes from the options, 15 s by default, and so needs no scrape; the other
      // scraper metrics start at 0.
      EXPECT_EQ(value, name == "sungrow_scraper_scrape_interval" ? 15 : 0) << name;
    } else if (name.rfind("sungrow_tariff_", 0) == 0) {
      ++tariff;
    }
  }
  EXPECT_EQ(inverter, 35);
  EXPECT_EQ(scraper, 7);  // with sungrow_scraper_up and sungrow_scraper_errors_total
  EXPECT_EQ(tariff, 3);
  EXPECT_TRUE(v.count("process_resident_memory_bytes"));
  EXPECT_TRUE(v.count("promhttp_metric_handler_requests_in_flight"));

  // Registering the register gauges twice is refused.
  EXPECT_EQ((*e)->registerRegisterGauges().message(),
            "duplicate metrics collector registration attempted: \"sungrow_inverter_nominal_power\"");
}

// The option and the cache change after registration and still show up, so the gauges look their
// values up when gathered instead of keeping a copy. One minute reads as 60, in seconds.
TEST(Exporter, GaugesReadTheCachedValuesAndTheOption) {
  metrics::Registry registry;
  Options options;
  auto e = Exporter::New(registry, options, NoDongle());
  ASSERT_TRUE(e.ok());
  ASSERT_FALSE((*e)->registerRegisterGauges());
  options.scrapeInterval = std::chrono::minutes(1);  // as the parser writes it after start-up
  {
    WriteLock lk((*e)->scrapeMu);
    (*e)->lastValues = {{5008, 3 * 0.1}, {5035, -1}};
  }
  auto v = Values(registry);
  EXPECT_EQ(v.at("sungrow_scraper_scrape_interval"), 60);
  EXPECT_EQ(v.at("sungrow_inverter_internal_temperature"), 3 * 0.1);
  EXPECT_EQ(v.at("sungrow_inverter_power_factor"), -1);
  EXPECT_EQ(v.at("sungrow_inverter_nominal_power"), 0);  // not stored: 0
}

TEST(Exporter, HelpTextsAndExposition) {
  metrics::Registry registry;
  Options options;
  auto e = Exporter::New(registry, options, NoDongle());
  ASSERT_TRUE(e.ok());
  ASSERT_FALSE((*e)->registerRegisterGauges());
  {
    // The block releases the write lock before the handler runs. The handler checks freshness
    // under a read lock on the same mutex and would otherwise wait for this very thread.
    WriteLock lk((*e)->scrapeMu);
    (*e)->lastValues = {{5008, 3 * 0.1}};
    (*e)->lastScrape = std::chrono::steady_clock::now();  // fresh: served from the cache
  }
  http::Response r = (*e)->metricsHandler(Request{"GET", "/metrics", ""});
  EXPECT_EQ(r.status, 200);
  // Each entry must occur as one unbroken piece, which also fixes the order HELP, TYPE, sample.
  // 0.30000000000000004 is 3 * 0.1 printed so that it reads back exactly. The degree sign's
  // literal ends before the C because C is a hex digit and would be taken into the \xB0 escape.
  for (const char* want : {
           "# HELP sungrow_inverter_internal_temperature addr: 5008, unit: \xC2\xB0"
           "C\n"
           "# TYPE sungrow_inverter_internal_temperature gauge\n"
           "sungrow_inverter_internal_temperature 0.30000000000000004\n",
           "# HELP sungrow_inverter_power_factor addr: 5035, unit: \n",
           "# HELP sungrow_scraper_scrapes_total Number of successful scrapes of the inverter input registers\n"
           "# TYPE sungrow_scraper_scrapes_total counter\nsungrow_scraper_scrapes_total 0\n",
           "# HELP sungrow_scraper_scrape_start Start time of the most recent scrape attempt\n",
           "# HELP sungrow_scraper_scrape_end End time of the most recent successful scrape\n",
           "# HELP sungrow_scraper_scrape_duration units:s\n",
           "# HELP sungrow_scraper_scrape_interval units:s\n# TYPE sungrow_scraper_scrape_interval gauge\n"
           "sungrow_scraper_scrape_interval 15\n",
           "# HELP sungrow_tariff_daily_charge units:$\n# TYPE sungrow_tariff_daily_charge gauge\n"
           "sungrow_tariff_daily_charge 1.26389\n",
           "sungrow_tariff_export_tariff 0.10869\n",
           "# TYPE sungrow_scraper_up gauge\nsungrow_scraper_up 0\n",
           "# HELP sungrow_scraper_errors_total Number of failed scrape attempts by the step that failed\n"
           "# TYPE sungrow_scraper_errors_total counter\n"
           "sungrow_scraper_errors_total{stage=\"dial\"} 0\n"
           "sungrow_scraper_errors_total{stage=\"key_exchange\"} 0\n"
           "sungrow_scraper_errors_total{stage=\"read\"} 0\n"
           "sungrow_scraper_errors_total{stage=\"parse\"} 0\n",
       }) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want;
  }
  // Families come sorted by name.
  std::vector<std::string> names;
  std::regex type_line("# TYPE ([a-z0-9_]+) ");
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), type_line), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The first three terms are the inverter, scraper and tariff families counted by prefix in the
  // first test; the other 8 lie outside those prefixes, process_resident_memory_bytes among them.
  EXPECT_EQ(names.size(), 35u + 7 + 3 + 6 + 2);
}

TEST(Exporter, StatusText) {
  metrics::Registry registry;
  Options options;
  auto e = Exporter::New(registry, options, NoDongle());
  ASSERT_TRUE(e.ok());
  // An unusual method and path show that the answer depends on neither.
  http::Response r = (*e)->statusHandler(Request{"POST", "/x", ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // regex_match must cover the whole body, so exactly one line with its newline is accepted. The
  // fraction of the wall-clock time may be missing or have up to nine digits, while the m=+ part
  // needs all nine.
  std::regex line(R"(current time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");
  EXPECT_TRUE(std::regex_match(r.body, line)) << r.body;
}

}  // namespace
}  // namespace inverter::exporter
