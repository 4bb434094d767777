/*
 * Runs a program as a child process with its three standard streams on pipes, so that a test can
 * feed it, read its lines and collect its exit status under a time limit. There is no reader
 * thread: output is gathered only while a call is inside pump(), which waits on both output pipes
 * and on the process together. read_line() and wait_exit() are pump() with different conditions.
 * Once the exit status is stored, the process has been reaped and its pid is not used again.
 */
#include "agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace orbivel_e2e {
namespace {

// Every end of every pipe is close-on-exec: an agent started second must not inherit the first
// one's standard input, or closing it would never reach the first as end of input.
bool make_pipe(int ends[2]) {
  return ::pipe2(ends, O_CLOEXEC) == 0;
}

// The -1 makes a second close harmless and lets poll() skip the entry.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment)
    : AgentProcess(ORBIVEL_EXECUTABLE, arguments, environment) {}

AgentProcess::AgentProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  // Writing to an agent that already ended must be a failed write, not the end of the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 are not close-on-exec, so the child keeps these three and loses the
  // original pipe ends.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The pointer arrays refer into these strings, so both vectors must be complete before the
  // pointers are taken.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_text = environment;
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's ends are closed here too: while the parent held a write end, its reads would never
  // see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (spawned != 0) {
    close_fd(in_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    return;
  }
  pid_ = pid;
  // A pidfd becomes readable when the process ends, so one poll() covers output and exit.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
}

// `lines_taken_` is the offset in `out_` after the last line returned: with "ab\ncd\n" the first
// call gives "ab" and moves it to 3. An unfinished line is not returned and stays for a later
// call.
std::optional<std::string> AgentProcess::read_line(Clock::duration limit) {
  auto line_end = [&] { return out_.find('\n', lines_taken_); };
  if (!pump(Clock::now() + limit, [&] { return line_end() != std::string::npos; })) {
    return std::nullopt;
  }
  const std::size_t end = line_end();
  std::string line = out_.substr(lines_taken_, end - lines_taken_);
  lines_taken_ = end + 1;
  return line;
}

std::optional<int> AgentProcess::wait_exit(Clock::duration limit) {
  pump(Clock::now() + limit, [&] { return status_.has_value(); });
  return status_;
}

// A pipe may accept only part of the bytes, so the loop goes on with the rest.
bool AgentProcess::write_input(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void AgentProcess::close_input() {
  close_fd(in_);
}

void AgentProcess::send_signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool AgentProcess::pump(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (status_) {
      drain_available();
      return done();
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, or the last fraction of a millisecond would become a zero timeout and a busy
    // loop.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[3] = {
        {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {status_ ? -1 : pidfd_, POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(wait, 60'000)));
    if (ready < 0 && errno != EINTR) return false;
    // After a timeout or an interruption the loop checks the condition and the deadline again.
    if (ready <= 0) continue;
    int* streams[2] = {&out_fd_, &err_fd_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A stream at its end must leave the poll set, or its hangup would wake every later poll()
        // at once.
        close_fd(*streams[i]);
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) reap();
  }
  return true;
}

void AgentProcess::reap() {
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return;
  // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Output the program wrote before it ended is still in the pipes; anything a process it left
// behind may write later is not waited for.
void AgentProcess::drain_available() {
  int* streams[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    while (*streams[i] >= 0) {
      pollfd fd = {*streams[i], POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(*streams[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(*streams[i]);
      }
    }
  }
}

}  // namespace orbivel_e2e
