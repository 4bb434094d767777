// The real `orbivel` program as its parent runs it: standard input, output and error on pipes,
// and every wait bounded, so a test never hangs on an agent that stopped answering.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivel_e2e {

class AgentProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts this build's `orbivel` (or `program`) with these arguments and exactly this
  // environment.
  AgentProcess(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
  AgentProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
  // A process still running is killed and reaped.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output, line feed taken off, if one comes within `limit`.
  std::optional<std::string> read_line(Clock::duration limit);
  // The exit status if the program ends within `limit` (128 + N for a death by signal N).
  std::optional<int> wait_exit(Clock::duration limit);

  bool write_input(std::string_view bytes);
  void close_input();
  void send_signal(int signal);

  // Everything read so far.
  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

 private:
  // Reads standard output and error and watches for the exit until `done` holds or the
  // deadline passes; whether `done` held.
  bool pump(Clock::time_point deadline, const std::function<bool()>& done);
  void reap();
  void drain_available();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
  std::size_t lines_taken_ = 0;  // bytes of out_ already handed out as lines
};

}  // namespace orbivel_e2e
