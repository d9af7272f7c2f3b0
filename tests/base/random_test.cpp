/*
 * Checks the random source: a repeatable start, bounded draws, an even shuffle and use from
 * several threads.
 */
#include "base/random.h"

#include <array>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace inverter {
namespace {

TEST(Rand, SameStateEveryRun) {
  Rand a, b;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Uint64n(1'000'000), b.Uint64n(1'000'000));
}

TEST(Rand, DrawsStayBelowTheBound) {
  Rand r;
  // The bound itself is excluded, so a bound of 1 can only give 0.
  for (std::uint64_t n : {1ull, 2ull, 7ull, 2'000'000'000ull}) {
    for (int i = 0; i < 1000; ++i) EXPECT_LT(r.Uint64n(n), n);
  }
}

// Every order of three items appears, each about a sixth of the time.
TEST(Rand, ShuffleIsUniform) {
  Rand r;
  std::map<std::array<int, 3>, int> seen;
  const int trials = 60000;
  for (int t = 0; t < trials; ++t) {
    std::array<int, 3> v{0, 1, 2};
    r.Shuffle(v.size(), [&](size_t i, size_t j) { std::swap(v[i], v[j]); });
    ++seen[v];
  }
  ASSERT_EQ(seen.size(), 6u);
  // 60000 trials over six orders give about 10000 each, with 1000 allowed either way.
  for (const auto& [order, count] : seen) EXPECT_NEAR(count, trials / 6, trials / 60);
}

// The drawn values are ignored; only a crash or a race detector's report can fail this test.
TEST(Rand, SafeAcrossThreads) {
  Rand r;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) (void)r.Uint64n(10);
    });
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace inverter
