// Runs one coroutine of the transport to its end on a pool of two threads, as the shell's
// runtime does.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace orbivel_desktop::transport::testing {

template <typename T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(pool, body(), boost::asio::use_future).get();
  return std::move(*out);
}

// The pool outlives every result, since a connection handed back still uses its services.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  static boost::asio::thread_pool pool(2);
  return run_on(pool, std::move(task));
}

}  // namespace orbivel_desktop::transport::testing
