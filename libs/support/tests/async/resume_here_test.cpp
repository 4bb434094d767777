#include "support/async/resume_here.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "support/async/mpsc.hpp"

namespace support::async {
namespace {

namespace asio = boost::asio;

// A coroutine woken inside a scope resumes when the scope ends, on the waking thread; woken
// outside one, only after the waking handler has returned.
TEST(ResumeHere, AWaiterWokenInTheScopeResumesAtItsEndOnTheWakingThread) {
  for (const bool scoped : {true, false}) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto [tx, rx] = make_mpsc<int>();
    std::vector<int> got;
    asio::co_spawn(
        strand,
        [&got, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          auto value = co_await rx.receive();
          if (value) got.push_back(*value);
        },
        asio::detached);
    io.poll();  // parked
    ASSERT_TRUE(got.empty());
    std::vector<int> at_handler_end;
    asio::post(io, [&, tx = std::move(tx)]() mutable {
      if (scoped) {
        ResumeHere here;
        tx.send(7);
        EXPECT_TRUE(got.empty()) << "resumed before the scope ended";
      } else {
        tx.send(7);
      }
      at_handler_end = got;
    });
    io.poll();
    EXPECT_EQ(at_handler_end, scoped ? std::vector<int>{7} : std::vector<int>{}) << scoped;
    EXPECT_EQ(got, std::vector<int>{7}) << scoped;
  }
}

}  // namespace
}  // namespace support::async
