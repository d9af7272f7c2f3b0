/*
 * One worker thread sleeps on a single optional due time. Reset and the destructor change the
 * state under the mutex and then notify, and the loop examines everything afresh after each wake.
 */
#include "modbus/timer.h"

namespace inverter::modbus {

Timer::Timer(std::function<void()> callback) : callback_(std::move(callback)), thread_([this] { Run(); }) {}

Timer::~Timer() {
  {
    MutexLock lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Timer::Reset(net::Clock::duration after) {
  {
    MutexLock lk(mu_);
    due_ = net::SaturatingAdd(net::Clock::now(), after);
  }
  cv_.notify_all();
}

bool Timer::Stop() {
  MutexLock lk(mu_);
  bool pending = due_.has_value();
  due_.reset();
  return pending;
}

void Timer::Run() {
  MutexLock lk(mu_);
  while (!quit_) {
    if (!due_) {
      cv_.wait(mu_);
      continue;
    }
    auto due = *due_;
    if (net::Clock::now() < due) {
      cv_.wait_until(mu_, due);
      continue;  // re-read: the timer may have been reset, stopped or destroyed meanwhile
    }
    // Cleared before the callback, so that a Reset made inside it survives as a new arming.
    due_.reset();
    lk.unlock();
    callback_();
    lk.lock();
  }
}

}  // namespace inverter::modbus
