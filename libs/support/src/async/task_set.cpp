#include "support/async/task_set.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "support/async/detail/gate.hpp"

namespace support::async {
namespace asio = boost::asio;

namespace {

// One running task. Its signal is only touched on its strand: emitted there by `abort_all`,
// and cleared there when the task ends, so a late abort finds no handler to call.
struct Task {
  explicit Task(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool ended = false;
};

}  // namespace

struct TaskSet::State : detail::Gate {
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks SUPPORT_GUARDED_BY(mutex);
  std::uint64_t next_id SUPPORT_GUARDED_BY(mutex) = 1;
  bool aborted SUPPORT_GUARDED_BY(mutex) = false;
};

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() {
  abort_all();
}

bool TaskSet::spawn(asio::awaitable<void> task) {
  auto entry = std::make_shared<Task>(executor_);
  std::uint64_t id;
  {
    support::MutexLock lock(state_->mutex);
    if (state_->aborted) return false;
    id = state_->next_id++;
    state_->tasks.emplace(id, entry);
  }
  auto on_end = [state = state_, entry, id](std::exception_ptr) {
    // Runs on the task's strand.
    entry->ended = true;
    entry->signal.slot().clear();
    support::MutexLock lock(state->mutex);
    state->tasks.erase(id);
    if (state->tasks.empty()) state->wake_all();
  };
  // The task is started on its strand, where its signal is also emitted. An abort whose emit
  // reached the strand before the task did is repeated here, so the task starts cancelled.
  asio::dispatch(entry->strand, [state = state_, entry, on_end = std::move(on_end),
                                 task = std::move(task)]() mutable {
    asio::co_spawn(
        entry->strand, std::move(task),
        asio::bind_cancellation_slot(entry->signal.slot(),
                                     asio::bind_executor(entry->strand, std::move(on_end))));
    bool aborted;
    {
      support::MutexLock lock(state->mutex);
      aborted = state->aborted;
    }
    if (aborted && !entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
  });
  return true;
}

void TaskSet::abort_all() {
  std::map<std::uint64_t, std::shared_ptr<Task>> running;
  {
    support::MutexLock lock(state_->mutex);
    state_->aborted = true;
    running = state_->tasks;
  }
  for (const auto& entry : running) {
    const std::shared_ptr<Task>& task = entry.second;
    asio::post(task->strand, [task] {
      if (!task->ended) task->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

std::size_t TaskSet::size() const {
  support::MutexLock lock(state_->mutex);
  return state_->tasks.size();
}

bool TaskSet::aborted() const {
  support::MutexLock lock(state_->mutex);
  return state_->aborted;
}

asio::awaitable<void> TaskSet::join() const {
  auto state = state_;
  (void)co_await detail::park(state, [s = state.get()] {
    s->mutex.assert_held();
    return s->tasks.empty();
  });
}

}  // namespace support::async
