/*
 * Arms timers with short spans and checks from the test thread what their callbacks did. The
 * callbacks run concurrently with the test, so they report through atomics. WaitFor polls a
 * counter up to a generous bound, while checks that nothing fires sleep for a fixed time.
 */
#include "modbus/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace inverter::modbus {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::atomic<int>& n, int want, std::chrono::milliseconds bound) {
  auto end = net::Clock::now() + bound;
  while (n.load() < want && net::Clock::now() < end) std::this_thread::sleep_for(2ms);
  return n.load() >= want;
}

TEST(TimerTest, FiresOnceAndCanBeArmedAgain) {
  std::atomic<int> fired{0};
  Timer t([&] { ++fired; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 0) << "an unarmed timer never fires";
  t.Reset(20ms);
  ASSERT_TRUE(WaitFor(fired, 1, 2s));
  // Twice the armed span, so a timer that repeated would show a second count.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(fired.load(), 1);
  t.Reset(1ms);
  EXPECT_TRUE(WaitFor(fired, 2, 2s));
}

TEST(TimerTest, ResetPostponesAndStopCancels) {
  std::atomic<int> fired{0};
  Timer t([&] { ++fired; });
  t.Reset(150ms);
  std::this_thread::sleep_for(50ms);
  t.Reset(1h);
  // 50 ms + 150 ms passes the original 150 ms expiry, so a count here would mean Reset left it
  // live.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
}

TEST(TimerTest, SpanTooLargeToAddNeverFires) {
  std::atomic<int> fired{0};
  Timer t([&] { ++fired; });
  t.Reset(net::Clock::duration::max());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(t.Stop()) << "still pending";
}

TEST(TimerTest, DestructorWaitsForARunningCallback) {
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  {
    Timer t([&] {
      ++started;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    t.Reset(0ms);
    ASSERT_TRUE(WaitFor(started, 1, 2s));
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace inverter::modbus
