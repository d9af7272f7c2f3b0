#include "exporter/retries.h"

#include <gtest/gtest.h>

#include "exporter/exporter.h"

namespace inverter::exporter {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

// Virtual time: sleeping moves the clock forward at once, and attempts advance it by hand.
class FakeClock : public ScheduleClock {
 public:
  TP now() override { return t; }
  void sleepUntil(TP until) override {
    sleeps.push_back(until);
    if (until > t) t = until;
  }
  TP t = TP{} + 1000s;
  std::vector<TP> sleeps;
};

struct Attempt {
  std::chrono::nanoseconds start;
  std::chrono::nanoseconds took;
};

TEST(Retries, FourFailuresOnTheJitteredBackOff) {
  FakeClock clock;
  const TP t0 = clock.t;
  Rand rand(7), expected(7);
  std::vector<std::chrono::nanoseconds> starts;
  // Each attempt takes 300 ms and fails.
  bool ok = retries(
      4, 2s, 2,
      [&](int i) {
        EXPECT_EQ(i, static_cast<int>(starts.size()));
        starts.push_back(clock.t - t0);
        clock.t += 300ms;
        return false;
      },
      rand, clock);
  EXPECT_FALSE(ok);
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0], 0ns);  // the first attempt starts at once

  // Delays drawn below 2 s, 4 s and 8 s, each counted from the start of the previous attempt;
  // none after the last.
  std::chrono::nanoseconds base = 2s;
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto delay = std::chrono::nanoseconds(expected.Uint64n(static_cast<std::uint64_t>(base.count())));
    EXPECT_LT(delay, base);
    EXPECT_EQ(starts[i], std::max(starts[i - 1] + 300ms, starts[i - 1] + delay));
    base *= 2;
  }
  EXPECT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(rand.Uint64n(1'000'000), expected.Uint64n(1'000'000)) << "a fourth delay was drawn";
}

TEST(Retries, SuccessEndsTheScheduleAtOnce) {
  FakeClock clock;
  Rand rand(3), expected(3);
  int calls = 0;
  bool ok = retries(
      4, 2s, 2,
      [&](int i) {
        ++calls;
        return i == 1;
      },
      rand, clock);
  EXPECT_TRUE(ok);
  EXPECT_EQ(calls, 2);
  // One wait between the two attempts, none after the success; two delays drawn.
  EXPECT_EQ(clock.sleeps.size(), 1u);
  (void)expected.Uint64n(2'000'000'000);
  (void)expected.Uint64n(4'000'000'000);
  EXPECT_EQ(rand.Uint64n(1'000'000), expected.Uint64n(1'000'000));
}

TEST(Retries, ASlowFailureLeavesNoFurtherWait) {
  FakeClock clock;
  const TP t0 = clock.t;
  Rand rand;
  std::vector<std::chrono::nanoseconds> starts;
  EXPECT_FALSE(retries(
      3, 2s, 2,
      [&](int) {
        starts.push_back(clock.t - t0);
        clock.t += 20s;  // longer than any delay
        return false;
      },
      rand, clock));
  EXPECT_EQ(starts, (std::vector<std::chrono::nanoseconds>{0s, 20s, 40s}));
}

TEST(Retries, SingleTryDrawsNothing) {
  FakeClock clock;
  Rand rand(5), expected(5);
  EXPECT_FALSE(retries(
      1, 2s, 2, [](int) { return false; }, rand, clock));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(rand.Uint64n(100), expected.Uint64n(100));
}

TEST(Retries, NoDelayRunsPastTheDeadline) {
  // Attempts of 300 ms, or of 5 s (past the deadline by themselves), under deadlines from
  // tight to roomy; for each, several generators so that short and long delays both come up.
  struct Case {
    std::chrono::milliseconds attempt, deadline;
  };
  const Case cases[] = {{300ms, 1s}, {300ms, 5s}, {5s, 3s}, {300ms, 100s}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.attempt.count() << " ms attempts, deadline " << c.deadline.count()
                                        << " ms, seed " << seed);
      FakeClock clock;
      const TP t0 = clock.t, deadline = t0 + c.deadline;
      Rand rand(seed);
      int attempts = 0;
      EXPECT_FALSE(retries(
          4, 2s, 2,
          [&](int) {
            ++attempts;
            EXPECT_LT(clock.t, deadline) << "an attempt started at or after the deadline";
            clock.t += c.attempt;
            return false;
          },
          rand, clock, deadline));
      for (TP s : clock.sleeps) EXPECT_LT(s, deadline);
      // It gives up at once: no wait after the attempt that failed last.
      EXPECT_EQ(clock.sleeps.size(), static_cast<std::size_t>(attempts - 1));
      if (c.attempt >= c.deadline) {
        EXPECT_EQ(attempts, 1);
      }
      if (c.deadline >= 100s) {  // beyond 2 + 4 + 8 s of delays: changes nothing
        EXPECT_EQ(attempts, 4);
      }
    }
  }
}

TEST(CacheWindow, Edges) {
  const TP last = TP{} + 5000s;
  EXPECT_TRUE(isFresh(last, last));
  EXPECT_TRUE(isFresh(last, last + 1s));
  EXPECT_TRUE(isFresh(last, last + 3s));
  EXPECT_FALSE(isFresh(last, last + 3s + 1ns));
  EXPECT_FALSE(isFresh(TP{}, TP{}));  // never scraped: older than any bound
  EXPECT_FALSE(isFresh(TP{}, last));
}

}  // namespace
}  // namespace inverter::exporter
