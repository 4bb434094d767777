/*
 * Tests the life of a group of spawned coroutines: they end on their own, by abort_all or with the
 * set, and join or join_blocking returns once none is left. Tasks report how their wait ended
 * through a queue, where cancelled means the abort reached them and closed stands for any other
 * end. The sleeping tasks would last an hour, so a missed abort shows up as a hang rather than a
 * wrong value.
 */
#include "support/async/task_set.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/async/join_blocking.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/testing/run.hpp"
#include "support/async/timeout.hpp"
#include "support/async/watch.hpp"

namespace support::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run;

// Waits on the queue; reports on `ended` how the wait finished.
awaitable<void> wait_on(std::shared_ptr<MpscReceiver<int>> rx, MpscSender<WaitError> ended) {
  // The coroutine holds its own shared_ptr, so the receiver outlives the wait whoever else lets go
  // of it.
  auto got = co_await rx->receive();
  ended.send(got ? WaitError::closed : got.error());
}

awaitable<void> sleep_long(MpscSender<WaitError> ended) {
  const bool slept = co_await sleep_for(1h);
  ended.send(slept ? WaitError::closed : WaitError::cancelled);
}

awaitable<void> fail() {
  throw std::runtime_error("task failure");
  // Never reached, but it makes this a coroutine: without it the exception would leave the call to
  // fail() itself instead of the spawned task.
  co_return;
}

TEST(TaskSet, AbortCancelsEveryWaitingTaskAndRefusesNewOnes) {
  boost::asio::thread_pool pool(2);
  auto [ended_tx, ended_rx] = make_mpsc<WaitError>();
  auto [queue_tx, queue_rx] = make_mpsc<int>();
  auto shared_rx = std::make_shared<MpscReceiver<int>>(std::move(queue_rx));
  TaskSet tasks(pool.get_executor());
  EXPECT_TRUE(tasks.spawn(wait_on(shared_rx, ended_tx)));
  EXPECT_TRUE(tasks.spawn(sleep_long(ended_tx)));
  // This task ends by exception and reports nothing, so only two reports are awaited below, and
  // join must still count it as ended.
  EXPECT_TRUE(tasks.spawn(fail()));

  boost::asio::io_context io;
  run(io, [&, &ended_rx = ended_rx]() -> awaitable<void> {
    tasks.abort_all();
    for (int i = 0; i < 2; ++i) {
      auto how = co_await ended_rx.receive();
      // value_or turns a closed queue into a failure here, since closed is not the expected
      // answer.
      EXPECT_EQ(how.value_or(WaitError::closed), WaitError::cancelled);
    }
    co_await tasks.join();
  }());
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_TRUE(tasks.aborted());
  EXPECT_FALSE(tasks.spawn(sleep_long(ended_tx)));
  tasks.abort_all();  // again: nothing left to do
  pool.join();
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  boost::asio::io_context io;
  auto [ended_tx, ended_rx] = make_mpsc<WaitError>();
  auto tasks = std::make_unique<TaskSet>(io.get_executor());
  tasks->spawn(sleep_long(ended_tx));
  boost::asio::post(io, [&] { tasks.reset(); });
  EXPECT_EQ(*run(io, ended_rx.receive()), WaitError::cancelled);
}

TEST(TaskSet, JoinReturnsWhenTasksEndOnTheirOwn) {
  boost::asio::io_context io;
  TaskSet tasks(io.get_executor());
  WatchSender<int> value(0);
  // The receiver is a parameter, not a capture: parameters are kept in the coroutine frame, while
  // the lambda object is gone at the end of this statement.
  tasks.spawn([](WatchReceiver<int> rx) -> awaitable<void> {
    (void)co_await rx.wait_for([](int v) { return v == 2; });
  }(value.subscribe()));
  boost::asio::post(io, [&] { value.send(2); });
  run(io, tasks.join());
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskSet, JoinBlockingHoldsItsThreadUntilTheLastTaskHasEnded) {
  boost::asio::thread_pool pool(2);
  TaskSet tasks(pool.get_executor());
  WatchSender<int> value(0);
  auto [ended_tx, ended_rx] = make_mpsc<WaitError>();
  tasks.spawn([](WatchReceiver<int> rx) -> awaitable<void> {
    (void)co_await rx.wait_for([](int v) { return v == 2; });
  }(value.subscribe()));
  tasks.spawn(sleep_long(ended_tx));
  // Runs beside join_blocking, which holds the test's own thread. The first task may end by the
  // value or by the abort; the sleeper can end only by the abort.
  std::thread ender([&] {
    value.send(2);
    tasks.abort_all();
  });
  join_blocking(tasks);
  EXPECT_EQ(tasks.size(), 0u);
  ender.join();
  join_blocking(tasks);  // none left: returns at once
  pool.join();
}

TEST(TaskSet, SpawnsRacingAnAbortEitherRunAndEndOrNeverStart) {
  boost::asio::thread_pool pool(4);
  boost::asio::io_context io;
  for (int round = 0; round < 50; ++round) {
    TaskSet tasks(pool.get_executor());
    auto [ended_tx, ended_rx] = make_mpsc<WaitError>();
    std::thread spawner([&, tx = ended_tx] {
      // A spawn that beats the abort gets cancelled by it, and a later one is refused. A task
      // slipping between the two would sleep on and keep the join below waiting.
      for (int i = 0; i < 20; ++i) tasks.spawn(sleep_long(tx));
    });
    tasks.abort_all();
    // Joined first, so no spawn can still be running when the set is joined and then destroyed at
    // the end of the round.
    spawner.join();
    run(io, tasks.join());
    EXPECT_EQ(tasks.size(), 0u);
  }
  pool.join();
}

}  // namespace
}  // namespace support::async
