// Waiting for a task set from a plain thread, for the synchronous code that must not return
// while tasks it aborted still run.
//
// The join parks on the set like any coroutine, here on an io_context of the caller's own that
// the caller's thread runs until the last task has left. Never call it from a thread of the set's
// executor: the tasks it waits for may need that very thread to end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async/task_set.hpp"

namespace support::async {

inline void join_blocking(const TaskSet& tasks) {
  boost::asio::io_context waiting;
  boost::asio::co_spawn(waiting, tasks.join(), boost::asio::detached);
  waiting.run();
}

}  // namespace support::async
