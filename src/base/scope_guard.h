// ScopeGuard: runs a callable when the scope that holds it ends, however it ends (return,
// early return, exception).
// For clean-up that must happen on every way out of a function, written once next to what it
// cleans up.
//
// Not copyable or movable: a guard belongs to the one scope that declared it. Guards in one
// scope run in reverse order of declaration, as destructors do.
#pragma once

#include <utility>

namespace inverter {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace inverter
