// Running file writes and snapshot merges off the I/O threads.
#pragma once

#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orbivel_agent::account {

// Runs `fn` on `pool` and resumes the caller on its own executor with fn's result.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking(boost::asio::thread_pool& pool, F fn) {
  using Result = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      pool, [&fn]() -> boost::asio::awaitable<Result> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace orbivel_agent::account
