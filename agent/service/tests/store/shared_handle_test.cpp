// Copies of one handle share one connection: operations from many threads never interleave,
// and the per-upload locks are shared and held weakly.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "store/upload_locks.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store::testing {
namespace {

class SharedHandleTest : public StoreTest {
 protected:
  // Every separate connection to an in-memory database gets a database of its own, so copies that
  // see each other's data must share one connection.
  SharedHandleTest() : StoreTest(Where::memory) {}
};

TEST_F(SharedHandleTest, AppendsFromManyThreadsGetDistinctConsecutiveSeqs) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::vector<std::uint64_t>> seqs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the handle and writes to its own vector, so the test needs no
    // lock. The outer vector has its full size from the start, which keeps the references valid.
    threads.emplace_back([copy = *store, &mine = seqs[t], t]() mutable {
      for (int i = 0; i < kEach; ++i) {
        // Ids differ across threads: thread 2 at i = 7 writes m107.
        const std::string json = R"({"id":"m)" + std::to_string(t * kEach + i) +
                                 R"(","kind":"message","status":"completed"})";
        auto event = copy.append("s1", "harness.item", json, std::nullopt);
        // A failed append is dropped here and shows up later as a vector that is too short.
        if (event) mine.push_back(event->seq);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : seqs) {
    EXPECT_EQ(mine.size(), static_cast<std::size_t>(kEach));
    all.insert(mine.begin(), mine.end());
  }
  // 200 distinct seqs with 200 as the highest leave no room for a gap or a duplicate.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_items"), kThreads * kEach);
}

TEST_F(SharedHandleTest, UploadLocksAreSharedWhileHeldAndDroppedAfter) {
  SqliteStore copy = *store;
  auto held = store->upload_locks().lock_for("att_1");
  EXPECT_EQ(copy.upload_locks().lock_for("att_1"), held);
  EXPECT_NE(copy.upload_locks().lock_for("att_2"), held);
  // Nobody kept the lock for att_2, but its entry still counts until the next lookup.
  EXPECT_EQ(copy.upload_locks().size(), 2u);
  held.reset();
  copy.upload_locks().lock_for("att_3");  // a lookup drops the entries nobody holds
  // That lookup removed att_1 and att_2 and added its own entry, att_3.
  EXPECT_EQ(copy.upload_locks().size(), 1u);
  EXPECT_EQ(copy.attachment_root(), store->attachment_root());
}

}  // namespace
}  // namespace orbivel_agent::store::testing
