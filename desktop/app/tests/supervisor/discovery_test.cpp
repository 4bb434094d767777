/*
 * Checks the three steps that lead to an agent: finding the bundled program, asking it for its
 * storage paths, and reading the runtime record a running agent leaves beside its database. The
 * query tests run shell scripts as the agent and look at the answer, the time taken and leaked
 * descriptors or threads. The lookup tests build up folders of candidate files, and the record
 * tests publish one JSON file after another and ask for the address again. The steps are tested
 * apart, each with its own fixture and temporary folder.
 */
#include "supervisor/discovery.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "agent_script.hpp"
#include "support/async/testing/run.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"
#include "test_certificates.hpp"

namespace orbivel_desktop::supervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AgentScripts;

// Each query runs in a fresh io_context and has to leave the process with as many descriptors and
// threads as before.
class PathsQueryTest : public ::testing::Test {
 protected:
  support::Result<PathsRecord> query(std::string_view body, Clock::duration limit = 20s) {
    auto script = scripts_.script("orbivel", body);
    return query_file(script, limit);
  }
  support::Result<PathsRecord> query_file(const fs::path& executable, Clock::duration limit = 20s) {
    // Counted before the context exists and again after the inner block has destroyed it, so a
    // pipe end or thread the query leaves behind shows as a difference.
    const auto descriptors = testing::open_descriptor_count();
    const auto threads = testing::thread_count();
    PathsQuerySettings settings;
    settings.limit = limit;
    settings.environment = scripts_.environment();
    const auto start = Clock::now();
    // A placeholder failure: if the run never delivered a result, the test would report "not run".
    support::Result<PathsRecord> result = support::fail("test.failure", "not run");
    {
      asio::io_context io;
      result = support::async::testing::run(io, query_paths(executable, settings));
    }
    // Includes the teardown of the context, so work that blocks there counts as time taken too.
    took_ = Clock::now() - start;
    EXPECT_EQ(testing::open_descriptor_count(), descriptors);
    EXPECT_EQ(testing::thread_count(), threads);
    return result;
  }
  // An unexpected success turns into "<record>", which matches none of the messages and shows up
  // in the failure output.
  std::string error(std::string_view body) {
    auto r = query(body);
    return r ? std::string("<record>") : r.error().message;
  }
  // Gives a shell command and not the line itself. Passing the line through a file avoids quoting
  // JSON for the shell, and the counter keeps the files apart, as the case table creates several
  // before the first script runs.
  std::string print(const std::string& line) {
    const std::string name = "line" + std::to_string(++lines_);
    return "cat '" + scripts_.file(name, line).string() + "'\n";
  }

  AgentScripts scripts_;
  Clock::duration took_{};
  int lines_ = 0;
};

TEST_F(PathsQueryTest, ReadsTheRecordAndChecksItInOrder) {
  auto ok = query(print(testing::paths_line()));
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->data_dir, "/data/orbivel/production");
  EXPECT_TRUE(ok->local_reuse);

  // The longest line allowed: 16383 bytes of text and the line feed make 16384, or 16 KiB. Text of
  // 150 bytes would get 16233 spaces, which JSON ignores.
  auto longest = testing::paths_line();
  longest.pop_back();
  longest += std::string(16383 - longest.size(), ' ') + "\n";
  EXPECT_TRUE(query(print(longest)));

  struct Case {
    std::string body;
    std::string message;
  };
  // The output is judged before the exit status: a script killed without output reports closed
  // output, while a good record followed by a failing exit is still refused. The overlong case
  // adds one space to the longest line, giving 16385 bytes. A relative data folder and version 1
  // both count as unsupported.
  const Case cases[] = {
      {print(testing::paths_line()) + "exit 1\n",
       "The Agent could not resolve its storage directory"},
      {"kill -9 $$\n", "Agent output closed before readiness"},
      {print(testing::paths_line()) + "kill -9 $$\n",
       "The Agent could not resolve its storage directory"},
      {"exit 0\n", "Agent output closed before readiness"},
      {print(longest.substr(0, longest.size() - 1) + " \n"),
       "Agent protocol record exceeded 16 KiB"},
      {"printf '{}'\n", "Agent protocol record was not newline terminated"},
      {"echo 'paths: ok'\n", "Agent storage record was invalid"},
      {print(testing::paths_line("data")), "Agent storage record was unsupported"},
      {print("{\"version\":1,\"event\":\"paths\",\"configuration\":\"production\","
             "\"environment\":\"production\",\"data_dir\":\"/d\"}\n"),
       "Agent storage record was unsupported"},
      {print(testing::paths_line("/d", "development")),
       "The bundled Agent and Desktop build configurations do not match"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.body), c.message) << c.body;
}

// With set -e a write into a closed pipe would end the script with a failure, so success shows
// that the output was read on past the record.
TEST_F(PathsQueryTest, ChattyChildIsDrainedWhileItRuns) {
  // Without draining, the child fills the pipe after its line and never exits.
  auto r = query(print(testing::paths_line()) + "set -e\nhead -c 5000000 /dev/zero\nexit 0\n");
  EXPECT_TRUE(r) << r.error().chain();
}

// The exec keeps the shell's process id, so the number in the file is that of the sleep the query
// has to kill.
TEST_F(PathsQueryTest, ChildThatNeverExitsIsKilledAtTheLimit) {
  auto pid_file = scripts_.path() / "pid";
  auto r =
      query(print(testing::paths_line()) + "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n",
            500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed out querying Agent storage");
  // Far above the 500 ms limit and far below the 60 s sleep, so it tells a kill from a natural end
  // even on a slow machine.
  EXPECT_LT(took_, 10s);
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  // A killed child that nobody has waited for would still answer signal 0, so this also shows that
  // the query reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "the query's child still runs";
}

// The background shell inherits the output pipe and holds it open for 60 s, so waiting for the end
// of the output would take that long. The loop lets the script go on only once the process id is
// written, because the test needs it afterwards.
TEST_F(PathsQueryTest, GrandchildHoldingTheOutputDoesNotHoldTheQuery) {
  auto pid_file = scripts_.path() / "grandchild";
  auto r = query("sh -c 'echo $$ > \"" + pid_file.string() + "\"; exec sleep 60' &\n" +
                 "while [ ! -s '" + pid_file.string() + "' ]; do sleep 0.01; done\n" +
                 print(testing::paths_line()) + "exit 0\n");
  EXPECT_TRUE(r) << r.error().chain();
  // The query ends with its own child and leaves the grandchild running, so the test has to kill
  // it.
  EXPECT_LT(took_, 10s);
  ::kill(std::stoi(testing::read_file(pid_file)), SIGKILL);
}

TEST_F(PathsQueryTest, SpawnFailureNamesTheSystemError) {
  auto r = query_file(scripts_.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not query Agent storage: No such file or directory");
}

class BundledBinaryTest : public ::testing::Test {
 protected:
  // The override variable belongs to the whole process. One inherited from the caller would bypass
  // the search, and one left behind would reach later tests.
  void SetUp() override { ::unsetenv("ORBIVEL_ORBIVEL_BIN"); }
  void TearDown() override { ::unsetenv("ORBIVEL_ORBIVEL_BIN"); }
  // Writes a plain file without execute permission; the lookup accepts it, so it tests for a file
  // and not for one that can run.
  fs::path make(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }
  testing::TempDir dir_;
  // Built from dir_, which must stay declared above.
  fs::path resources_ = dir_.path() / "resources";
  fs::path executable_ = dir_.path() / "bin";
};

// Adds candidates from the least to the most preferred without removing any, so each new file has
// to win over all those before it.
TEST_F(BundledBinaryTest, CandidatesInOrder) {
  fs::create_directories(resources_);
  fs::create_directories(executable_);
  ApplicationDirectories dirs{resources_, executable_};
  // The name carries the target it was built for, so this test holds only for builds for x86_64
  // Linux with glibc.
  const std::string qualified = "orbivel-x86_64-unknown-linux-gnu";

  auto none = bundled_binary(dirs, "orbivel");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "The bundled orbivel executable could not be found");

  make(executable_ / "orbivel");
  EXPECT_EQ(*bundled_binary(dirs, "orbivel"), executable_ / "orbivel");
  make(executable_ / qualified);
  EXPECT_EQ(*bundled_binary(dirs, "orbivel"), executable_ / qualified);
  make(resources_ / "orbivel");
  EXPECT_EQ(*bundled_binary(dirs, "orbivel"), resources_ / "orbivel");
  fs::create_directories(resources_ / qualified);  // a directory never qualifies
  EXPECT_EQ(*bundled_binary(dirs, "orbivel"), resources_ / "orbivel");
  fs::create_directories(resources_ / "binaries");
  // A link to a regular file does qualify, unlike the directory above.
  fs::create_symlink(resources_ / "orbivel", resources_ / "binaries" / qualified);
  EXPECT_EQ(*bundled_binary(dirs, "orbivel"), resources_ / "binaries" / qualified);

  ApplicationDirectories no_exe{resources_ / "empty", std::nullopt};
  EXPECT_FALSE(bundled_binary(no_exe, "orbivel"));
  // A failed resource folder is reported as it is, although the executable's folder still holds a
  // file that would match.
  ApplicationDirectories broken{support::fail("test.failure", "no resource directory"),
                                executable_};
  EXPECT_EQ(bundled_binary(broken, "orbivel").error().message, "no resource directory");
}

TEST_F(BundledBinaryTest, OverrideIsTakenUnchecked) {
  // The name is put in capitals, dashes become underscores, and ORBIVEL_ and _BIN go around it:
  // my-tool gives ORBIVEL_MY_TOOL_BIN, and orbivel gives the doubled name.
  EXPECT_EQ(override_variable("orbivel"), "ORBIVEL_ORBIVEL_BIN");
  EXPECT_EQ(override_variable("my-tool"), "ORBIVEL_MY_TOOL_BIN");
  ::setenv("ORBIVEL_ORBIVEL_BIN", "/nowhere/orbivel", 1);
  // Neither folder is usable and the path doesn't exist, so an answer can only come from the
  // variable, taken before any lookup.
  ApplicationDirectories broken{support::fail("test.failure", "no resource directory"),
                                std::nullopt};
  EXPECT_EQ(*bundled_binary(broken, "orbivel"), fs::path("/nowhere/orbivel"));
  ::setenv("ORBIVEL_ORBIVEL_BIN", "", 1);
  EXPECT_EQ(*bundled_binary(broken, "orbivel"), fs::path());
  EXPECT_TRUE(current_executable_directory());
}

class RuntimeRecordTest : public ::testing::Test {
 protected:
  // A record that matches this fixture: its folder and database are the temporary ones, since the
  // lookup compares both with the database it was asked about.
  support::json::Value record() {
    support::json::Value v;
    v["version"] = 2;
    v["event"] = "ready";
    v["configuration"] = "production";
    v["environment"] = "production";
    v["data_dir"] = data_dir_.string();
    v["database_path"] = database_.string();
    v["addr"] = "127.0.0.1:43100";
    v["local_addr"] = "127.0.0.1:43100";
    v["cert_pem"] = std::string(testing::kAgentCertificate);
    v["fingerprint"] = std::string(testing::kAgentFingerprint);
    v["token"] = "t";
    return v;
  }
  // Truncates, because a shorter record may follow a longer one. The stream closes at the end of
  // the statement, so the next lookup reads the full text.
  void publish(const std::string& text) {
    std::ofstream(data_dir_ / "agent.runtime.json", std::ios::trunc) << text;
  }
  // The fallback can't be mistaken for a published address, so the result tells which of the two
  // was used.
  support::Result<std::string> address(std::string_view fingerprint = testing::kAgentFingerprint) {
    return local_transport_address(database_, fingerprint, "fallback:1");
  }

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path();
  fs::path database_ = dir_.path() / "orbivel.sqlite3";
};

TEST_F(RuntimeRecordTest, ConfirmsThePinnedLoopbackAgent) {
  // Nothing is published yet, and a missing record is no error: the caller's fallback is returned.
  EXPECT_EQ(*address(), "fallback:1");
  publish(support::json::to_text(record()));
  EXPECT_EQ(*address(), "127.0.0.1:43100");

  auto v6 = record();
  v6["addr"] = "[::1]:43100";
  // Two spellings of the same loopback address; they are compared as addresses and not as text.
  v6["local_addr"] = "[0::1]:43100";
  publish(support::json::to_text(v6));
  EXPECT_EQ(*address(), "[::1]:43100");

  auto trailing = record();
  // Extra slashes at the end of the folder don't make it a different one.
  trailing["data_dir"] = data_dir_.string() + "//";
  publish(support::json::to_text(trailing));
  EXPECT_TRUE(address());
}

// Unlike a missing record, one that is present but wrong gives an error and never the fallback.
TEST_F(RuntimeRecordTest, AnythingElseIsUnavailable) {
  auto set = [this](const char* key, support::json::Value value) {
    auto v = record();
    v[key] = std::move(value);
    return support::json::to_text(v);
  };
  const std::string cases[] = {
      set("event", "attached"),
      set("data_dir", "/elsewhere"),
      set("database_path", (data_dir_ / "other.sqlite3").string()),
      set("local_addr", "10.0.0.2:43100"),
      set("local_addr", "[::ffff:127.0.0.1]:43100"),
      set("version", 3),
      "{not json",
      support::json::to_text(record()) + std::string(16384, ' '),
  };
  for (const auto& text : cases) {
    publish(text);
    auto r = address();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "The local Agent endpoint is unavailable.") << text;
  }
  publish(support::json::to_text(record()));
  // The record is valid again; only the fingerprint the caller expects differs.
  EXPECT_FALSE(address(testing::kOtherFingerprint));
  fs::remove(data_dir_ / "agent.runtime.json");
  // A directory under the record's name can't be read as a file, and that isn't treated as a
  // missing record.
  fs::create_directory(data_dir_ / "agent.runtime.json");
  EXPECT_FALSE(address());
  EXPECT_FALSE(local_transport_address("/", testing::kAgentFingerprint, "x"));
}

}  // namespace
}  // namespace orbivel_desktop::supervisor
