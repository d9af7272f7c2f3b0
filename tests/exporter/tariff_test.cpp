/*
 * Checks the two import rates that tariff93 gives for a moment in time, and the gauges that
 * publish the tariff. Utc builds the inputs in UTC while the expected rates follow a UTC+10
 * calendar, so the cases depend on the shift to local time being made before the weekday and hour
 * are looked up. One test probes the band edges, one walks a weekend and a Monday hour by hour,
 * and one reads the gauges back from a registry.
 */
#include "exporter/tariff.h"

#include <gtest/gtest.h>

namespace inverter::exporter {
namespace {

using namespace std::chrono;

// A UTC wall-clock time as a point in time.
TimePoint Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

constexpr double kPeak = 0.36198, kOff = 0.16855;

// Times before 1970 are negative counts, so the day has to be rounded down: Thursday 1969-12-25
// 08:00 local is 6 days 16 hours before the epoch, and cutting that to 6 days would give Friday
// the 26th.
TEST(Tariff, Boundaries) {
  // 2026-12-18 is a Friday; 2026-12-21 a Monday. UTC+10 is ten hours ahead.
  struct Case {
    const char* what;
    TimePoint t;
    double want;
  } cases[] = {
      {"Fri 22:30 UTC = Sat 08:30 local", Utc(2026, 12, 18, 22, 30, 0), kOff},
      {"Sun 20:59:59 UTC = Mon 06:59:59", Utc(2026, 12, 20, 20, 59, 59), kOff},
      {"Sun 21:00:00 UTC = Mon 07:00:00", Utc(2026, 12, 20, 21, 0, 0), kPeak},
      {"Mon 09:59:59 local", Utc(2026, 12, 20, 23, 59, 59), kPeak},
      {"Mon 10:00:00 local", Utc(2026, 12, 21, 0, 0, 0), kOff},
      {"Mon 15:59:59 local", Utc(2026, 12, 21, 5, 59, 59), kOff},
      {"Mon 16:00:00 local", Utc(2026, 12, 21, 6, 0, 0), kPeak},
      {"Mon 20:59:59 local", Utc(2026, 12, 21, 10, 59, 59), kPeak},
      {"Mon 21:00:00 local", Utc(2026, 12, 21, 11, 0, 0), kOff},
      {"Fri 20:59:59 local", Utc(2026, 12, 18, 10, 59, 59), kPeak},
      {"Fri 23:59:59 local", Utc(2026, 12, 18, 13, 59, 59), kOff},
      {"before the epoch: Thu 1969-12-25 08:00 local", Utc(1969, 12, 24, 22, 0, 0), kPeak},
      {"before the epoch: Sat 1969-12-27 08:00 local", Utc(1969, 12, 26, 22, 0, 0), kOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tariff93().pricePerKWh(c.t), c.want);
  }
}

TEST(Tariff, WeekendsAreOffPeakAllDay) {
  // Saturday 2026-12-19 00:00 local is Friday 14:00 UTC.
  TimePoint sat = Utc(2026, 12, 18, 14, 0, 0);
  for (int h = 0; h < 48; ++h) {
    SCOPED_TRACE(h);
    EXPECT_EQ(tariff93().pricePerKWh(sat + hours(h)), kOff);
  }
  // And a weekday follows the calendar hour by hour.
  TimePoint mon = sat + hours(48);
  for (int h = 0; h < 24; ++h) {
    bool peak = (h >= 7 && h <= 9) || (h >= 16 && h <= 20);
    // At 59 minutes past, hour 9 must still be peak (09:59) and hour 6 still off-peak (06:59).
    EXPECT_EQ(tariff93().pricePerKWh(mon + hours(h) + minutes(59)), peak ? kPeak : kOff) << h;
  }
}

TEST(Tariff, GaugesAreRegistered) {
  metrics::Registry r;
  ASSERT_FALSE(registerTariffGauges(r));
  std::map<std::string, double> v;
  for (const auto& f : r.Gather()) {
    EXPECT_EQ(f.help, "units:$");
    v[f.name] = f.metric[0].gauge.value;
  }
  EXPECT_EQ(v.at("sungrow_tariff_daily_charge"), 1.26389);
  EXPECT_EQ(v.at("sungrow_tariff_export_tariff"), 0.10869);
  double now = tariff93().pricePerKWh(system_clock::now());
  // The gauge and now are taken at different moments, which may fall either side of a rate change,
  // so each is checked against both rates and not against the other.
  EXPECT_TRUE(v.at("sungrow_tariff_import_tariff") == kPeak || v.at("sungrow_tariff_import_tariff") == kOff);
  EXPECT_TRUE(now == kPeak || now == kOff);
}

}  // namespace
}  // namespace inverter::exporter
