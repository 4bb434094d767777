/*
 * Exercises the queue between many senders and one receiver: order, closing, cancelled receives
 * and sends from several threads. The channel closes only when the last copy of the sender is
 * destroyed, and drain relies on that to finish, so a test has to drop each sender it made.
 */
#include "support/async/mpsc.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/async/testing/run.hpp"
#include "support/async/timeout.hpp"

namespace support::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run;

awaitable<std::vector<int>> drain(MpscReceiver<int>& rx) {
  std::vector<int> seen;
  for (;;) {
    auto got = co_await rx.receive();
    if (!got) {
      EXPECT_EQ(got.error(), WaitError::closed);
      co_return seen;
    }
    seen.push_back(*got);
  }
}

TEST(Mpsc, DrainsInOrderThenClosesWhenEverySenderIsGone) {
  boost::asio::io_context io;
  auto [tx, rx] = make_mpsc<int>();
  {
    auto copy = tx;
    tx.send(1);
    copy.send(2);
    // Moves the original into this block, so both senders are gone before drain starts; the two
    // queued values must still arrive ahead of the close.
    auto gone = std::move(tx);
  }
  EXPECT_EQ(run(io, drain(rx)), (std::vector<int>{1, 2}));
}

TEST(Mpsc, DroppedReceiverRefusesSends) {
  auto [tx, rx] = make_mpsc<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Mpsc, CancelledReceiveLosesNothing) {
  boost::asio::io_context io;
  auto [tx, rx] = make_mpsc<int>();
  EXPECT_FALSE(run(io, with_timeout(rx.receive(), 2ms)).has_value());
  tx.send(5);
  EXPECT_EQ(*run(io, rx.receive()), 5);
}

TEST(Mpsc, ManyThreadsSendingLoseNothing) {
  boost::asio::io_context io;
  auto [tx, rx] = make_mpsc<int>();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the sender, and the last copy destroyed lets drain return.
    senders.emplace_back([copy = tx, t]() mutable {
      for (int i = 0; i < 5000; ++i) copy.send(t);
    });
  }
  { auto gone = std::move(tx); }
  auto seen = run(io, drain(rx));
  for (auto& s : senders) s.join();
  EXPECT_EQ(seen.size(), 20000u);
}

}  // namespace
}  // namespace support::async
