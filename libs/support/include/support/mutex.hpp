// A mutex and its scoped lock that Clang's thread-safety analysis can follow.
//
// Identical in behaviour to std::mutex and std::lock_guard; they exist because libstdc++ does not
// annotate its own, so members guarded by a std::mutex cannot be checked. Use these for every
// mutex in the tree, with the members they guard marked SUPPORT_GUARDED_BY, and take them in the
// order support/lock_order.hpp gives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "support/thread_annotations.hpp"

namespace support {

class SUPPORT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() SUPPORT_ACQUIRE() { mutex_.lock(); }
  void unlock() SUPPORT_RELEASE() { mutex_.unlock(); }
  bool try_lock() SUPPORT_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // States that the calling code runs with this mutex held (by a caller the analysis cannot
  // see through, such as one that runs a callback under it); it checks nothing at run time.
  void assert_held() const SUPPORT_ASSERT_CAPABILITY(this) {}

  // Blocks on `changed` until `ready()` holds, with this mutex held before and after (released
  // while blocked, as std::condition_variable does).
  template <typename Predicate>
  void wait(std::condition_variable& changed, Predicate ready) SUPPORT_REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    changed.wait(held, std::move(ready));
    held.release();  // still locked: the caller's lock owns it
  }

  // As `wait`, for at most `limit`: answers `ready()` as it stands when the wait ends.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::condition_variable& changed, std::chrono::duration<Rep, Period> limit,
                Predicate ready) SUPPORT_REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    const bool result = changed.wait_for(held, limit, std::move(ready));
    held.release();
    return result;
  }

 private:
  std::mutex mutex_;
};

// A mutex of four bytes, for state that is held many thousand times over and locked briefly
// (one per field of every live session, say), where std::mutex's forty bytes add up. No
// condition variable waits on it. Uncontended, lock and unlock are one atomic operation each; a
// thread that finds it held sleeps in the kernel until it is let go.
class SUPPORT_CAPABILITY("mutex") SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() SUPPORT_ACQUIRE() {
    std::uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) return;
    // Contended: mark that someone sleeps, so the unlock wakes a sleeper.
    while (state_.exchange(kWaited, std::memory_order_acquire) != kFree) {
      state_.wait(kWaited, std::memory_order_relaxed);
    }
  }
  void unlock() SUPPORT_RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }
  bool try_lock() SUPPORT_TRY_ACQUIRE(true) {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire);
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;    // held, nobody sleeps on it
  static constexpr std::uint32_t kWaited = 2;  // held, and someone may sleep on it
  std::atomic<std::uint32_t> state_{kFree};
};

// Holds a Mutex for its scope. `unlock` and `lock` let a scope give the mutex up early, or for a
// stretch, and the destructor releases it only when held.
class SUPPORT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SUPPORT_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a mutex the caller already holds (after a successful try_lock, say).
  MutexLock(Mutex& mutex, std::adopt_lock_t) SUPPORT_REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() SUPPORT_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() SUPPORT_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() SUPPORT_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A readers-writer mutex (std::shared_mutex) the analysis can follow: members it guards are read
// under a ReaderLock or a WriterLock and changed only under a WriterLock.
class SUPPORT_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() SUPPORT_ACQUIRE() { mutex_.lock(); }
  void unlock() SUPPORT_RELEASE() { mutex_.unlock(); }
  void lock_shared() SUPPORT_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() SUPPORT_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex for reading for its scope.
class SUPPORT_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) SUPPORT_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() SUPPORT_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex exclusively for its scope.
class SUPPORT_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) SUPPORT_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() SUPPORT_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace support
