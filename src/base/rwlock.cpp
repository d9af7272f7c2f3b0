/*
 * Wraps a pthread readers-writer lock set to prefer writers; a failed blocking lock aborts, since
 * the caller would go on without it.
 */
#include "base/rwlock.h"

#include <cstdlib>

namespace inverter {

// With this kind a thread must not take the shared lock twice: a writer waiting in between would
// deadlock both.
RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Without this kind glibc prefers readers, and a waiting writer can starve.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
bool RWMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RWMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void RWMutex::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
}
bool RWMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RWMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace inverter
