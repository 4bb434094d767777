// Child processes of the desktop: the login shell, the system openers, the agent and its
// `paths` query.
//
// A child gets exactly the environment it is given (nothing is inherited), sees only its three
// standard streams, starts with SIGPIPE at its default action and no signal blocked, and may be
// the leader of a process group of its own. Its exit is noticed without reaping it, so the group
// can still be signalled safely after the leader ended: its id cannot have been reused while the
// leader is unreaped. A child still unreaped when its handle goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_desktop::host {

// Environment pairs in order; byte strings, not necessarily UTF-8.
using Environment = std::vector<std::pair<std::string, std::string>>;

enum class Stream { null, pipe };

struct SpawnOptions {
  // A path, or a name looked up in the PATH of `environment` (in /usr/bin:/bin without one).
  std::string program;
  std::vector<std::string> args;
  Environment environment;
  Stream standard_input = Stream::null;
  Stream standard_output = Stream::null;
  Stream standard_error = Stream::null;
  bool new_process_group = false;
};

struct ExitStatus {
  bool signalled = false;
  int value = 0;  // the exit code, or the terminating signal

  bool success() const { return !signalled && value == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string text() const;
};

class ChildProcess {
 public:
  // The error's message is the system's text ("No such file or directory").
  static support::Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the piped streams; empty once taken or when not piped.
  support::files::UniqueFd take_stdin() { return std::move(stdin_); }
  support::files::UniqueFd take_stdout() { return std::move(stdout_); }
  support::files::UniqueFd take_stderr() { return std::move(stderr_); }

  // Without blocking and without reaping: the exit status once the child has ended.
  support::Result<std::optional<ExitStatus>> try_exit_status();
  // Blocks until the child has ended, then reaps it.
  support::Result<ExitStatus> wait();
  // Waits on the executor for the child to end, then reaps it.
  boost::asio::awaitable<support::Result<ExitStatus>> async_wait();
  // Waits on the executor for the child to end without reaping it, so that its process group
  // can still be signalled safely before wait() reaps it.
  boost::asio::awaitable<support::Result<ExitStatus>> async_exited();
  // SIGKILL to the child and, when it leads one, its process group; nothing once reaped.
  void kill();
  // Gives up the handle without killing or reaping (the child is left to itself).
  void release();

 private:
  ChildProcess() = default;
  void finish();

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;
  support::files::UniqueFd pidfd_;
  support::files::UniqueFd stdin_;
  support::files::UniqueFd stdout_;
  support::files::UniqueFd stderr_;
};

// The process's own environment as pairs, in order.
Environment process_environment();

}  // namespace orbivel_desktop::host
