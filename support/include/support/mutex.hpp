// A mutex and its scoped lock that Clang's thread-safety analysis can follow.
//
// Identical in behaviour to std::mutex and std::lock_guard; they exist because libstdc++ does not
// annotate its own, so members guarded by a std::mutex cannot be checked. Use these for every
// mutex in the tree, with the members they guard marked SUPPORT_GUARDED_BY, and take them in the
// order support/lock_order.hpp gives.
#pragma once

#include <condition_variable>
#include <mutex>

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

  // Blocks on `changed` until `ready()` holds, with this mutex held before and after (released
  // while blocked, as std::condition_variable does).
  template <typename Predicate>
  void wait(std::condition_variable& changed, Predicate ready) SUPPORT_REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    changed.wait(held, std::move(ready));
    held.release();  // still locked: the caller's lock owns it
  }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope. `unlock` and `lock` let a scope give the mutex up early, or for a
// stretch, and the destructor releases it only when held.
class SUPPORT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SUPPORT_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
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

}  // namespace support
