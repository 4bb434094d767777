// Tasks started through the application on its asynchronous runtime, without a window: the races
// inside them and the end of the runtime's parked waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/app.hpp"
#include "support/async/end_waits.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/timeout.hpp"

namespace shell = orbivel_desktop::shell;
namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// Timer waits of no length, one after another, until `rounds` have passed or one is cancelled:
// an operation that is between two of its steps on some thread most of the time.
asio::awaitable<void> short_waits(int rounds) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    asio::steady_timer timer(executor, asio::steady_timer::duration::zero());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Limits spread over a few tens of microseconds, so that many run out while the operation is
// running and some just as it ends.
asio::awaitable<void> limited_rounds(int count, std::atomic<int>& timed_out) {
  for (int i = 0; i < count; ++i) {
    if (!co_await support::async::with_timeout(short_waits(1000), 20us + (i % 7) * 30us)) {
      ++timed_out;
    }
  }
}

// A limit runs out on the runtime's several threads while its operation runs: the cancellation
// it sends must never reach the operation from another thread than the operation's own (the
// sanitizer build reports the freed timer it would cancel; other builds may crash).
TEST(AppTasks, RacesOnTheRuntimeCancelWhereTheirArmsRun) {
  constexpr int tasks = 8;
  std::atomic<int> left = tasks;
  std::atomic<int> timed_out = 0;
  std::promise<void> all;
  // Declared last so that its join comes before what the tasks refer to goes.
  shell::App app(shell::AppSettings{"app.orbivel.AppTasksRaces", 4, 1});
  for (int i = 0; i < tasks; ++i) {
    app.spawn([](int rounds, std::atomic<int>& timed_out, std::atomic<int>& left,
                 std::promise<void>& all) -> asio::awaitable<void> {
      co_await limited_rounds(rounds, timed_out);
      if (--left == 0) all.set_value();
    }(400, timed_out, left, all));
  }
  ASSERT_EQ(all.get_future().wait_for(5min), std::future_status::ready);
  EXPECT_GT(timed_out.load(), 0);
}

// The runtime's end wakes a task parked on a primitive although the task runs on a strand of its
// own rather than on the pool itself; then the application can be destroyed.
TEST(AppTasks, EndingTheRuntimesWaitsReachesTasksOnTheirStrands) {
  auto [sender, receiver] = support::async::make_oneshot<int>();
  std::promise<bool> cancelled;
  {
    shell::App app(shell::AppSettings{"app.orbivel.AppTasksEnd", 2, 1});
    app.spawn([](support::async::OneshotReceiver<int> receiver,
                 std::promise<bool>& cancelled) -> asio::awaitable<void> {
      auto got = co_await receiver.receive();
      cancelled.set_value(!got && got.error() == support::async::WaitError::cancelled);
    }(std::move(receiver), cancelled));
    auto& runtime = asio::query(app.executor(), asio::execution::context);
    // The task parks at a moment nobody can await from outside; each sweep finds it or not.
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (support::async::end_waits(runtime) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
    auto answer = cancelled.get_future();
    ASSERT_EQ(answer.wait_for(2min), std::future_status::ready);
    EXPECT_TRUE(answer.get());
  }
  EXPECT_TRUE(sender.receiver_alive() == false);
}

}  // namespace
