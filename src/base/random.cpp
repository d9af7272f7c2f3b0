/*
 * Draws bounded random numbers from one mutex-guarded engine and shuffles with them.
 */
#include "base/random.h"

namespace inverter {

std::uint64_t Rand::Uint64n(std::uint64_t n) {
  std::uniform_int_distribution<std::uint64_t> dist(0, n - 1);
  MutexLock lk(mu_);
  return dist(engine_);
}

void Rand::Shuffle(std::size_t n, const std::function<void(std::size_t, std::size_t)>& swap) {
  // Each draw locks separately, so swap runs without the mutex held.
  for (std::size_t i = n; i > 1; --i) {
    auto j = static_cast<std::size_t>(Uint64n(i));
    swap(i - 1, j);
  }
}

Rand& GlobalRand() {
  static Rand* r = new Rand();
  return *r;
}

}  // namespace inverter
