// The process-wide pseudo-random generator, shared by the scrape's shuffle of its read ranges and
// the retry schedule's jitter. It is never seeded from the clock: every run starts from the same
// state. Thread-safe: every draw takes an internal mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <random>

#include "base/mutex.h"

namespace inverter {

class Rand {
 public:
  explicit Rand(std::uint64_t seed = 1) : engine_(seed) {}

  // Uniform in [0, n); n must be above 0.
  std::uint64_t Uint64n(std::uint64_t n);
  // A uniform Fisher-Yates shuffle of n items through swap(i, j).
  void Shuffle(std::size_t n, const std::function<void(std::size_t, std::size_t)>& swap);

 private:
  Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

Rand& GlobalRand();

}  // namespace inverter
