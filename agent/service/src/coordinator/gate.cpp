/*
 * A shared and exclusive gate that prefers writers: new readers wait, or are turned away, while a
 * writer holds the gate or queues for it. One mutex guards the counts and the writer flag, and two
 * condition variables wake each side separately. Builds without NDEBUG also list the gates each
 * thread holds and abort on a second take, which could otherwise wait for itself.
 */
#include "coordinator/gate.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orbivel_agent::coordinator {

namespace {

#ifndef NDEBUG
// The gates this thread holds; a handful at most, so a vector serves.
thread_local std::vector<const WriterGate*> held_gates;
#endif

}  // namespace

WriterGate::ReadGuard& WriterGate::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    // The old hold is given back first, and the source is emptied so that the new one is released
    // only once.
    release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void WriterGate::ReadGuard::release() {
  if (gate_ != nullptr) {
    gate_->unlock_shared();
    gate_ = nullptr;
  }
}

WriterGate::WriteGuard& WriterGate::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void WriterGate::WriteGuard::release() {
  if (gate_ != nullptr) {
    gate_->unlock();
    gate_ = nullptr;
  }
}

void WriterGate::lock_shared() {
  note_acquired();
  support::MutexLock lock(mutex_);
  mutex_.wait(readers_cv_,
              [this]() SUPPORT_REQUIRES(mutex_) { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool WriterGate::try_lock_shared() {
  // Noted before the attempt, so a thread that already holds the gate aborts even here; a failed
  // attempt takes the note back.
  note_acquired();
  {
    support::MutexLock lock(mutex_);
    if (!writer_ && writers_waiting_ == 0) {
      ++readers_;
      return true;
    }
  }
  note_released();
  return false;
}

std::optional<WriterGate::ReadGuard> WriterGate::try_read() {
  if (!try_lock_shared()) return std::nullopt;
  // The hold is already counted, so the guard adopts it instead of locking again.
  return std::optional<ReadGuard>(std::in_place, *this, std::adopt_lock);
}

void WriterGate::unlock_shared() {
  bool last = false;
  {
    support::MutexLock lock(mutex_);
    // Of two readers, the first to leave takes the count to 1 and wakes nobody; the second reaches
    // 0 and wakes one writer.
    last = --readers_ == 0;
  }
  if (last) writers_cv_.notify_one();
  note_released();
}

void WriterGate::lock() {
  note_acquired();
  support::MutexLock lock(mutex_);
  // Counted before the wait, which keeps new readers out from here on.
  ++writers_waiting_;
  mutex_.wait(writers_cv_, [this]() SUPPORT_REQUIRES(mutex_) { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void WriterGate::unlock() {
  bool writers_next = false;
  {
    support::MutexLock lock(mutex_);
    writer_ = false;
    writers_next = writers_waiting_ > 0;
  }
  // Writers queued behind this one go first; readers follow once none is left.
  if (writers_next) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
  note_released();
}

std::size_t WriterGate::writers_waiting() {
  support::MutexLock lock(mutex_);
  return writers_waiting_;
}

bool WriterGate::held_by_this_thread() const {
#ifndef NDEBUG
  return std::find(held_gates.begin(), held_gates.end(), this) != held_gates.end();
#else
  // Nothing is recorded in this build, so false does not mean that the gate is free.
  return false;
#endif
}

void WriterGate::note_acquired() {
#ifndef NDEBUG
  if (held_by_this_thread()) {
    std::fputs("WriterGate taken twice by one thread\n", stderr);
    std::abort();
  }
  held_gates.push_back(this);
#endif
}

void WriterGate::note_released() {
#ifndef NDEBUG
  auto it = std::find(held_gates.begin(), held_gates.end(), this);
  if (it != held_gates.end()) held_gates.erase(it);
#endif
}

}  // namespace orbivel_agent::coordinator
