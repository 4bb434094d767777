/*
 * Lets the supervisor tests see what a supervisor reports and which processes exist. The hooks
 * built by SupervisorRuntime write into a SupervisorLog, whose mutex guards the statuses and the
 * registration count, because reports and test checks may come from different threads. Tests sleep
 * in wait_for until enough statuses have arrived and then read copies. The process helpers keep no
 * state; they read Linux's /proc or a pid file again on each call or poll.
 */
#include "supervisor_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace orbivel_desktop::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The command name and the state letter and parent of /proc/<pid>/stat.
struct ProcessStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
};

// Plain reads: a process that ends while it is read makes the read fail with ESRCH, which a
// stream would throw.
bool read_stat(pid_t pid, ProcessStat& out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only the first four fields are used, so it does no harm if the end of a longer line is cut
  // off.
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return false;
  const std::string text(buffer, static_cast<std::size_t>(n));
  // A command name may itself contain parentheses, so the name ends at the last one. "12 (a) b) S
  // 1" gives the name "a) b", state S and parent 1.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> out.state >> out.parent;
  return static_cast<bool>(rest);
}

}  // namespace

void SupervisorLog::status(const supervisor::AgentStatus& status) {
  {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  changed_.notify_all();
}

bool SupervisorLog::wait_for(std::size_t count, Clock::duration limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so statuses that came earlier count. The result is
  // false if the limit passes first.
  return changed_.wait_for(lock, limit, [&] { return statuses_.size() >= count; });
}

void SupervisorLog::registered(const supervisor::AgentConnection&) {
  std::lock_guard lock(mutex_);
  ++registrations_;
}

std::vector<supervisor::AgentStatus> SupervisorLog::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::vector<std::string> SupervisorLog::states() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& status : statuses_) out.push_back(status.state);
  return out;
}

std::size_t SupervisorLog::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

void SupervisorLog::clear() {
  std::lock_guard lock(mutex_);
  statuses_.clear();
  registrations_ = 0;
}

supervisor::SupervisorHooks SupervisorRuntime::hooks() {
  supervisor::SupervisorHooks hooks;
  hooks.executor = pool_.get_executor();
  hooks.blocking = blocking_.get_executor();
  // The lambdas hold their own copy of `log_` and do not refer to the runtime object.
  hooks.emit = [log = log_](const supervisor::AgentStatus& status) { log->status(status); };
  hooks.register_local = [log = log_](const supervisor::AgentConnection& connection) {
    log->registered(connection);
  };
  return hooks;
}

void open_gate(const fs::path& fifo) {
  // Opening a FIFO for writing blocks until a reader has it open. No byte is sent; the close gives
  // the reader its end of file.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string file = entry.path().filename().string();
    // /proc also has entries such as "self", on which stol would throw.
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(file));
    ProcessStat stat;
    // Only direct children count, so agents of other programs on the machine are left out, as are
    // zombies that have ended but are not yet reaped.
    if (read_stat(pid, stat) && stat.parent == ::getpid() && stat.name == name &&
        stat.state != 'Z') {
      out.push_back(pid);
    }
  }
  return out;
}

bool ends_within(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    ProcessStat stat;
    if (!read_stat(pid, stat) || stat.state == 'Z' || stat.state == 'X') return true;
    // Tested after the read, so even a zero limit looks at the process once.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

pid_t pid_from(const fs::path& file, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Opened anew each round, because the file may not exist yet and a failed stream stays failed.
    // The result is 0 when the limit passes.
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    if (Clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace orbivel_desktop::testing
