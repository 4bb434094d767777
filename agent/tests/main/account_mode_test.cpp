// `orbivel account ...` end to end: the real program starts a real child agent, asks its owner
// API over loopback TLS, and stops the child again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace orbivel_agent {
namespace {

using orbivel_agent::testing::TempDir;

class AccountModeTest : public ::testing::Test {
 protected:
  AccountModeTest() {
    // The child listens on loopback only, on a port the system picks.
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "agent.network.json")
        << R"({"version":1,"listen_address":"127.0.0.1:0"})";
  }

  std::filesystem::path data_dir() const { return dir_.path() / "orbivel" / "production"; }

  // Starts `orbivel account <arguments>` with standard input closed.
  void start(std::vector<std::string> arguments) {
    ASSERT_EQ(::pipe(out_), 0);
    ASSERT_EQ(::pipe(err_), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_[0]);
    posix_spawn_file_actions_addclose(&actions, err_[0]);
    std::vector<std::string> argv_text = {ORBIVEL_EXECUTABLE, "account"};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_text = {"XDG_DATA_HOME=" + dir_.path().string(),
                                         "HOME=/nonexistent"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, ORBIVEL_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_[1]);
    ::close(err_[1]);
  }

  // Reads standard output until it holds `text` (or ends).
  void read_until(const std::string& text) {
    while (out.find(text) == std::string::npos) {
      char buffer[4096];
      const ssize_t n = ::read(out_[0], buffer, sizeof buffer);
      if (n <= 0) return;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Reads both streams to their end and reaps the program: its exit status.
  int finish() {
    pollfd fds[2] = {{out_[0], POLLIN, 0}, {err_[0], POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_streams = 2;
    while (open_streams > 0 && ::poll(fds, 2, 60'000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  pid_t pid_ = 0;
  std::string out;
  std::string err;
};

TEST_F(AccountModeTest, RequestsOnAnUnlinkedComputerFailsAndStopsTheChild) {
  const auto started = std::chrono::steady_clock::now();
  start({"requests"});
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(
      err,
      R"({"code":"startup_or_shutdown_failed","event":"error","message":"Link this computer first, or finish its pending removal.","version":2})"
      "\n");
  // The child served (its record was published) and has shut down in order since.
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "agent.identity.json"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "agent.runtime.json"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(AccountModeTest, ASignalWhileLinkingEndsItAsASuccessWithNoMoreOutput) {
  start({"link"});
  read_until("\n");
  EXPECT_EQ(out, "Connecting to Orbivel account services\u2026\n");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(out, "Connecting to Orbivel account services\u2026\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "agent.runtime.json"));
}

}  // namespace
}  // namespace orbivel_agent
