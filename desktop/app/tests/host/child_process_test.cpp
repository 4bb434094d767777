/*
 * Runs real programs through ChildProcess::spawn and checks what the caller relies on: the
 * environment handed over, lookup of the program, the wording of exit statuses, and clean-up of a
 * whole process group.
 */
#include "host/child_process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "testing/process_fixture.hpp"

namespace orbivel_desktop::host {
namespace {

TEST(ChildProcessTest, GetsExactlyItsEnvironmentAndAProgramFromItsPath) {
  testing::TempDir dir;
  // The script calls env by its full path because the child's PATH holds only the temporary
  // folder.
  testing::write_script(dir.path() / "tool", "/usr/bin/env > \"$OUT\"\nexit 7\n");
  SpawnOptions options;
  options.program = "tool";
  options.environment = {
      {"PATH", dir.path().string()}, {"OUT", (dir.path() / "env").string()}, {"WEIRD", "a=b"}};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().chain();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit status: 7");
  auto env = testing::read_file(dir.path() / "env");
  EXPECT_NE(env.find("WEIRD=a=b\n"), std::string::npos) << env;
  // HOME was not in the list, so finding it would mean the parent's environment had leaked
  // through.
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;

  options.program = "absent";
  auto missing = ChildProcess::spawn(options);
  ASSERT_FALSE(missing);
  // A program that cannot be found is an error from spawn itself, not a child with a failing
  // status.
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(ChildProcessTest, GroupIsKilledWithItsLeaderAndNothingIsLeft) {
  testing::TempDir dir;
  const auto descriptors = testing::open_descriptor_count();
  auto pid_file = dir.path() / "pid";
  {
    SpawnOptions options;
    options.program = "/bin/sh";
    // exec turns the shell into the second sleep, so the group's leader is a sleep and the
    // background one is its sibling in the group.
    options.args = {"-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; exec sleep 60"};
    options.standard_output = Stream::pipe;
    options.new_process_group = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error().chain();
    auto out = child->take_stdout();
    char byte;
    // The background job inherited the pipe; reading to its end waits for the whole group.
    child->kill();
    while (::read(out.get(), &byte, 1) > 0) {
    }
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  }
  // Counted after the inner scope, when the child and the pipe end taken from it have been
  // destroyed.
  EXPECT_EQ(testing::open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace orbivel_desktop::host
