// The `orbivel` executable end to end, as a parent process sees it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/identity.hpp"
#include "testing/child_run.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent {
namespace {

using orbivel_agent::testing::TempDir;

// The status starts at -1, which is none of the exit statuses that these tests expect.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with exactly `environment` and standard input closed.
Outcome run_orbivel(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment) {
  testing::ChildRun child(ORBIVEL_EXECUTABLE, arguments, environment);
  EXPECT_TRUE(child.started());
  Outcome outcome;
  // The exit status is collected before the two texts are moved out of the child, which is not
  // used again afterwards.
  outcome.status = child.finish();
  outcome.out = std::move(child.out);
  outcome.err = std::move(child.err);
  return outcome;
}

// HOME names a directory that does not exist, so a path under the given base can only have come
// from XDG_DATA_HOME.
std::vector<std::string> with_data_home(const std::filesystem::path& base) {
  return {"XDG_DATA_HOME=" + base.string(), "HOME=/nonexistent"};
}

// The reply names the data directory although it does not exist yet, and asking for it must not
// create it. The whole line is compared, so the order of the fields and the final line feed are
// pinned too.
TEST(Program, PathsPrintsTheReplyAndCreatesNothing) {
  TempDir base;
  auto outcome = run_orbivel({"paths"}, with_data_home(base.path()));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  std::string data_dir = (base.path() / "orbivel" / "production").string();
  EXPECT_EQ(outcome.out, R"({"version":2,"event":"paths","configuration":"production",)"
                         R"("environment":"production","data_dir":")" +
                             data_dir + R"(","local_reuse":true})" + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(base.path()));
}

// The fingerprint appears in the reply when the identity file can be used, and is left out without
// an error when it cannot. The file is created here through the identity library, so the program
// has a real one to read.
TEST(Program, PathsReportsAUsableIdentityOnly) {
  TempDir base;
  auto data_dir = base.path() / "orbivel" / "production";
  std::filesystem::create_directories(data_dir);
  auto identity =
      identity::Identity::load_or_create(data_dir / "agent.identity.json", {"localhost"});
  ASSERT_TRUE(identity);
  ::chmod((data_dir / "agent.identity.json").c_str(), 0644);
  auto fingerprint = identity::existing_fingerprint(data_dir / "agent.identity.json");
  // Two layers are checked: that the read succeeded and that an identity was there. This is why
  // the value is reached with two stars below.
  ASSERT_TRUE(fingerprint && fingerprint->has_value());

  auto outcome = run_orbivel({"paths"}, with_data_home(base.path()));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(
      outcome.out.find(R"("local_reuse":true,"local_fingerprint":")" + **fingerprint + "\"}\n"),
      std::string::npos)
      << outcome.out;
  // The mode was widened to 0644 before the run and is still 0644 after it, so asking for the
  // paths does not tighten or rewrite the file.
  EXPECT_EQ(orbivel_agent::testing::mode_of(data_dir / "agent.identity.json"), 0644);

  // This is valid JSON but no usable identity. The command still exits with 0 and prints nothing
  // on standard error.
  orbivel_agent::testing::write_file(data_dir / "agent.identity.json", "{\"version\":2}");
  outcome = run_orbivel({"paths"}, with_data_home(base.path()));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out.find("local_fingerprint"), std::string::npos);
}

// A failure after parsing exits with 1, leaves standard output empty and writes exactly one JSON
// line to standard error.
TEST(Program, FailuresEndWithOneErrorRecord) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string message;
  };
  // The environment column is the child's whole environment, so the empty one has neither
  // XDG_DATA_HOME nor HOME. A relative XDG_DATA_HOME is reported even though HOME is absolute;
  // there is no fallback to HOME. The last two rows have arguments the parser accepts, an
  // upper-case UUID and a five-digit code, which are refused afterwards with one shared message.
  const Case cases[] = {
      {{"paths"},
       {"XDG_DATA_HOME=relative", "HOME=/home/u"},
       "The OS user data directory must be absolute"},
      {{"paths"}, {}, "Cannot locate the OS user data directory"},
      {{"paths"}, {"XDG_DATA_HOME=/tmp/\xFF"}, "path contains invalid UTF-8 characters"},
      {{"account", "approve", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "--code", "123456"},
       {"HOME=/nonexistent"},
       "Use the request UUID and six-digit code shown on the requesting device."},
      {{"account", "reject", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "--code", "12345"},
       {"HOME=/nonexistent"},
       "Use the request UUID and six-digit code shown on the requesting device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto outcome = run_orbivel(c.arguments, c.environment);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // The keys are in alphabetical order, and the message is the only part that varies between the
    // rows.
    EXPECT_EQ(outcome.err, R"({"code":"startup_or_shutdown_failed","event":"error","message":")" +
                               c.message + R"(","version":2})" + "\n");
  }
}

// A serve whose data directory cannot be located, and an account command whose child agent
// cannot start for the same reason.
TEST(Program, FailedModesEndWithOneErrorRecord) {
  // Each pair holds the arguments and then the environment. Both directories are relative, so
  // neither variable offers a usable location.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"serve"}, {"XDG_DATA_HOME=relative/data", "HOME=relative"}},
      {{"account", "link"}, {"XDG_DATA_HOME=relative/data", "HOME=relative"}},
  };
  for (const auto& [arguments, environment] : cases) {
    auto outcome = run_orbivel(arguments, environment);
    EXPECT_EQ(outcome.status, 1);
    // Searching backwards from position 0 can only match at the start, so the record must be the
    // first thing on standard error. The message after it is left open.
    EXPECT_EQ(outcome.err.rfind(R"({"code":"startup_or_shutdown_failed","event":"error")", 0), 0u)
        << outcome.err;
  }
}

// Usage errors are kept apart from run-time failures: they exit with 2 and print readable usage,
// never the JSON error record that goes with status 1.
TEST(Program, UsageAndHelp) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    bool on_stdout;
  };
  const Case cases[] = {
      {{}, 2, false},
      {{"account"}, 2, false},
      {{"--version"}, 2, false},
      {{"serve", "--managed", "--managed"}, 2, false},
      {{"account", "approve", "--code", "123456"}, 2, false},
      {{"--help"}, 0, true},
      {{"help", "serve"}, 0, true},
  };
  for (const Case& c : cases) {
    auto outcome = run_orbivel(c.arguments, {"HOME=/nonexistent"});
    EXPECT_EQ(outcome.status, c.status);
    // The text must be on one stream only, so the other one is checked to be empty.
    const std::string& shown = c.on_stdout ? outcome.out : outcome.err;
    const std::string& silent = c.on_stdout ? outcome.err : outcome.out;
    EXPECT_NE(shown.find("Usage: orbivel"), std::string::npos) << shown;
    EXPECT_EQ(silent, "");
    EXPECT_EQ(shown.find("\"event\":\"error\""), std::string::npos);
  }
}

}  // namespace
}  // namespace orbivel_agent
