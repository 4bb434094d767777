#include "support/async/timeout.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>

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
  EXPECT_FALSE(run(io, with_timeout(wait_forever(rx, cancelled), 2ms)));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(run(io, with_timeout(sleep_for(0ms), 1h)));
}

// Timer waits, one after another, until `rounds` have passed or the wait is cancelled.
awaitable<void> short_waits(int rounds) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    boost::asio::steady_timer timer(executor, std::chrono::steady_clock::duration::zero());
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

awaitable<void> limited_rounds(int count) {
  for (int i = 0; i < count; ++i) {
    (void)co_await with_timeout(short_waits(1000), std::chrono::microseconds(20 + (i % 7) * 30));
  }
}

// On a pool of several threads the limit runs out while the operation runs on another thread:
// the cancellation must not reach the operation's slot from there (the sanitizer build reports
// the freed timer it would cancel; the others may crash).
TEST(Timeout, LimitOnAPoolCancelsWhereTheOperationRuns) {
  boost::asio::thread_pool pool(4);
  constexpr int kTasks = 8;
  std::atomic<int> left = kTasks;
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    boost::asio::co_spawn(pool, limited_rounds(400), [&](std::exception_ptr error) {
      EXPECT_FALSE(error);
      if (--left == 0) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  pool.join();
}

}  // namespace
}  // namespace support::async
