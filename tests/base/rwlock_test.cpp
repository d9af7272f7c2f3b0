#include "base/rwlock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

namespace inverter {
namespace {

using namespace std::chrono_literals;

// A reader holds the lock and a writer waits: a new reader must queue behind the writer, so the
// writer gets the lock as soon as the first reader leaves.
TEST(RWMutex, WaitingWriterGoesBeforeNewReaders) {
  RWMutex mu;
  mu.lock_shared();

  std::atomic<bool> writer_waiting{false}, writer_done{false};
  std::thread writer([&] {
    writer_waiting = true;
    std::unique_lock lk(mu);
    writer_done = true;
  });
  while (!writer_waiting) std::this_thread::yield();
  // Give the writer time to block inside the lock.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(mu.try_lock_shared()) << "a new reader overtook the waiting writer";

  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    std::shared_lock lk(mu);
    EXPECT_TRUE(writer_done.load()) << "the reader ran before the waiting writer";
    reader_done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(reader_done);
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_done);
}

TEST(RWMutex, ReadersShare) {
  RWMutex mu;
  std::shared_lock a(mu);
  const bool second = mu.try_lock_shared();
  EXPECT_TRUE(second);
  if (second) mu.unlock_shared();
  EXPECT_FALSE(mu.try_lock());
}

}  // namespace
}  // namespace inverter
