// A readers-writer lock in which a waiting writer goes before new readers (glibc's
// std::shared_mutex lets a stream of readers starve a writer). Meets the SharedMutex
// requirements, so std::unique_lock and std::shared_lock work with it.
#pragma once

#include <pthread.h>

namespace inverter {

class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace inverter
