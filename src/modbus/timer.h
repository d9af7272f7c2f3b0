// A resettable one-shot timer that runs its callback on a thread of its own.
//
// The thread starts with the timer and sleeps on a condition variable until the timer is due,
// so an unarmed timer costs no wake-ups. Destroying the timer cancels a pending firing, waits
// for a callback already running to return, and joins the thread: a callback never runs after
// the destructor has returned, so it may safely use the object that owns the timer as long as
// that owner destroys the timer first and does not hold a lock the callback needs meanwhile.
//
// Thread-safety: Reset and Stop may be called from any thread, the callback included.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "net/conn.h"

namespace inverter::modbus {

class Timer {
 public:
  explicit Timer(std::function<void()> callback);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Fires once `after` from now, replacing any earlier arming; a timer that has fired is
  // armed again. A span too large to add to the clock means never.
  void Reset(net::Clock::duration after) EXCLUDES(mu_);
  // Disarms; true when a firing was pending.
  bool Stop() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::optional<net::Clock::time_point> due_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  const std::function<void()> callback_;
  std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace inverter::modbus
