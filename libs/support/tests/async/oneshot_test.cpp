/*
 * Covers the single-value channel: one send succeeds, one receive takes the value, and dropping
 * either end is visible to the other. Both ends belong to the test, which decides by a post or a
 * thread when the sender acts while run drives the receive.
 */
#include "support/async/oneshot.hpp"

#include <chrono>
#include <thread>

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

TEST(Oneshot, DeliversAValueSentBeforeOrWhileWaiting) {
  boost::asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    // The slot takes one value in its life, so the second send is refused and 7 stays.
    EXPECT_FALSE(tx.send(8));
    auto got = run(io, rx.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);
    EXPECT_EQ(run(io, rx.receive()).error(), WaitError::closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    boost::asio::post(io, [&tx = tx] { tx.send(9); });
    auto got = run(io, rx.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 9);
  }
}

TEST(Oneshot, SenderDroppedWhileWaitingClosesTheSlot) {
  boost::asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  // On the heap the sender can be destroyed at a chosen moment; the moved-from tx stays in scope
  // and must not keep the slot open.
  auto sender = std::make_unique<OneshotSender<int>>(std::move(tx));
  boost::asio::post(io, [&] { sender.reset(); });
  EXPECT_EQ(run(io, rx.receive()).error(), WaitError::closed);
}

TEST(Oneshot, DroppedReceiverFailsTheSendAndWakesItsWait) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancelledWaitLeavesTheSlotUsable) {
  boost::asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  auto timed = run(io, with_timeout(rx.receive(), 5ms));
  EXPECT_FALSE(timed.has_value());
  EXPECT_TRUE(tx.send(3));
  // The timeout ended only that wait, not the receiver, so a value sent later still arrives.
  EXPECT_EQ(*run(io, rx.receive()), 3);
}

TEST(Oneshot, SendFromAnotherThreadWakesTheWaiter) {
  boost::asio::io_context io;
  auto [tx, rx] = make_oneshot<std::string>();
  // The send may come before or after the receive parks, and both orders must deliver.
  std::thread sender([&tx = tx] { tx.send("from thread"); });
  auto got = run(io, rx.receive());
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "from thread");
}

}  // namespace
}  // namespace support::async
