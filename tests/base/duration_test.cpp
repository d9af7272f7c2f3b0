/*
 * Checks the text form of durations in both directions, and their conversion to seconds as a
 * double. The parsing and formatting tests run over tables, and a scoped trace names the row that
 * failed.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace inverter {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Both micro signs, U+00B5 and U+03BC, are accepted. The last two rows are the ends of the 64-bit
// range: the negative end is one nanosecond larger in size, so it cannot be parsed as a positive
// value and then negated.
TEST(Duration, Parse) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"15s", seconds(15)},
      {"500ms", milliseconds(500)},
      {"1m30s", seconds(90)},
      {"1.5h", minutes(90)},
      {"+2m", minutes(2)},
      {"-1.5s", milliseconds(-1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"10ns", nanoseconds(10)},
      {"3us", nanoseconds(3000)},
      {"3\u00b5s", nanoseconds(3000)},
      {"3\u03bcs", nanoseconds(3000)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + nanoseconds(4'005'006)},
      {"0.000000001s", nanoseconds(1)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // The value may be read only after this check; a failure here ends the whole test, not just
    // the row.
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->count(), c.want.count());
  }
}

// A unit runs on past a space, so "1s " fails on the unit "s ". The row ending in 854775808s is
// one nanosecond above the largest value.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"15", "time: missing unit in duration \"15\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.message);
  }
}

// Below one second a single unit is used, with a fraction if needed. From there on smaller units
// are kept even when zero, as in "1h0m0s".
TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},          {nanoseconds(12), "12ns"}, {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(250), "250ms"}, {seconds(15), "15s"},      {seconds(60) + milliseconds(250), "1m0.25s"},
      {hours(1), "1h0m0s"},         {-seconds(90), "-1m30s"},  {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Duration, Seconds) {
  EXPECT_EQ(DurationSeconds(seconds(15)), 15.0);
  EXPECT_EQ(DurationSeconds(minutes(1)), 60.0);
  EXPECT_EQ(DurationSeconds(milliseconds(1500)), 1.5);
  EXPECT_EQ(DurationSeconds(nanoseconds(1)), 1e-9);
}

}  // namespace
}  // namespace inverter
