/*
 * Starts a program with its three standard streams on pipes and follows it until it exits.
 * spawn_child makes the pipes, spawns the program in its own process group and starts reap_on_exit
 * on the given executor. That coroutine and the ChildProcess handle share one Reaping object,
 * whose lock orders reaping against kill. The exit status travels over a watch channel, from which
 * exited and wait read it. inherited_environment prepares a list of variables that a caller can
 * pass in the spawn options.
 */
#include "harness/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/mutex.hpp"

extern char** environ;

namespace orbivel_agent::harness {
namespace {

// Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends this process.
// With the signal ignored, the write fails with EPIPE instead. The setting applies to the whole
// process, so once is enough.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string error_text(int error) {
  return std::system_category().message(error);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

support::Expected<Pipe, int> make_pipe() {
  int fds[2];
  // O_CLOEXEC is set in the same call that opens the pipe, so a program started by another thread
  // at that moment cannot inherit the ends and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, released however the spawn ends.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// Shared by the handle and the reaping coroutine, so it stays valid whichever of them ends first.
struct ChildProcess::Reaping {
  support::Mutex mutex;  // a leaf lock (support/lock_order.hpp)
  bool reaped SUPPORT_GUARDED_BY(mutex) = false;
};

namespace {

// The child's process descriptor turns readable once it has exited; it is then reaped under the
// lock that `kill` takes, so the pid cannot be reused while kill signals it. No thread waits.
boost::asio::awaitable<void> reap_on_exit(boost::asio::posix::stream_descriptor exited, pid_t pid,
                                          std::shared_ptr<ChildProcess::Reaping> reaping,
                                          support::async::WatchSender<std::optional<int>> status) {
  // as_tuple delivers a failed wait as a value instead of an exception, so the code below still
  // runs and a status is still sent.
  auto [waited] = co_await exited.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
  int code = -1;
  {
    support::MutexLock lock(reaping->mutex);
    if (!waited) {
      // Retried when a signal interrupts the call. The value is the raw wait status, not the exit
      // code: on Linux a child that exits with 3 yields 768.
      while (::waitpid(pid, &code, 0) < 0 && errno == EINTR) {
      }
    }
    // Set before the lock is released, so kill either signals before the reaping or sees the flag
    // and leaves the pid alone.
    reaping->reaped = true;
  }
  status.send(code);
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<Reaping> reaping,
                           support::async::WatchReceiver<std::optional<int>> exit_status)
    : pid_(pid), reaping_(std::move(reaping)), exit_status_(std::move(exit_status)) {}

// Dropping the handle ends a child that still runs. The coroutine goes on to reap it, since it
// owns everything it needs.
ChildProcess::~ChildProcess() {
  kill();
}

void ChildProcess::kill() {
  // The reaper reaps under this lock, so the pid cannot be reused while we signal it.
  support::MutexLock lock(reaping_->mutex);
  // After reaping, the pid may belong to another process. Before that, the negative pid reaches
  // the whole process group set up by spawn_child, and the second call the child itself.
  if (reaping_->reaped) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

bool ChildProcess::exited() const {
  return exit_status_.get().has_value();
}

boost::asio::awaitable<int> ChildProcess::wait() {
  auto status = co_await exit_status_.wait_for([](const std::optional<int>& s) { return s; });
  // Gives -1 when the watch ends without a status, and also when the reaper sent -1 because it
  // could not wait.
  co_return status&&* status ? **status : -1;
}

// Overrides are applied before removals, so a name in both lists ends up absent. The result is
// sorted by name, with one entry for each.
std::vector<std::string> inherited_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides,
    const std::vector<std::string>& removed) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c". Entries with no '=' or
    // an empty name are left out.
    if (eq == std::string_view::npos || eq == 0) continue;
    variables.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (const auto& [key, value] : overrides) variables[key] = value;
  for (const auto& key : removed) variables.erase(key);
  std::vector<std::string> out;
  out.reserve(variables.size());
  for (const auto& [key, value] : variables) out.push_back(key + "=" + value);
  return out;
}

support::Expected<SpawnedChild, Error> spawn_child(const SpawnOptions& options) {
  if (!options.reaper) return support::unexpected(std::string("no executor to reap the child on"));
  ignore_sigpipe_once();
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  // All three are checked before any is used, since the dup2 actions below dereference each of
  // them.
  for (auto* pipe : {&in, &out, &err}) {
    if (!*pipe) return support::unexpected(error_text(pipe->error()));
  }

  SpawnSetup setup;
  // dup2 clears close-on-exec on the targets only; closefrom covers anything inherited that
  // was not opened with it.
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  // File actions run in the order they were added. Closing from 3 upwards must follow the dup2
  // calls, or the pipe ends would be gone before they were duplicated.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory.c_str());
  }
  // An ignored signal stays ignored across exec, so the child would otherwise inherit this
  // process's SIGPIPE setting.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // An empty mask keeps the child from starting with signals that the calling thread has blocked.
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&setup.attr, &no_mask);
  // Group 0 makes the child the leader of a new group whose id equals its pid, which is what lets
  // kill address -pid.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // These arrays only borrow the strings in options, which must stay unchanged until the spawn
  // returns. Both lists end with a null pointer, as exec requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attr,
                                argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return support::unexpected(error_text(rc));

  auto reaping = std::make_shared<ChildProcess::Reaping>();
  support::async::WatchSender<std::optional<int>> exit_status(std::nullopt);
  // Subscribed before the sender is moved into the coroutine below.
  auto receiver = exit_status.subscribe();
  // The system call itself: glibc 2.36 declares its wrapper without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  boost::system::error_code code;
  boost::asio::posix::stream_descriptor exited(options.reaper);
  if (pidfd >= 0) exited.assign(pidfd, code);
  if (pidfd < 0 || code) {
    // errno is read first, before the cleanup calls can overwrite it.
    const std::string text = pidfd < 0 ? error_text(errno) : code.message();
    if (pidfd >= 0 && !exited.is_open()) ::close(pidfd);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // No coroutine has been started on this path, so the killed child is reaped here; otherwise it
    // would stay a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return support::unexpected(text);
  }
  boost::asio::co_spawn(options.reaper,
                        reap_on_exit(std::move(exited), pid, reaping, std::move(exit_status)),
                        boost::asio::detached);

  SpawnedChild child;
  child.process = std::make_unique<ChildProcess>(pid, reaping, std::move(receiver));
  // Only this side's ends are handed out. A write end of stdout or stderr kept open here would
  // stop the reader from ever seeing end of file.
  child.stdin_write = std::move(in->write);
  child.stdout_read = std::move(out->read);
  child.stderr_read = std::move(err->read);
  return child;
}

}  // namespace orbivel_agent::harness
