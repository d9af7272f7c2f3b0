/*
 * Checks tariff files from YAML text to the prices and gauges they lead to. MustLoad and MustParse
 * turn a file or a string into a TariffSchedule, which the tests then ask for import and export
 * prices at chosen UTC instants, across time zones, daylight saving, weekdays and holidays. A
 * table of bad texts pins the exact error for each. The last tests put schedules into a
 * TariffInForce, which the gauges read at each gather, and re-read a file on disk to see that a
 * bad one leaves the current tariff alone.
 */
#include "exporter/tariff_file.h"

#include <unistd.h>

#include <date/date.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "exporter/tariff.h"
#include "exporter/tariff_reload.h"
#include "support/captured_log.h"

namespace inverter::exporter {
namespace {

using namespace std::chrono;

// Builds the instant from UTC fields, so each case fixes its time without a local zone; the
// schedule under test does the conversion.
TimePoint Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// EXAMPLES_DIR is a macro the build has to define as a string, the directory that holds the
// example tariff files.
const std::string kExamples = EXAMPLES_DIR;

// Reports a load error as a test failure and returns null, since gtest's ASSERT macros can't be
// used in a function that returns a value. Callers therefore need their own ASSERT_TRUE before
// they use the pointer.
std::shared_ptr<const TariffSchedule> MustLoad(const std::string& path) {
  auto t = loadTariffFile(path, &inverter_parse_tariff_file);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? *t : nullptr;
}

// The same contract as MustLoad for text in memory: on failure the parser returns null and
// explains itself in error.
std::shared_ptr<const TariffSchedule> MustParse(const std::string& text) {
  std::string error;
  std::shared_ptr<const TariffSchedule> t = parseTariffFile(text, error);
  EXPECT_TRUE(t) << error;
  return t;
}

// The example that writes out the compiled-in tariff gives the same three values at every time
// of a week: every 30 s, and the last second before each hour.
TEST(TariffFile, CompiledInExampleMatchesTheCompiledInTariff) {
  auto file = MustLoad(kExamples + "/tariff.yml");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->dailyCharge(), kDailyCharge);
  // 2026-12-19 14:00 UTC is Sunday 00:00 in UTC+10: nine days from there, six of them weekdays.
  const TimePoint start = Utc(2026, 12, 19, 14, 0);
  // peaks and checked prove that the loop really visited peak and other times; without them a
  // range that missed the peak hours would pass unnoticed.
  int peaks = 0, checked = 0;
  for (TimePoint t = start; t < start + days(9); t += seconds(30)) {
    // The second instant probes the end of a band. When t is the moment the peak ends, t itself is
    // off-peak but t - 1 s is still peak; at the start it is the other way round. Both series thus
    // give 8 * 120 peak samples a weekday.
    for (TimePoint u : {t, t - seconds(1)}) {
      double want = tariff93().pricePerKWh(u);
      // Prices are compared exactly, without a tolerance, and the first mismatch ends the test
      // instead of repeating itself for thousands of samples.
      ASSERT_EQ(file->importPrice(u), want) << date::format("%F %T UTC", floor<seconds>(u));
      ASSERT_EQ(file->exportPrice(u), kExportTariff);
      peaks += want == 0.36198;
      ++checked;
    }
  }
  // 8 peak hours on each weekday, every half minute twice.
  EXPECT_EQ(peaks, 6 * 8 * 120 * 2);
  // 9 days * 24 hours * 120 half minutes * 2 instants = 51840 samples.
  EXPECT_EQ(checked, 9 * 24 * 120 * 2);
}

// Pairs of cases keep the UTC time and change the date, so that only the offset moves the price:
// 05:30 UTC is 06:30 local and 0.21 on 23 March, but 07:30 local and 0.31 a week later. A schedule
// that used a fixed offset would fail one of the two.
TEST(TariffFile, ThreeBandExampleFollowsDaylightSaving) {
  auto file = MustLoad(kExamples + "/tariff-three-band.yml");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->dailyCharge(), 0.4);
  // Berlin is UTC+1 until 2026-03-29 01:00 UTC and from 2026-10-25 01:00 UTC, UTC+2 between.
  struct Case {
    const char* what;
    TimePoint t;
    double import, exp;
  } cases[] = {
      {"Mon 03-23 05:30 UTC = 06:30 CET, off-peak", Utc(2026, 3, 23, 5, 30), 0.21, 0.081},
      {"Mon 03-30 05:30 UTC = 07:30 CEST, shoulder", Utc(2026, 3, 30, 5, 30), 0.31, 0.081},
      {"Mon 03-23 16:30 UTC = 17:30 CET, peak", Utc(2026, 3, 23, 16, 30), 0.42, 0.081},
      {"Mon 03-30 18:30 UTC = 20:30 CEST, shoulder", Utc(2026, 3, 30, 18, 30), 0.31, 0.081},
      {"Sat 03-28 09:30 UTC = 10:30 CET", Utc(2026, 3, 28, 9, 30), 0.21, 0.081},
      {"Sun 03-29 09:30 UTC = 11:30 CEST, midday export", Utc(2026, 3, 29, 9, 30), 0.21, 0.05},
      {"Sat 10-24 09:30 UTC = 11:30 CEST, midday export", Utc(2026, 10, 24, 9, 30), 0.21, 0.05},
      {"Sun 10-25 09:30 UTC = 10:30 CET", Utc(2026, 10, 25, 9, 30), 0.21, 0.081},
      {"Fri 10-23 15:30 UTC = 17:30 CEST, peak", Utc(2026, 10, 23, 15, 30), 0.42, 0.081},
      {"Mon 10-26 15:30 UTC = 16:30 CET, shoulder", Utc(2026, 10, 26, 15, 30), 0.31, 0.081},
      {"Thu 12-24 16:30 UTC = 17:30 CET, peak", Utc(2026, 12, 24, 16, 30), 0.42, 0.081},
      {"Fri 12-25 16:30 UTC = 17:30 CET, a holiday", Utc(2026, 12, 25, 16, 30), 0.21, 0.081},
      {"Thu 12-24 23:30 UTC = Fri 12-25 00:30 CET, a holiday by the local date", Utc(2026, 12, 24, 23, 30), 0.21,
       0.081},
      {"Mon 12-28 06:30 UTC = 07:30 CET", Utc(2026, 12, 28, 6, 30), 0.31, 0.081},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(file->importPrice(c.t), c.import);
    EXPECT_EQ(file->exportPrice(c.t), c.exp);
  }
}

// A band on the hour that daylight saving skips in spring and repeats in autumn.
TEST(TariffFile, TheHourOfTheChangeInBothDirections) {
  // The second band has no hours and catches whatever the first leaves; without it the parser
  // would refuse the text for its gaps. A price of 1 therefore means that the local time was read
  // as between 02:00 and 03:00.
  auto file = MustParse(R"(
timezone: Europe/Berlin
daily_charge: 0
export: 0
import:
  - {price: 1, from: "02:00", to: "03:00"}
  - price: 2
)");
  ASSERT_TRUE(file);
  // In spring the local clock jumps from 01:59:59 to 03:00:00, so price 1 does not occur that day.
  // In autumn 00:00 to 02:00 UTC covers the local hour from 02:00 twice, and price 1 holds for two
  // real hours.
  struct Case {
    const char* what;
    TimePoint t;
    double want;
  } cases[] = {
      {"spring: 00:59:59 UTC = 01:59:59 CET", Utc(2026, 3, 29, 0, 59, 59), 2},
      {"spring: 01:00:00 UTC = 03:00:00 CEST, 02:00 never came", Utc(2026, 3, 29, 1, 0), 2},
      {"a day later, 00:30 UTC = 02:30 CEST", Utc(2026, 3, 30, 0, 30), 1},
      {"autumn: 23:59:59 UTC = 01:59:59 CEST", Utc(2026, 10, 24, 23, 59, 59), 2},
      {"autumn: 00:00 UTC = 02:00 CEST", Utc(2026, 10, 25, 0, 0), 1},
      {"autumn: 01:00 UTC = 02:00 CET, the hour again", Utc(2026, 10, 25, 1, 0), 1},
      {"autumn: 01:59:59 UTC = 02:59:59 CET", Utc(2026, 10, 25, 1, 59, 59), 1},
      {"autumn: 02:00 UTC = 03:00 CET", Utc(2026, 10, 25, 2, 0), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(file->importPrice(c.t), c.want);
  }
}

// Bands are tried in the order written and the first match wins. A missing from means the start of
// the day, a missing to its end. On a listed holiday the weekday's name no longer counts: a band
// matches if it names holiday or has no days at all. So on Saturday 12-26 at 08:00 the sat band is
// passed over, the second starts at 12:00, and the third gives 3.
TEST(TariffFile, BandsDaysAndHolidays) {
  // 2026-12-25 is a Friday, 12-26 a Saturday; the zone is UTC itself.
  auto file = MustParse(R"(
timezone: Etc/UTC
daily_charge: 0.5
export: [{price: 0.1, days: [holiday]}, {price: 0.2}]
import:
  - {price: 5, days: [sat], from: "00:00", to: "24:00"}
  - {price: 4, days: [fri, holiday], from: "12:00"}
  - {price: 3, to: "12:00"}
  - {price: 2}
  - {price: 1}
holidays: [2026-12-25, 2026-12-26]
)");
  ASSERT_TRUE(file);
  struct Case {
    const char* what;
    TimePoint t;
    double import, exp;
  } cases[] = {
      {"Fri 12-18 11:59:59: to is exclusive of 12:00 only", Utc(2026, 12, 18, 11, 59, 59), 3, 0.2},
      {"Fri 12-18 12:00: from is inclusive", Utc(2026, 12, 18, 12, 0), 4, 0.2},
      {"Sat 12-19 08:00: all day, 24:00 included", Utc(2026, 12, 19, 8, 0), 5, 0.2},
      {"Sat 12-19 23:59:59", Utc(2026, 12, 19, 23, 59, 59), 5, 0.2},
      {"Thu 12-24 13:00: the first band that matches", Utc(2026, 12, 24, 13, 0), 2, 0.2},
      {"Fri 12-25 13:00, a holiday: the band naming holiday", Utc(2026, 12, 25, 13, 0), 4, 0.1},
      {"Fri 12-25 09:00, a holiday: bands without days", Utc(2026, 12, 25, 9, 0), 3, 0.1},
      {"Sat 12-26 08:00, a holiday: not the Saturday band", Utc(2026, 12, 26, 8, 0), 3, 0.1},
      {"Sat 12-26 14:00, a holiday", Utc(2026, 12, 26, 14, 0), 4, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(file->importPrice(c.t), c.import);
    EXPECT_EQ(file->exportPrice(c.t), c.exp);
  }
}

// Each text breaks one rule, and the message must name the place by key and index, as in
// import[0].days[1]. For gaps it names the first uncovered minute: bands 00:00-08:00 and
// 06:00-09:00 followed by one from 09:01 leave 09:00 open. Days are searched from Monday, so a gap
// present on every day is reported for mon.
TEST(TariffFile, Refuses) {
  // Lacks nothing but import, which each row appends in its own form. Rows that test one of these
  // three keys write out their whole text instead.
  const std::string head = "timezone: Etc/UTC\ndaily_charge: 1\nexport: 0.1\n";
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"unknown key", head + "import: 1\nimports: 2\n",
       "imports: unknown key (want one of timezone, daily_charge, import, export, holidays)"},
      {"unknown band key", head + "import: [{price: 1, form: \"07:00\"}]\n",
       "import[0].form: unknown key (want one of price, days, from, to)"},
      {"unknown zone", "timezone: Europe/Bxrlin\ndaily_charge: 1\nexport: 0\nimport: 1\n",
       "timezone: unknown time zone \"Europe/Bxrlin\"; want an IANA name such as Europe/Berlin"},
      {"missing zone", "daily_charge: 1\nexport: 0\nimport: 1\n", "timezone: missing"},
      {"bad day", head + "import: [{price: 1, days: [mon, tues]}, {price: 2}]\n",
       "import[0].days[1]: \"tues\" is not a day; want mon..sun or holiday"},
      {"empty days", head + "import: [{price: 1, days: []}, {price: 2}]\n",
       "import[0].days: want a list of days: mon..sun, holiday"},
      {"bad time", head + "import: [{price: 1, from: \"7:00\"}, {price: 2}]\n",
       "import[0].from: \"7:00\" is not a time; want \"HH:MM\""},
      {"hour 25", head + "import: [{price: 1, to: \"25:00\"}, {price: 2}]\n",
       "import[0].to: \"25:00\" is not a time of day; want 00:00 to 24:00"},
      {"24:30", head + "import: [{price: 1, to: \"24:30\"}, {price: 2}]\n",
       "import[0].to: \"24:30\" is not a time of day; want 00:00 to 24:00"},
      {"from equals to", head + "import: [{price: 1, from: \"09:00\", to: \"09:00\"}, {price: 2}]\n",
       "import[0]: from 09:00 is not before to 09:00"},
      {"from after to", head + "import: [{price: 2}, {price: 1, from: \"21:00\", to: \"07:00\"}]\n",
       "import[1]: from 21:00 is not before to 07:00"},
      {"negative price", head + "import: [{price: -0.1}]\n", "import[0].price: negative (-0.1)"},
      {"negative daily charge", "timezone: Etc/UTC\ndaily_charge: -1\nexport: 0\nimport: 1\n",
       "daily_charge: negative (-1)"},
      {"missing price", head + "import: [{days: [mon]}, {price: 1}]\n", "import[0].price: missing"},
      {"price not a number", head + "import: [{price: cheap}]\n", "import[0].price: not a number"},
      {"price infinite", head + "import: [{price: .inf}]\n", "import[0].price: not a finite number"},
      {"missing import", head, "import: missing"},
      {"missing daily charge", "timezone: Etc/UTC\nexport: 0\nimport: 1\n", "daily_charge: missing"},
      {"empty band list", head + "import: []\n", "import: an empty list of bands"},
      {"weekdays only", head + "import: [{price: 1, days: [mon, tue, wed, thu, fri]}]\n",
       "import: no band gives a price on sat at 00:00"},
      {"a gap in the day", head + "import: [{price: 1, to: \"07:00\"}, {price: 2, from: \"07:30\"}]\n",
       "import: no band gives a price on mon at 07:00"},
      {"an overlap then a gap",
       head + "import: [{price: 1, to: \"08:00\"}, {price: 2, from: \"06:00\", to: \"09:00\"},"
              " {price: 3, from: \"09:01\"}]\n",
       "import: no band gives a price on mon at 09:00"},
      {"export bands too",
       "timezone: Etc/UTC\ndaily_charge: 1\nimport: 1\nexport: [{price: 1, days: [sun], to: \"23:00\"}, {price: 2, "
       "days: [mon, tue, wed, thu, fri, sat]}]\n",
       "export: no band gives a price on sun at 23:00"},
      {"holidays left without a price",
       head + "import: [{price: 1, days: [mon, tue, wed, thu, fri, sat, sun]}]\nholidays: [2026-12-25]\n",
       "import: no band gives a price on holiday at 00:00"},
      {"bad date", head + "import: 1\nholidays: [2026-02-30]\n",
       "holidays[0]: \"2026-02-30\" is not a date; want YYYY-MM-DD"},
      {"date with junk", head + "import: 1\nholidays: [2026-12-25x]\n",
       "holidays[0]: \"2026-12-25x\" is not a date; want YYYY-MM-DD"},
      {"not a map", "- 1\n", "want a map of timezone, daily_charge, import, export, holidays"},
      {"empty file", "", "want a map of timezone, daily_charge, import, export, holidays"},
      {"no YAML", "timezone: [Etc/UTC\n", "line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, so a message left by the row before can't satisfy the comparison.
    std::string error;
    EXPECT_FALSE(parseTariffFile(c.text, error));
    EXPECT_EQ(error, c.want);
  }
  // The loader puts the path in front of the reason, so that the message makes sense on its own in
  // a log.
  auto missing = loadTariffFile("/nonexistent/tariff.yml", &inverter_parse_tariff_file);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "tariff file /nonexistent/tariff.yml: cannot be read: No such file or directory");
}

// The gauges read the tariff in force, and a reader never sees half of a change.
TEST(TariffInForce, GaugesFollowSetAndReadersSeeEitherTariffWhole) {
  // Declared before the registry whose gauges read it, so it is destroyed after them.
  TariffInForce tariff;
  metrics::Registry r;
  ASSERT_FALSE(registerTariffGauges(r, tariff));
  // Gathers anew on each call, which is what lets the checks see a tariff set after the gauges
  // were registered. Taking metric[0] is enough because these gauges have one series each.
  auto values = [&r] {
    std::map<std::string, double> v;
    for (const auto& f : r.Gather()) v[f.name] = f.metric[0].gauge.value;
    return v;
  };
  // Until the first set, the compiled-in tariff is in force.
  EXPECT_EQ(values().at("sungrow_tariff_daily_charge"), kDailyCharge);

  // Every value of b is ten times that of a, so any number read tells which of the two it came
  // from.
  auto a = MustParse("timezone: Etc/UTC\ndaily_charge: 1\nimport: 2\nexport: 3\n");
  auto b = MustParse("timezone: Etc/UTC\ndaily_charge: 10\nimport: 20\nexport: 30\n");
  ASSERT_TRUE(a && b);
  tariff.set(a);
  auto v = values();
  EXPECT_EQ(v.at("sungrow_tariff_daily_charge"), 1);
  EXPECT_EQ(v.at("sungrow_tariff_import_tariff"), 2);
  EXPECT_EQ(v.at("sungrow_tariff_export_tariff"), 3);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even rounds install b and odd ones a, while a was already set above. The reader may thus see
    // 1 or 10, but not the compiled-in charge.
    for (int i = 0; !stop; ++i) tariff.set(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    double d = tariff.dailyCharge();
    ASSERT_TRUE(d == 1 || d == 10) << d;
  }
  // The writer loops until it sees stop, so the flag must be set before the join. The join must
  // come before set(nullptr), or a late round could put a or b back and spoil the last check.
  stop = true;
  writer.join();
  // A null schedule brings the compiled-in tariff back.
  tariff.set(nullptr);
  EXPECT_EQ(values().at("sungrow_tariff_export_tariff"), kExportTariff);
}

TEST(TariffInForce, AReReadPutsAGoodFileInForceAndKeepsTheTariffOnABadOne) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path = ::testing::TempDir() + "tariff_reload_" + std::to_string(::getpid()) + ".yml";
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the next line re-reads it. trunc drops the previous content.
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  TariffInForce tariff;
  testsupport::CapturedLog log;
  write("timezone: Etc/UTC\ndaily_charge: 1\nimport: 2\nexport: 3\n");
  EXPECT_TRUE(reloadTariffFile(path, tariff, log.log(), &inverter_parse_tariff_file));
  EXPECT_EQ(tariff.dailyCharge(), 1);
  // Valid but for the missing export. The new daily charge of 7 would show up below if values were
  // taken over before the whole file had been accepted.
  write("timezone: Etc/UTC\ndaily_charge: 7\nimport: 2\n");
  EXPECT_FALSE(reloadTariffFile(path, tariff, log.log(), &inverter_parse_tariff_file));
  EXPECT_EQ(tariff.dailyCharge(), 1);
  std::string text = log.text();
  // The log is not cleared between the two reloads, so it holds both lines: the success first,
  // then the refusal with the parser's reason. The leading space is the one that ends the date
  // prefix.
  EXPECT_NE(text.find(" SIGHUP: tariff file " + path + " re-read\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" SIGHUP: tariff file " + path + ": export: missing; the tariff in force stays\n"),
            std::string::npos)
      << text;
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace inverter::exporter
