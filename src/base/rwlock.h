// A readers-writer lock in which a waiting writer goes before new readers (glibc's
// std::shared_mutex lets a stream of readers starve a writer). Meets the SharedMutex
// requirements, so std::unique_lock and std::shared_lock work with it; ReadLock and WriteLock
// hold it in a way the thread-safety checker sees.
#pragma once

#include <pthread.h>

#include "base/thread_annotations.h"

namespace inverter {

class CAPABILITY("mutex") RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);
  void unlock_shared() RELEASE_SHARED();

 private:
  pthread_rwlock_t rw_;
};

// Holds an RWMutex shared (for reading) for its lifetime.
class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RWMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReadLock() RELEASE() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWMutex& mu_;
};

// Holds an RWMutex exclusively (for writing) for its lifetime.
class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RWMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriteLock() RELEASE() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWMutex& mu_;
};

}  // namespace inverter
