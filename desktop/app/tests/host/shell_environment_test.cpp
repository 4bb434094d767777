#include "host/shell_environment.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>

#include "testing/process_fixture.hpp"

namespace orbivel_desktop::host::shell_environment {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string* find(const Environment& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name) return &value;
  }
  return nullptr;
}

TEST(CleanAppImageTest, RemovesOnlyWhatTheAppImageAdded) {
  const std::string d = "/tmp/.mount_Orb";
  Environment env = {{"ARGV0", "orbivel"},
                     {"PATH", d + "/usr/bin:/usr/bin:" + d + "2/bin:" + d + "//usr/./sbin"},
                     {"APPDIR", d + "/"},
                     {"LD_LIBRARY_PATH", d + "/usr/lib"},
                     {"HOME", d + "/home"},
                     {"XDG_DATA_DIRS", ":" + d},
                     {"APPIMAGE", "/home/u/Orbivel.AppImage"}};
  Environment expected = {
      {"PATH", "/usr/bin:" + d + "2/bin"}, {"HOME", d + "/home"}, {"XDG_DATA_DIRS", ""}};
  EXPECT_EQ(clean_appimage_environment(env), expected);

  Environment relative = env;
  relative[2].second = "squashfs-root";
  EXPECT_EQ(clean_appimage_environment(relative), relative);
  Environment none = {{"PATH", "/usr/bin"}, {"APPIMAGE", "x"}};
  EXPECT_EQ(clean_appimage_environment(none), none);
}

TEST(ParseTest, NulSeparatedRecords) {
  using namespace std::string_literals;
  auto parsed = parse("A=1\0B=x=y\0C=\0A=2\0"s);
  ASSERT_TRUE(parsed) << parsed.error().chain();
  Environment expected = {{"A", "1"}, {"B", "x=y"}, {"C", ""}, {"A", "2"}};
  EXPECT_EQ(*parsed, expected);
  for (auto bad : {""s, "A=1"s, "A=1\0NOEQUALS\0"s, "A=1\0=v\0"s}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

class CaptureTest : public ::testing::Test {
 protected:
  support::Result<Environment> capture(std::string_view shell_body, ImportSettings settings = {}) {
    auto shell = testing::write_script(dir_.path() / "shell", shell_body);
    Environment env = {{"SHELL", shell.string()}, {"PATH", "/usr/bin:/bin"}, {"MARK", "inherited"}};
    const auto descriptors = testing::open_descriptor_count();
    const auto threads = testing::thread_count();
    const auto start = Clock::now();
    auto result = capture_login_environment(env, settings);
    took_ = Clock::now() - start;
    EXPECT_EQ(testing::open_descriptor_count(), descriptors);
    EXPECT_EQ(testing::thread_count(), threads);
    return result;
  }

  testing::TempDir dir_;
  Clock::duration took_{};
};

TEST_F(CaptureTest, GreetingShellStillYieldsItsEnvironment) {
  // As a login shell would: chatter, a marker-like text without its NULs, then the command.
  auto env = capture(
      "echo 'Welcome!'\nprintf 'ORBIVEL_SHELL_ENV_V1\\n'\n[ \"$1\" = -ilc ] || exit 9\n"
      "export FROM_RC='a=b'\nexec /bin/sh -c \"$2\"\n");
  ASSERT_TRUE(env) << env.error().chain();
  EXPECT_EQ(*find(*env, "FROM_RC"), "a=b");
  EXPECT_EQ(*find(*env, "MARK"), "inherited");
  EXPECT_EQ(find(*env, "HOME"), nullptr);
}

TEST_F(CaptureTest, FailuresFallBack) {
  ImportSettings quick;
  quick.limit = 1s;
  struct Case {
    std::string body;
    ImportSettings settings;
  };
  const Case cases[] = {
      {"/bin/sh -c \"$2\"\nexit 1\n", {}},
      {"sleep 6\nexec /bin/sh -c \"$2\"\n", quick},
      {"echo no marker\n", {}},
      {"printf '\\000ORBIVEL_SHELL_ENV_V1\\000A=1'\n", {}},
      {"printf '\\000ORBIVEL_SHELL_ENV_V1\\000A=1\\000BROKEN\\000'\n", {}},
      {"kill -9 $$\n", {}},
  };
  for (const auto& c : cases) {
    auto env = capture(c.body, c.settings);
    EXPECT_FALSE(env) << c.body;
    EXPECT_LT(took_, c.settings.limit + 4s) << c.body;
  }
}

TEST_F(CaptureTest, OutputIsBoundedToOneMebibyte) {
  // The marker, one variable and padding to exactly 1 MiB in all; one byte more fails.
  auto body = [](std::size_t total) {
    const std::size_t fixed = 22 + 2 + 1;  // marker, "P=", final NUL
    return "printf '\\000ORBIVEL_SHELL_ENV_V1\\000P='\nhead -c " + std::to_string(total - fixed) +
           " /dev/zero | tr '\\0' x\nprintf '\\000'\n";
  };
  auto exact = capture(body(1024 * 1024));
  ASSERT_TRUE(exact) << exact.error().chain();
  EXPECT_EQ(find(*exact, "P")->size(), 1024u * 1024 - 25);
  EXPECT_FALSE(capture(body(1024 * 1024 + 1)));
}

TEST_F(CaptureTest, EscapedGrandchildHoldingTheOutputCostsNoWait) {
  // A limit no capture of this shell comes near: waiting for the end of output would reach it,
  // and fail.
  ImportSettings patient;
  patient.limit = 30s;
  auto pid_file = dir_.path() / "escaped";
  // The shell waits until the grandchild has left its group: until then, the group's end at
  // the shell's exit would take the grandchild along.
  auto env = capture("setsid sh -c 'echo $$ > \"" + pid_file.string() +
                         "\"; exec sleep 60' &\nwhile [ ! -s '" + pid_file.string() +
                         "' ]; do sleep 0.01; done\nexport ESCAPED=1\nexec /bin/sh -c \"$2\"\n",
                     patient);
  ASSERT_TRUE(env) << env.error().chain();
  EXPECT_EQ(*find(*env, "ESCAPED"), "1");
  ::kill(std::stoi(testing::read_file(pid_file)), SIGKILL);
}

TEST_F(CaptureTest, BackgroundJobsOfTheShellAreKilledWithIt) {
  auto env = capture("sleep 60 &\nexec /bin/sh -c \"$2\"\n");
  EXPECT_TRUE(env) << env.error().chain();
  EXPECT_LT(took_, 4s);
}

TEST(CaptureWithoutShellTest, RunsBinSh) {
  auto env = capture_login_environment({{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}});
  ASSERT_TRUE(env) << env.error().chain();
  EXPECT_EQ(*find(*env, "ONLY"), "this");
}

TEST(ApplyTest, SetsPairsAndCanKeepPathLists) {
  ::setenv("ORBIVEL_TEST_PATH_KEEP", "1", 1);
  const std::string path = std::getenv("PATH");
  apply_to_process({{"ORBIVEL_TEST_APPLIED", "x=y"}, {"PATH", "/nowhere"}}, true);
  EXPECT_STREQ(std::getenv("ORBIVEL_TEST_APPLIED"), "x=y");
  EXPECT_EQ(std::getenv("PATH"), path);
  EXPECT_STREQ(std::getenv("ORBIVEL_TEST_PATH_KEEP"), "1");
  ::unsetenv("ORBIVEL_TEST_APPLIED");
}

}  // namespace
}  // namespace orbivel_desktop::host::shell_environment
