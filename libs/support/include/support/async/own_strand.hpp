// Running a race of operations on a strand of its own.
//
// A parallel group cancels the operations that lost from wherever the winner completes, inline,
// and so does Asio's group when one of them ends while the group is still starting them. On a pool
// of several threads that reaches an operation's cancellation slot while the operation runs on
// another thread: a freed or half-replaced cancellation handler is then called. A race whose
// group, arms and timers all run on one strand is free of this.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support::async {

// Runs `op` on a new strand of the caller's executor and waits for it; its exceptions propagate
// and a cancellation of the caller reaches it on that strand. Inside, `this_coro::executor` is
// the strand, for the group's arms and timers to use.
template <typename T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace support::async
