// Bounded waits: run an operation, but give up on it after a time limit.
//
// When the limit runs out first, the operation is cancelled and awaited before the result
// (nothing) is returned, so nothing of it runs on afterwards; the operation must honour
// cancellation for the limit to hold, as every primitive of this module and Asio's I/O do.
//
// The operation and the limit run on the caller's executor, and whichever ends first cancels the
// other from where it ended. So the caller runs on a strand (every task of a TaskSet does) or on a
// context of one thread: on a pool of several, that cancellation would reach the operation while
// it runs on another thread.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support::async {

using Clock = std::chrono::steady_clock;

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// The operation's result, or nothing when `limit` passed first. Exceptions of the operation
// propagate.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      Clock::duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::as_optional(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

// As above for an operation without a result: true when it finished within the limit.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op, Clock::duration limit);

// Waits for `duration`; false when the wait was cancelled.
boost::asio::awaitable<bool> sleep_for(Clock::duration duration);

}  // namespace support::async
