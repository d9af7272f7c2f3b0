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

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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
  void Reset(net::Clock::duration after);
  // Disarms; true when a firing was pending.
  bool Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<net::Clock::time_point> due_;  // guarded by mu_
  bool quit_ = false;                          // guarded by mu_
  const std::function<void()> callback_;
  std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace inverter::modbus
