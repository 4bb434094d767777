// What the supervisor's tests share: a runtime to run it on, a record of the statuses it
// emits and of the connections it registers, and a look at the processes it leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "supervisor/supervisor.hpp"

namespace orbivel_desktop::testing {

// Statuses and registrations in the order they came.
class SupervisorLog {
 public:
  void status(const supervisor::AgentStatus& status);
  void registered(const supervisor::AgentConnection& connection);
  std::vector<supervisor::AgentStatus> statuses() const;
  std::vector<std::string> states() const;
  std::size_t registrations() const;
  void clear();
  // Waits until `count` statuses have come; false when `limit` passed first.
  bool wait_for(std::size_t count, std::chrono::steady_clock::duration limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<supervisor::AgentStatus> statuses_;
  std::size_t registrations_ = 0;
};

class SupervisorRuntime {
 public:
  // One thread runs tasks in the order they were started.
  explicit SupervisorRuntime(std::size_t threads = 2) : pool_(threads), blocking_(2) {}
  // Tasks still waiting (a watcher of an agent a failed test left running) are dropped with
  // what they hold, which ends such an agent.
  ~SupervisorRuntime() {
    pool_.stop();
    pool_.join();
    blocking_.stop();
    blocking_.join();
  }

  supervisor::SupervisorHooks hooks();
  SupervisorLog& log() { return *log_; }
  boost::asio::thread_pool& pool() { return pool_; }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool blocking_;
  std::shared_ptr<SupervisorLog> log_ = std::make_shared<SupervisorLog>();
};

// Lets a stand-in agent that waits at `cat <fifo>` go on; blocks until it is there.
void open_gate(const std::filesystem::path& fifo);

// Children of this process whose command name is `name` (a script's is its file name).
std::vector<pid_t> children_named(const std::string& name);
// Whether the process has ended (gone, or a zombie nobody reaped yet) within `limit`.
bool ends_within(pid_t pid, std::chrono::steady_clock::duration limit);
// The process id written to `file` once it is there, or 0.
pid_t pid_from(const std::filesystem::path& file, std::chrono::steady_clock::duration limit);

}  // namespace orbivel_desktop::testing
