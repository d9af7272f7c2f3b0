// The retry schedule of a stale request: up to `tries` attempts on a jittered exponential
// back-off. The first attempt starts at once. When attempt i starts, a delay is drawn uniformly
// from [0, base) in whole nanoseconds and base becomes base x mul (truncated to nanoseconds);
// attempt i+1 starts once attempt i has failed AND that delay, counted from the start of attempt
// i, has passed, so a slow failing attempt leaves no further wait. No delay is drawn for the
// last attempt. After a success nothing more happens: no further draw, no timer, no thread.
// With a deadline, no delay runs past it: when the next attempt could start only at or after
// the deadline, or the deadline has passed once an attempt failed, the schedule gives up there
// (the attempts themselves are for the caller to bound).
//
// Runs entirely on the calling thread; the clock and the generator are injected so the order
// of events can be tested.
#pragma once

#include <chrono>
#include <functional>

#include "base/duration.h"
#include "base/random.h"

namespace inverter::exporter {

// Time as the schedule sees it.
class ScheduleClock {
 public:
  virtual ~ScheduleClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleepUntil(std::chrono::steady_clock::time_point t) = 0;
};

// The real steady clock.
ScheduleClock& steadyScheduleClock();

// Calls attempt(0), attempt(1), ... on the schedule until one returns true (then returns true)
// or `tries` have failed, or the deadline left no room for the next (then returns false).
// tries >= 1, base > 0; the zero time point is no deadline.
bool retries(int tries, Duration base, double mul, const std::function<bool(int attempt)>& attempt,
             Rand& rand = GlobalRand(), ScheduleClock& clock = steadyScheduleClock(),
             std::chrono::steady_clock::time_point deadline = {});

}  // namespace inverter::exporter
