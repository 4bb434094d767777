// A set of detached coroutines that can be aborted together.
//
// Each task runs on its own strand of the set's executor, with its own cancellation signal.
// `abort_all` delivers terminal cancellation to every running task and closes the set: later
// spawns are refused. A task that ends, however it ends, leaves the set; exceptions escaping a
// task are swallowed here (tasks report their outcomes through their own channels).
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace support::async {

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Aborts every task still running.
  ~TaskSet();

  // Starts the task; false (and the task never runs) once the set has been aborted. A task
  // spawned while an abort is under way runs, cancelled from its start.
  bool spawn(boost::asio::awaitable<void> task);

  // Cancels every running task and refuses new ones. Safe to call again and from any thread.
  void abort_all();

  // Tasks that have not ended yet.
  std::size_t size() const;
  bool aborted() const;

  // Waits until no task is running (at once when none is).
  boost::asio::awaitable<void> join() const;

  struct State;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace support::async
