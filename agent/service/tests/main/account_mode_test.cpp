// `orbivel account ...` end to end: the real program starts a real child agent, asks its owner
// API over loopback TLS, and stops the child again.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_run.hpp"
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
    arguments.insert(arguments.begin(), "account");
    child_.emplace(
        ORBIVEL_EXECUTABLE, arguments,
        std::vector<std::string>{"XDG_DATA_HOME=" + dir_.path().string(), "HOME=/nonexistent"});
    ASSERT_TRUE(child_->started());
  }

  // Reads standard output until it holds `text` (or ends).
  void read_until(const std::string& text) {
    child_->read_until(text);
    out = child_->out;
  }

  // Reads both streams to their end and reaps the program: its exit status.
  int finish() {
    const int status = child_->finish(60'000);
    out = child_->out;
    err = child_->err;
    return status;
  }

  TempDir dir_;
  std::optional<testing::ChildRun> child_;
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
  ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(out, "Connecting to Orbivel account services\u2026\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "agent.runtime.json"));
}

}  // namespace
}  // namespace orbivel_agent
