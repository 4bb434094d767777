/*
 * Runs waits against a steady_timer on the calling coroutine's executor. One function races an
 * operation with the timer and cancels the loser; the other just waits and reports whether the
 * full time passed.
 */
#include "support/async/timeout.hpp"

#include <boost/asio/as_tuple.hpp>

namespace support::async {
namespace asio = boost::asio;

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // order[0] is the index of the first to finish: 0 for op, 1 for the timer. An exception from op
  // is rethrown only if op finished first.
  if (order[0] != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

asio::awaitable<bool> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A cancelled wait sets ec and gives false instead of throwing.
  co_return !ec;
}

}  // namespace support::async
