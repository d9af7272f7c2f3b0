/*
 * Pins the text format of metrics character by character: how AppendValue prints a double, and how
 * WriteText lays out and escapes whole families. Inputs are prometheus-cpp structures filled by
 * hand, so no registry is involved.
 */
#include "metrics/exposition.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace inverter::metrics {
namespace {

// Makes a family with a single unlabelled sample, which WriteText turns into one HELP, one TYPE
// and one value line.
prometheus::MetricFamily Gauge(std::string name, std::string help, double v) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = prometheus::MetricType::Gauge;
  f.metric.resize(1);
  f.metric[0].gauge.value = v;
  return f;
}

// Values are printed with just enough digits to read back as the same double: 0.1 stays short, but
// 3 * 0.1 is not the double nearest 0.3 and needs 17 digits.
TEST(Exposition, ValuesRoundTripExactly) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {3 * 0.1, "0.30000000000000004"},
      {0.1, "0.1"},
      {15, "15"},
      {0, "0"},
      {-1, "-1"},
      {-65537, "-65537"},
      {4294967295.0, "4294967295"},
      {1766372738.123456, "1766372738.123456"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string s;
    AppendValue(c.v, s);
    EXPECT_EQ(s, c.want);
    // NaN never equals itself, so only finite values are read back.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(s.c_str(), nullptr), c.v);
    }
  }
  // Every product a register can produce survives the trip.
  for (int raw = 0; raw < 70000; raw += 7) {
    // Raw values run past 65535, the top of a 16-bit register. 10000 of them times three factors
    // give 30000 products.
    for (double mult : {0.1, 0.01, 0.001}) {
      double v = raw * mult;
      std::string s;
      AppendValue(v, s);
      ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    }
  }
}

// Help text escapes the backslash and the newline but keeps its quotes, while label values escape
// quotes as well.
TEST(Exposition, HelpAndLabelEscaping) {
  prometheus::MetricFamily f;
  f.name = "x_total";
  f.help = "a \\ b\nc \"q\"";
  f.type = prometheus::MetricType::Counter;
  f.metric.resize(1);
  f.metric[0].label.push_back(prometheus::ClientMetric::Label{"code", "a\"b\\c\nd"});
  f.metric[0].counter.value = 2;
  std::string out;
  WriteText({f}, out);
  EXPECT_EQ(out,
            "# HELP x_total a \\\\ b\\nc \"q\"\n"
            "# TYPE x_total counter\n"
            "x_total{code=\"a\\\"b\\\\c\\nd\"} 2\n");
}

// An empty unit leaves a trailing space in the help line, which must be kept.
TEST(Exposition, FamilyLayout) {
  std::string out;
  WriteText({Gauge("sungrow_inverter_internal_temperature", "addr: 5008, unit: \u00b0C", 41.2),
             Gauge("sungrow_inverter_power_factor", "addr: 5035, unit: ", -1)},
            out);
  EXPECT_EQ(out,
            "# HELP sungrow_inverter_internal_temperature addr: 5008, unit: \u00b0C\n"
            "# TYPE sungrow_inverter_internal_temperature gauge\n"
            "sungrow_inverter_internal_temperature 41.2\n"
            "# HELP sungrow_inverter_power_factor addr: 5035, unit: \n"
            "# TYPE sungrow_inverter_power_factor gauge\n"
            "sungrow_inverter_power_factor -1\n");
}

}  // namespace
}  // namespace inverter::metrics
