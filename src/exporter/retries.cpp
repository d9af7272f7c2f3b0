/*
 * Loops over the attempts, fixing the earliest start of the next one before each attempt runs and
 * sleeping until then only after a failure.
 */
#include "exporter/retries.h"

#include <thread>

namespace inverter::exporter {
namespace {

class SteadyClock : public ScheduleClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(std::chrono::steady_clock::time_point t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

ScheduleClock& steadyScheduleClock() {
  // Allocated once and never deleted, so the clock stays usable even while other static objects
  // are being destroyed.
  static SteadyClock* c = new SteadyClock();
  return *c;
}

bool retries(int tries, Duration base, double mul, const std::function<bool(int attempt)>& attempt, Rand& rand,
             ScheduleClock& clock, std::chrono::steady_clock::time_point deadline) {
  const bool bounded = deadline != std::chrono::steady_clock::time_point{};
  for (int i = 0; i < tries; ++i) {
    const bool last = i + 1 == tries;
    std::chrono::steady_clock::time_point next{};
    if (!last) {
      // The delay runs from the start of this attempt, concurrently with it.
      next = clock.now() + Duration(static_cast<Duration::rep>(rand.Uint64n(static_cast<std::uint64_t>(base.count()))));
      // Grows only after the draw above has used the old value: with base 100 ms and mul 2, the
      // draws stay below 100, 200 and then 400 ms.
      base = Duration(static_cast<Duration::rep>(static_cast<double>(base.count()) * mul));
    }
    if (attempt(i)) return true;
    if (last) break;
    if (bounded && (next >= deadline || clock.now() >= deadline)) return false;
    clock.sleepUntil(next);
  }
  return false;
}

}  // namespace inverter::exporter
