#include "support/async/end_waits.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/async/lock.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/watch.hpp"

namespace support::async {
namespace {

using boost::asio::awaitable;

// Each wait notes how it ended.
awaitable<void> wait_lock(AsyncLock& lock, std::optional<std::string>& outcome) {
  auto guard = co_await lock.lock();
  outcome = guard ? "taken" : (guard.error() == WaitError::cancelled ? "cancelled" : "closed");
}
awaitable<void> wait_value(OneshotReceiver<int> receiver, std::optional<std::string>& outcome) {
  auto value = co_await receiver.receive();
  outcome = value ? "value" : (value.error() == WaitError::cancelled ? "cancelled" : "closed");
}
awaitable<void> wait_change(WatchReceiver<int> receiver, std::optional<std::string>& outcome) {
  auto value = co_await receiver.changed();
  outcome = value ? "changed" : (value.error() == WaitError::cancelled ? "cancelled" : "closed");
}

// The waits of a runtime that ends, whatever primitive and strand they park on, end as
// cancelled while their primitives' owners still hold them; the runtime's work runs out. The
// waits of another runtime stay.
TEST(EndWaits, EndsTheParkedWaitsOfOneContextOnly) {
  boost::asio::io_context ending;
  boost::asio::io_context other;
  AsyncLock lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  auto [sender, receiver] = make_oneshot<int>();
  WatchSender<int> watched(0);
  std::optional<std::string> locked, valued, changed, elsewhere;
  boost::asio::co_spawn(ending, wait_lock(lock, locked), boost::asio::detached);
  boost::asio::co_spawn(boost::asio::make_strand(ending),
                        wait_value(std::move(receiver), valued), boost::asio::detached);
  boost::asio::co_spawn(ending, wait_change(watched.subscribe(), changed), boost::asio::detached);
  boost::asio::co_spawn(other, wait_lock(lock, elsewhere), boost::asio::detached);
  ending.poll();
  other.poll();
  ASSERT_FALSE(locked || valued || changed || elsewhere);

  EXPECT_EQ(end_waits(ending), 3u);
  ending.run();  // returns: nothing of it waits any more
  EXPECT_EQ(locked, "cancelled");
  EXPECT_EQ(valued, "cancelled");
  EXPECT_EQ(changed, "cancelled");
  EXPECT_EQ(end_waits(ending), 0u);

  other.poll();
  EXPECT_FALSE(elsewhere);
  held->release();
  other.run();
  EXPECT_EQ(elsewhere, "taken");
  // The lock was not given to the cancelled waiter: it is free again.
  EXPECT_TRUE(lock.try_lock());
  (void)sender;
}

}  // namespace
}  // namespace support::async
