#include "support/async/broadcast.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/async/testing/run.hpp"
#include "support/async/timeout.hpp"

namespace support::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run;

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  boost::asio::io_context io;
  BroadcastSender<int> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(*run(io, rx->receive()), 1);
    EXPECT_EQ(*run(io, rx->receive()), 2);
  }
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  boost::asio::io_context io;
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto lag = run(io, rx.receive());
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, BroadcastError::Kind::lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(*run(io, rx.receive()), i);
}

// One receiver keeps up while another falls behind, over more than the capacity: the one that
// keeps up sees everything, the other loses the oldest, and each value goes once both are done.
TEST(Broadcast, ReceiverThatKeepsUpBesideOneThatLags) {
  boost::asio::io_context io;
  BroadcastSender<std::shared_ptr<int>> tx(4);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  std::vector<std::weak_ptr<int>> sent;
  for (int i = 0; i < 10; ++i) {
    auto value = std::make_shared<int>(i);
    sent.push_back(value);
    tx.send(std::move(value));
    EXPECT_EQ(**run(io, fast.receive()), i);
  }
  // Only the last four are still held, for the slow receiver.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sent[i].expired(), i < 6) << i;
  auto lag = run(io, slow.receive());
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().missed, 6u);
  for (int i = 6; i < 10; ++i) {
    EXPECT_EQ(**run(io, slow.receive()), i);
    EXPECT_TRUE(sent[i].expired()) << i;
  }
  // A receiver joining late starts at the next value and counts in its release.
  auto late = tx.subscribe();
  auto value = std::make_shared<int>(10);
  std::weak_ptr<int> watched = value;
  tx.send(std::move(value));
  EXPECT_EQ(**run(io, fast.receive()), 10);
  EXPECT_EQ(**run(io, late.receive()), 10);
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(**run(io, slow.receive()), 10);
  EXPECT_TRUE(watched.expired());
}

TEST(Broadcast, NoReplayForLateReceiversAndNothingKeptWithoutOne) {
  boost::asio::io_context io;
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_receive().has_value());
  tx.send(2);
  EXPECT_EQ(*run(io, rx.receive()), 2);
}

TEST(Broadcast, ValueIsReleasedOnceEveryReceiverTookItOrLeft) {
  boost::asio::io_context io;
  BroadcastSender<std::shared_ptr<int>> tx(4);
  auto a = tx.subscribe();
  auto b = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
  auto value = std::make_shared<int>(5);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  (void)*run(io, a.receive());
  EXPECT_EQ(value.use_count(), 2);
  b.reset();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, ClosesAfterTheBufferDrainsOnceSendersAreGone) {
  boost::asio::io_context io;
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  tx->send(1);
  boost::asio::post(io, [&] { tx.reset(); });
  EXPECT_EQ(*run(io, rx.receive()), 1);
  EXPECT_EQ(run(io, rx.receive()).error().kind, BroadcastError::Kind::closed);
}

TEST(Broadcast, CancelledReceiveKeepsItsPlace) {
  boost::asio::io_context io;
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  EXPECT_FALSE(run(io, with_timeout(rx.receive(), 2ms)).has_value());
  tx.send(4);
  EXPECT_EQ(*run(io, rx.receive()), 4);
}

// A wait that another condition also ends: values already queued come first, and a receiver
// parked on the channel wakes when the condition is made to hold.
TEST(Broadcast, ReceiveUnlessEndsOnItsConditionAfterTheQueuedValues) {
  boost::asio::io_context io;
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  std::atomic<bool> stopped = false;
  const auto is_stopped = [&] { return stopped.load(); };
  tx.send(1);
  stopped = true;
  auto first = run(io, rx.receive_unless(is_stopped));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  EXPECT_FALSE(run(io, rx.receive_unless(is_stopped)).has_value());

  // Made to hold once the receive has parked (it starts after the outer handler).
  stopped = false;
  boost::asio::post(io, [&] {
    boost::asio::post(io, [&] {
      stopped = true;
      tx.wake_receivers();
    });
  });
  EXPECT_FALSE(run(io, rx.receive_unless(is_stopped)).has_value());
  // The receiver keeps its place.
  tx.send(2);
  EXPECT_EQ(*run(io, rx.receive()), 2);
}

// The wait of a receiver that takes without waiting: it lasts while there is nothing to take,
// ends on a value sent after it parked, on a gap and on the close, and takes nothing itself.
TEST(Broadcast, WaitEndsOnWhateverAReceiveWouldReturnAndTakesNothing) {
  boost::asio::io_context io;
  auto tx = std::make_unique<BroadcastSender<int>>(2);
  auto rx = tx->subscribe();
  EXPECT_FALSE(run(io, with_timeout(rx.wait(), 2ms)).has_value());
  boost::asio::post(io, [&] { tx->send(1); });  // sent once the wait has parked
  EXPECT_TRUE(run(io, rx.wait()));
  EXPECT_TRUE(run(io, rx.wait()));  // still there: the wait took nothing
  EXPECT_EQ(*rx.try_receive().value(), 1);

  for (int i = 0; i < 3; ++i) tx->send(i);  // one more than the capacity: a gap
  EXPECT_TRUE(run(io, rx.wait()));
  EXPECT_EQ(rx.try_receive().value().error().kind, BroadcastError::Kind::lagged);
  while (rx.try_receive()) {
  }

  tx.reset();
  EXPECT_TRUE(run(io, rx.wait()));
  EXPECT_EQ(rx.try_receive().value().error().kind, BroadcastError::Kind::closed);
}

awaitable<int> count_until_closed(BroadcastReceiver<int>& rx) {
  int received = 0;
  for (;;) {
    auto got = co_await rx.receive();
    if (got) {
      ++received;
    } else if (got.error().kind == BroadcastError::Kind::lagged) {
      received += static_cast<int>(got.error().missed);
    } else {
      co_return received;
    }
  }
}

TEST(Broadcast, ValuesFromAnotherThreadAreAllAccountedFor) {
  boost::asio::io_context io;
  auto tx = std::make_unique<BroadcastSender<int>>(16);
  auto rx = tx->subscribe();
  std::thread sender([&] {
    for (int i = 0; i < 20000; ++i) tx->send(i);
    tx.reset();
  });
  EXPECT_EQ(run(io, count_until_closed(rx)), 20000);
  sender.join();
}

// The wait without a coroutine: called once, posted, for a value, a close or the stop condition,
// at once when one is there already; a cancelled notice is called with operation_aborted and a
// second cancel does nothing.
TEST(Broadcast, ANoticeIsCalledOnceForWhatEndsTheWait) {
  struct Case {
    const char* name;
    bool before;  // what ends the wait is there before the notice
    std::function<void(BroadcastSender<int>&, BroadcastReceiver<int>&, bool&)> end;
    bool aborted;
  };
  const std::vector<Case> cases = {
      {"a value", false, [](auto& tx, auto&, bool&) { tx.send(1); }, false},
      {"a value already sent", true, [](auto& tx, auto&, bool&) { tx.send(1); }, false},
      {"the close", false,
       [](auto& tx, auto&, bool&) { BroadcastSender<int> gone = std::move(tx); }, false},
      {"the stop condition", false,
       [](auto& tx, auto&, bool& stopped) {
         stopped = true;
         tx.wake_receivers();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    bool stopped = false;
    if (c.before) c.end(tx, rx, stopped);
    int calls = 0;
    boost::system::error_code seen;
    const auto id = rx.notify_when_ready(
        io.get_executor(), [&stopped] { return stopped; },
        [&](boost::system::error_code ec) {
          ++calls;
          seen = ec;
        });
    EXPECT_EQ(id == 0, c.before);
    io.poll();
    io.restart();
    if (!c.before) {
      EXPECT_EQ(calls, 0);
      c.end(tx, rx, stopped);
    }
    io.poll();
    io.restart();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(seen);
    rx.cancel_notice(id);  // called already: nothing more
    io.poll();
    EXPECT_EQ(calls, 1);
  }
}

TEST(Broadcast, ACancelledNoticeIsCalledAbortedAndNotAgain) {
  boost::asio::io_context io;
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  int calls = 0;
  boost::system::error_code seen;
  const auto id = rx.notify_when_ready(io.get_executor(), {}, [&](boost::system::error_code ec) {
    ++calls;
    seen = ec;
  });
  ASSERT_NE(id, 0u);
  rx.cancel_notice(id);
  tx.send(1);
  io.poll();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, boost::asio::error::operation_aborted);
  EXPECT_EQ(*rx.try_receive().value(), 1);  // the value is still the receiver's to take
}

}  // namespace
}  // namespace support::async
