/*
 * Races a coroutine against a time limit and checks both outcomes: its result when it finishes
 * first, and an empty result once the limit has cancelled it and it has run to its end.
 */
#include "support/async/timeout.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/async/oneshot.hpp"
#include "support/async/testing/run.hpp"

namespace support::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run;

awaitable<int> answer() {
  co_return 42;
}

// Waits for a value that never comes, and records that its wait was cancelled.
awaitable<void> wait_forever(OneshotReceiver<int>& rx, bool& cancelled) {
  auto got = co_await rx.receive();
  cancelled = !got && got.error() == WaitError::cancelled;
}

TEST(Timeout, ResultArrivesWithinTheLimit) {
  boost::asio::io_context io;
  EXPECT_EQ(run(io, with_timeout(answer(), 1h)), 42);
}

TEST(Timeout, OperationIsCancelledAndFinishedWhenTheLimitRunsOut) {
  boost::asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  bool cancelled = false;
  // Nothing is sent while tx stays alive, so just the 2ms limit can end the wait. The flag is
  // written after the co_await, so finding it set shows that the coroutine resumed and finished.
  EXPECT_FALSE(run(io, with_timeout(wait_forever(rx, cancelled), 2ms)));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(run(io, with_timeout(sleep_for(0ms), 1h)));
}

}  // namespace
}  // namespace support::async
