// A read-write lock that lets a waiting writer in before readers that come after it.
//
// The coordinator's gates are held for reading by every request and taken for writing by the
// few operations that must run alone (shutdown, adapter package and credential changes). With
// a reader-preferring lock (libstdc++'s std::shared_mutex) a steady stream of requests could
// keep such a writer out for ever; here a writer that has asked blocks new readers until it has
// had its turn.
//
// A thread never takes one gate twice, for reading or writing: a second read behind a queued
// writer would wait for that writer, which waits for the first read. Debug builds abort on such
// a re-entry instead of hanging.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "support/mutex.hpp"

namespace orbivel_agent::coordinator {

class WriterGate {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(WriterGate& gate) : gate_(&gate) { gate.lock_shared(); }
    // Takes over a read side the caller already holds.
    ReadGuard(WriterGate& gate, std::adopt_lock_t) : gate_(&gate) {}
    ReadGuard(ReadGuard&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { release(); }
    void release();

   private:
    WriterGate* gate_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(WriterGate& gate) : gate_(&gate) { gate.lock(); }
    WriteGuard(WriteGuard&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { release(); }
    void release();

   private:
    WriterGate* gate_ = nullptr;
  };

  WriterGate() = default;
  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  ReadGuard read() { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }
  // The read side without waiting: nothing while a writer holds the gate or waits for it.
  std::optional<ReadGuard> try_read();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

  // Whether this thread holds the gate now (debug builds only; always false otherwise).
  bool held_by_this_thread() const;
  std::size_t writers_waiting();

 private:
  void note_acquired();
  void note_released();

  support::Mutex mutex_;  // a leaf lock, held only to count
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  std::size_t readers_ SUPPORT_GUARDED_BY(mutex_) = 0;
  std::size_t writers_waiting_ SUPPORT_GUARDED_BY(mutex_) = 0;
  bool writer_ SUPPORT_GUARDED_BY(mutex_) = false;
};

}  // namespace orbivel_agent::coordinator
