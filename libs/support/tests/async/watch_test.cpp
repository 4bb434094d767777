/*
 * Exercises a value shared between senders and subscribed receivers, all on one io_context per
 * test. Receivers wait for a predicate to hold or for a change, while posted handlers and spawned
 * coroutines send, drop senders or time out during the wait.
 */
#include "support/async/watch.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/async/testing/run.hpp"
#include "support/async/timeout.hpp"

namespace support::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Watch, ReceiversWaitForTheValueTheyNeed) {
  boost::asio::io_context io;
  WatchSender<bool> signal(false);
  auto first = signal.subscribe();
  auto second = signal.subscribe();
  // Queued on io, so nothing is sent until run drives the context. By the time second waits, the
  // value is already true and must still reach it.
  boost::asio::post(io, [&] { signal.send(true); });
  auto a = run(io, first.wait_for([](bool v) { return v; }));
  auto b = run(io, second.wait_for([](bool v) { return v; }));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a && *b);
  // A value that already holds is returned without waiting.
  EXPECT_TRUE(*run(io, first.wait_for([](bool v) { return v; })));
}

TEST(Watch, ChangedSeesOnlyTheLatestValue) {
  boost::asio::io_context io;
  WatchSender<int> value(0);
  auto rx = value.subscribe();
  // Both sends come before rx looks, so 2 has replaced 1. The first changed also marks the value
  // as seen, so the next one finds nothing new and meets its 2ms limit.
  value.send(1);
  value.send(2);
  EXPECT_EQ(*run(io, rx.changed()), 2);
  EXPECT_FALSE(run(io, with_timeout(rx.changed(), 2ms)).has_value());
}

TEST(Watch, LastSenderGoneWhileWaitingClosesWithTheValueUnchanged) {
  boost::asio::io_context io;
  auto sender = std::make_unique<WatchSender<bool>>(false);
  auto copy = std::make_unique<WatchSender<bool>>(*sender);
  auto rx = sender->subscribe();
  // The senders go in two separate turns of the loop. After the first, copy still keeps the
  // channel open, so only the second may end the wait.
  boost::asio::post(io, [&] {
    sender.reset();
    boost::asio::post(io, [&] { copy.reset(); });
  });
  auto got = run(io, rx.wait_for([](bool v) { return v; }));
  EXPECT_EQ(got.error(), WaitError::closed);
  EXPECT_FALSE(rx.get());
  EXPECT_TRUE(rx.closed());
}

// The first of three waiters gives up; the other two are still woken by the next value.
TEST(Watch, AWaiterThatGivesUpLeavesTheOthersWaiting) {
  boost::asio::io_context io;
  WatchSender<int> value(0);
  auto first = value.subscribe();
  auto second = value.subscribe();
  auto third = value.subscribe();
  int woken = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto gave_up = co_await with_timeout(first.changed(), 2ms);
        EXPECT_FALSE(gave_up.has_value());
        value.send(1);
      },
      boost::asio::detached);
  // Each coroutine holds its own copy of rx, because it starts in io.run, after the loop variable
  // is gone.
  for (auto* rx : {&second, &third}) {
    boost::asio::co_spawn(
        io,
        [&woken, rx]() -> boost::asio::awaitable<void> {
          auto got = co_await rx->changed();
          if (got) ++woken;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace support::async
