/*
 * Checks that AsyncLock admits one holder at a time, in the order asked, and copes with cancelled
 * waits and with its own destruction. Small coroutines take the lock and record what they saw in
 * variables of the test, which outlive them because the test drives the context or joins the pool
 * first. A guard gives the permit back when it goes out of scope.
 */
#include "support/async/lock.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/async/testing/run.hpp"
#include "support/async/timeout.hpp"

namespace support::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run;

awaitable<void> take_and_note(AsyncLock& lock, std::vector<int>& order, int who) {
  auto guard = co_await lock.lock();
  EXPECT_TRUE(guard);
  order.push_back(who);
  // The guard is held across this sleep, so the later coroutines have to queue; otherwise each
  // might find the lock free.
  co_await sleep_for(1ms);
}

TEST(AsyncLock, WaitersGetThePermitInTheOrderTheyAsked) {
  boost::asio::io_context io;
  AsyncLock lock;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(io, take_and_note(lock, order, i), boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncLock, CancelledWaiterLeavesWithoutThePermit) {
  boost::asio::io_context io;
  AsyncLock lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(run(io, with_timeout(lock.lock(), 2ms)).has_value());
  held->release();
  // Had the timed-out waiter stayed in the queue, the release could have passed the permit to it
  // and this would fail.
  EXPECT_TRUE(lock.try_lock());
}

awaitable<void> wait_for_lock(AsyncLock& lock, std::optional<WaitError>& outcome) {
  auto guard = co_await lock.lock();
  if (!guard) outcome = guard.error();
}

TEST(AsyncLock, DestroyedWhileWaitingWakesWaitersWithClosed) {
  boost::asio::io_context io;
  auto lock = std::make_unique<AsyncLock>();
  auto held = lock->try_lock();
  std::optional<WaitError> outcome;
  boost::asio::co_spawn(io, wait_for_lock(*lock, outcome), boost::asio::detached);
  // Posted after the spawn, so the coroutine is already waiting when the lock goes.
  boost::asio::post(io, [&] { lock.reset(); });
  io.run();
  EXPECT_EQ(outcome, WaitError::closed);
  held.reset();  // releasing after the lock is gone is harmless
}

awaitable<void> add_under_lock(AsyncLock& lock, int& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await lock.lock();
    const int seen = counter;
    // Suspends between the read and the write of counter, so without the lock another coroutine
    // could read the same value and an increment would be lost. Eight coroutines of 500 rounds
    // must give exactly 4000.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    counter = seen + 1;
  }
}

TEST(AsyncLock, SerialisesCoroutinesAcrossThreads) {
  boost::asio::thread_pool pool(4);
  AsyncLock lock;
  int counter = 0;
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(pool, add_under_lock(lock, counter, 500), boost::asio::detached);
  }
  pool.join();
  EXPECT_EQ(counter, 4000);
}

}  // namespace
}  // namespace support::async
