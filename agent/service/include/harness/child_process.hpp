// Adapter child processes.
//
// A child is started with posix_spawn and sees only its three standard streams (every other
// descriptor of ours is close-on-exec, and the spawn closes everything from 3 up anyway), runs
// in a process group of its own, and starts with SIGPIPE at its default action and no signal
// blocked. The agent itself ignores SIGPIPE from the first spawn on, so a write to an adapter
// that went away fails with EPIPE instead of killing us.
//
// Every child is reaped as soon as it exits, whether or not anyone still holds its handle, so
// none is left a zombie while its reaper's executor runs. Dropping the last handle of a child
// that still runs kills it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "data_directory/error.hpp"
#include "harness/unique_fd.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::harness {

struct SpawnOptions {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::string working_directory;         // empty: the agent's own
  std::vector<std::string> environment;  // the child's whole environment, "KEY=value"
  // Where the child's exit is awaited and the child reaped (an I/O executor: the wait holds no
  // thread). Required.
  boost::asio::any_io_executor reaper;
};

class ChildProcess {
 public:
  struct Reaping;

  ChildProcess(pid_t pid, std::shared_ptr<Reaping> reaping,
               support::async::WatchReceiver<std::optional<int>> exit_status);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // SIGKILL to the child and its process group, unless it has been reaped already.
  void kill();
  bool exited() const;
  // Waits until the child has exited and been reaped; its wait status (-1 when unknown).
  boost::asio::awaitable<int> wait();

 private:
  pid_t pid_;
  std::shared_ptr<Reaping> reaping_;
  support::async::WatchReceiver<std::optional<int>> exit_status_;
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> process;
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

// Starts the program with piped standard streams; the error is the system's error text.
support::Expected<SpawnedChild, Error> spawn_child(const SpawnOptions& options);

// The agent's environment with `overrides` applied, as "KEY=value" entries.
std::vector<std::string> inherited_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides,
    const std::vector<std::string>& removed);

}  // namespace orbivel_agent::harness
