// A program that a test runs as a parent process would: standard input closed, standard output
// and standard error piped back, exactly the environment given.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace orbivel_agent::testing {

class ChildRun {
 public:
  // Starts `program` with `arguments` (after argv[0], which is the program); started() tells
  // whether it did.
  ChildRun(const std::string& program, const std::vector<std::string>& arguments,
           std::vector<std::string> environment) {
    if (::pipe2(out_, O_CLOEXEC) != 0 || ::pipe2(err_, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_[1], STDERR_FILENO);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    close_fd(out_[1]);
    close_fd(err_[1]);
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ~ChildRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads standard output into `out` until it holds `text` (or ends).
  void read_until(const std::string& text) {
    while (out.find(text) == std::string::npos && out_[0] >= 0) {
      char buffer[4096];
      const ssize_t n = ::read(out_[0], buffer, sizeof buffer);
      if (n <= 0) return;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Reads both streams to their end (waiting at most `timeout_ms` for each read, -1: without a
  // bound) and reaps the program: its exit status, -1 when it did not exit normally.
  int finish(int timeout_ms = -1) {
    pollfd fds[2] = {{out_[0], POLLIN, 0}, {err_[0], POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_streams = (out_[0] >= 0) + (err_[0] >= 0);
    while (open_streams > 0 && ::poll(fds, 2, timeout_ms) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          close_fd(i == 0 ? out_[0] : err_[0]);
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out;
  std::string err;

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  pid_t pid_ = 0;
};

}  // namespace orbivel_agent::testing
