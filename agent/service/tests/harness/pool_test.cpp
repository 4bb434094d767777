/*
 * Checks how bridges are shared by key, how owners keep them in use and how idle time is measured.
 * The tests hand the pool start functions that either count their calls or fail, and move a clock
 * of their own by hand, so no adapter process and no real waiting is involved.
 */
#include "harness/pool.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "harness/shared_bridge.hpp"

namespace orbivel_agent::harness {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  HarnessPool::Start starter() {
    return [this]() -> support::Expected<std::shared_ptr<SharedBridge>, Error> {
      ++starts;
      // Null parts are enough here because the tests only compare, count and hand back bridges.
      return std::make_shared<SharedBridge>(nullptr, nullptr);
    };
  }
  static HarnessPool::Start failing() {
    return []() -> support::Expected<std::shared_ptr<SharedBridge>, Error> {
      return support::unexpected(std::string("original adapter unavailable"));
    };
  }

  HarnessPool::Clock::time_point now{};
  // The pool reads the fixture's clock through this, so adding to now moves its time at once.
  HarnessPool pool{[this] { return now; }};
  int starts = 0;
  const RuntimeKey key{"codex", "0123456789abcdef"};
  const RuntimeKey other{"codex", "fedcba9876543210"};
};

TEST_F(PoolTest, OneStartPerKeyAndAFailedStartLeavesNothing) {
  auto failed = pool.acquire(key, failing());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "original adapter unavailable");
  EXPECT_TRUE(pool.provider_keys("codex").empty());

  auto first = pool.acquire(key, starter());
  auto second = pool.acquire(key, failing());  // not called: the entry exists
  ASSERT_TRUE(first && second);
  // Both acquires give the same bridge pointer, not merely equal keys.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(starts, 1);
}

TEST_F(PoolTest, OwnersAndIdleTime) {
  ASSERT_TRUE(pool.acquire(key, starter()));
  ASSERT_TRUE(pool.acquire(other, starter()));
  // Never owned: idle from its creation.
  now += 10s;
  // The limit is inclusive: after 10 seconds an entry is idle for 10s but not for 11s.
  EXPECT_EQ(pool.idle_keys(10s).size(), 2u);
  EXPECT_EQ(pool.idle_keys(11s).size(), 0u);

  pool.add_session(key, "s1");
  pool.add_session(key, "s1");
  pool.add_owner(key, RuntimeOwner::operation("s1"));
  // The repeated session counts once, and the operation "s1" is an owner apart from the session
  // "s1", which makes 2.
  EXPECT_EQ(pool.hosted(key), 2u);
  pool.release_operation(key, "missing");
  pool.release_operation(key, "s1");  // the session of the same text stays
  EXPECT_EQ(pool.hosted(key), 1u);
  // An owned entry is left out even with a limit of zero.
  EXPECT_EQ(pool.idle_keys(0s), std::vector<RuntimeKey>{other});

  pool.release(key, "s1");
  EXPECT_EQ(pool.hosted(key), 0u);
  now += 59s;
  // Idle time for key runs from the release of its last owner, 59 seconds ago, while the other
  // entry has been idle for 69.
  EXPECT_EQ(pool.idle_keys(60s), std::vector<RuntimeKey>{other});
  now += 1s;
  EXPECT_EQ(pool.idle_keys(60s).size(), 2u);

  // Acquiring an unowned entry restarts its idle time.
  ASSERT_TRUE(pool.acquire(key, failing()));
  // The clock has not moved since the acquire, so key is idle for 0 seconds and the other entry
  // for 70.
  EXPECT_EQ(pool.idle_keys(60s), std::vector<RuntimeKey>{other});
}

TEST_F(PoolTest, TakeAndDrainHandBridgesBack) {
  EXPECT_TRUE(pool.drain().empty());
  ASSERT_TRUE(pool.acquire(key, starter()));
  ASSERT_TRUE(pool.acquire(other, starter()));
  ASSERT_TRUE(pool.acquire(RuntimeKey{"cursor", "0123456789abcdef"}, starter()));
  EXPECT_EQ(pool.provider_keys("codex").size(), 2u);
  EXPECT_TRUE(pool.take(key));
  EXPECT_FALSE(pool.take(key));
  EXPECT_EQ(pool.hosted(key), 0u);
  // Three entries were acquired and one was taken, so two are left to hand back.
  EXPECT_EQ(pool.drain().size(), 2u);
  EXPECT_TRUE(pool.provider_keys("codex").empty());
}

}  // namespace
}  // namespace orbivel_agent::harness
