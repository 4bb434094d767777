// Runs one coroutine to completion on a fresh io_context and returns its result.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace support::async::testing {

// Spawns the task on the caller's context and drives it from the calling thread; an exception of
// the task is rethrown in the completion handler and so leaves through `io.run()`.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  // A context that ran out of work stays stopped; without this a second call on the same `io`
  // would leave `result` empty.
  io.restart();
  io.run();
  return std::move(*result);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  // Returns once `io` has no work left, not merely when `task` ends.
  io.run();
}

}  // namespace support::async::testing
