// The writer-preferring gate and the named lock tables.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "coordinator/gate.hpp"
#include "coordinator/lock_table.hpp"

namespace orbivel_agent::coordinator {
namespace {

using namespace std::chrono_literals;

TEST(WriterGate, AQueuedWriterGoesBeforeLaterReaders) {
  WriterGate gate;
  auto first_reader = gate.read();
  // Each thread takes the next number once it is inside the gate, so 1 and 2 record who got in
  // first.
  std::atomic<int> order{0};
  int writer_at = 0;
  int reader_at = 0;
  auto writer = std::async(std::launch::async, [&] {
    auto w = gate.write();
    writer_at = ++order;
  });
  // Wait until the writer is queued behind the first reader.
  while (gate.writers_waiting() == 0) std::this_thread::yield();
  auto second_reader = std::async(std::launch::async, [&] {
    auto r = gate.read();
    reader_at = ++order;
  });
  // Only a reader holds the gate here, so a reader that still has to wait is waiting for the
  // queued writer.
  EXPECT_EQ(second_reader.wait_for(20ms), std::future_status::timeout);
  first_reader.release();
  writer.get();
  second_reader.get();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(reader_at, 2);
}

TEST(WriterGate, ReadersShareIt) {
  WriterGate gate;
  auto a = gate.read();
  // The second reader needs its own thread, because one thread may not take the gate twice.
  auto other = std::async(std::launch::async, [&] { auto b = gate.read(); });
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
}

#ifndef NDEBUG
TEST(WriterGateDeathTest, TakingItTwiceOnOneThreadAborts) {
  EXPECT_DEATH(
      {
        WriterGate gate;
        auto a = gate.read();
        auto b = gate.read();
      },
      "WriterGate taken twice by one thread");
}
#endif

TEST(LockTable, OneLockPerNameWhileHeldAndNoEntryAfterwards) {
  LockTable table;
  {
    auto a = table.get("s1");
    auto again = table.get("s1");
    auto other = table.get("s2");
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    EXPECT_EQ(table.size(), 2u);
    // Both handles name the same lock, so holding it through one must make try_lock fail through
    // the other, while "s2" stays free.
    auto guard = lock_session(a);
    EXPECT_FALSE(again->try_lock());
    if (other->try_lock()) {
      other->unlock();
    } else {
      ADD_FAILURE() << "the lock of another name is taken";
    }
  }
  // Client-chosen ids leave nothing behind once nobody holds their lock.
  for (int i = 0; i < 1000; ++i) table.get("id-" + std::to_string(i));
  // Each handle from the loop was dropped at once, and the block above released its own, so no
  // entry has a holder left.
  EXPECT_EQ(table.size(), 0u);
}

TEST(LockTable, ALockWaitedForStaysTheSameLock) {
  LockTable table;
  auto held = table.get("s1");
  auto guard = lock_session(held);
  auto waiter = std::async(std::launch::async, [&] {
    auto lock = table.get("s1");
    auto g = lock_session(lock);
    // Returning the handle lets the test compare it with its own. Had the table made a new lock
    // while this thread waited, the two would differ.
    return lock;
  });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  guard.unlock();
  EXPECT_EQ(waiter.get(), held);
}

}  // namespace
}  // namespace orbivel_agent::coordinator
