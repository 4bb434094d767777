#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/mutex.hpp"

namespace support {
namespace {

// Threads that take turns on one small mutex, often finding it held: no increment is lost, and
// every sleeper is woken (a lost wake-up hangs the test).
TEST(SmallMutex, ContendedIncrementsAreNeverLost) {
  SmallMutex mutex;
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kEach = 100'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard<SmallMutex> lock(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kEach);
}

// Whether another thread could take it now (and let it go again).
bool free_to_take(SmallMutex& mutex) SUPPORT_NO_THREAD_SAFETY_ANALYSIS {
  if (!mutex.try_lock()) return false;
  mutex.unlock();
  return true;
}

// Locks and unlocks by hand, which the analysis cannot follow through the test's checks.
void try_lock_while_held() SUPPORT_NO_THREAD_SAFETY_ANALYSIS {
  SmallMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  std::thread other([&] { EXPECT_FALSE(free_to_take(mutex)); });
  other.join();
  mutex.unlock();
  std::thread after([&] { EXPECT_TRUE(free_to_take(mutex)); });
  after.join();
}

TEST(SmallMutex, TryLockFailsWhileHeld) {
  try_lock_while_held();
}

}  // namespace
}  // namespace support
