/*
 * Checks how a wall-clock time and a monotonic time are rendered as one line: date, fraction,
 * offset, zone name and distance from process start. The text depends on the process-wide TZ
 * variable, so the fixture saves it before each test, the test sets its own zone, and the old
 * value is put back afterwards.
 */
#include "base/time_format.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace inverter {
namespace {

using namespace std::chrono;

// Pins the local zone for the test, restoring it after.
class TimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    // Copied, because a later setenv may invalidate the pointer from getenv.
    if (had_) old_ = tz;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(TimeFormatTest, Rendering) {
  // 2026-12-22 02:45:38 UTC
  const sys_seconds base{seconds(1797907538)};
  // Trailing zeros of the fraction are dropped, so 120'000 ns gives .00012, while the monotonic
  // part keeps nine digits. POSIX offsets count west as positive: AEST-10 is +1000.
  struct Case {
    const char* tz;
    system_clock::duration frac;
    nanoseconds mono;
    const char* want;
  } cases[] = {
      {"UTC0", nanoseconds(123456789), nanoseconds(12'345'678'901),
       "2026-12-22 02:45:38.123456789 +0000 UTC m=+12.345678901"},
      {"UTC0", nanoseconds(0), nanoseconds(0), "2026-12-22 02:45:38 +0000 UTC m=+0.000000000"},
      {"UTC0", nanoseconds(500'000'000), nanoseconds(1), "2026-12-22 02:45:38.5 +0000 UTC m=+0.000000001"},
      {"AEST-10", nanoseconds(120'000), nanoseconds(3'000'000'000),
       "2026-12-22 12:45:38.00012 +1000 AEST m=+3.000000000"},
      {"EST5", nanoseconds(1), nanoseconds(0), "2026-12-21 21:45:38.000000001 -0500 EST m=+0.000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Zone(c.tz);
    EXPECT_EQ(FormatTime(base + duration_cast<system_clock::duration>(c.frac), ProcessStart() + c.mono), c.want);
  }
}

TEST_F(TimeFormatTest, NowIsSinceProcessStart) {
  Zone("UTC0");
  std::string s = FormatTimeNow();
  EXPECT_NE(s.find(" +0000 UTC m=+"), std::string::npos) << s;
}

}  // namespace
}  // namespace inverter
