/*
 * Checks how an agent's two output streams become one verdict: ready, or an error with a code and
 * message. Most tests write a shell script and pass it to launch, which spawns it, starts the
 * readers, waits for readiness and collects result, exit status, diagnostics and time in an
 * Outcome. The scripts often write far more than a pipe holds, so their exit status tells whether
 * the readers kept draining after the verdict. The last test composes messages straight from
 * records, without a process.
 */
#include "supervisor/readers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_script.hpp"
#include "support/async/testing/run.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_desktop::supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AgentScripts;

constexpr auto kCallerLimit = 20s;  // generous: only the agent's own end is under test

// Result and exit both start as failures, so a run that stops early can't pass for a success.
struct Outcome {
  ReadyValue result = support::fail("test.failure", "not run");
  support::Result<host::ExitStatus> exit = support::fail("test.failure", "-");
  std::vector<std::string> diagnostics;
  Clock::duration took{};
};

// Starts the script as the supervisor starts an agent, waits for readiness under a caller's
// limit, then kills what still runs and waits until both readers have read their pipes to the end.
class ReadinessTest : public ::testing::Test {
 protected:
  // Runs one script in a context of its own. Descriptors and threads are counted outside that
  // block, so whatever the readers leave behind after the context is gone fails the test.
  Outcome launch(std::string_view body, bool kill_after = false) {
    auto script = scripts_.script("agent", body);
    const auto descriptors = testing::open_descriptor_count();
    const auto threads = testing::thread_count();
    Outcome out;
    {
      asio::io_context io;
      support::async::testing::run(io, run(script, kill_after, out));
    }
    EXPECT_EQ(testing::open_descriptor_count(), descriptors);
    EXPECT_EQ(testing::thread_count(), threads);
    return out;
  }

  // The script path is taken by value and lives in the coroutine; out is a reference and has to
  // outlive the run, which launch ensures by running the context to its end.
  asio::awaitable<void> run(std::filesystem::path script, bool kill_after, Outcome& out) {
    auto child = host::ChildProcess::spawn(scripts_.managed(script));
    if (!child) {
      out.result = support::unexpected(child.error());
      co_return;
    }
    // Held open on purpose: scripts ending in "read _ || :" stay alive until this end closes, so
    // their exit can't influence the verdict.
    auto input = child->take_stdin();
    // The callback writes into out.diagnostics for as long as the standard error reader runs,
    // which can be after readiness is decided.
    auto receivers = start_output_readers(
        co_await asio::this_coro::executor, child->take_stdout(), child->take_stderr(),
        [&out](std::string_view line) { out.diagnostics.emplace_back(line); });
    const auto start = Clock::now();
    auto result = co_await support::async::with_timeout(
        wait_for_readiness(receivers, *child, settings_), kCallerLimit);
    out.took = Clock::now() - start;
    // An empty result means that the caller's limit ran out first; it gets its own message to keep
    // it apart from the agent's errors.
    out.result =
        result ? std::move(*result) : ReadyValue(support::fail("test.failure", "caller's limit"));
    // Meant for scripts that leave a job behind, which would hold both pipes open for its whole
    // sleep.
    if (kill_after) child->kill();
    // Has to come before the wait: a script blocked in read would never exit while its input is
    // open.
    input.reset();
    out.exit = co_await child->async_wait();
  }

  AgentScripts scripts_;
  ReadinessSettings settings_;
};

std::string error_of(const Outcome& o) {
  return o.result ? std::string("<ready>") : o.result.error().message;
}

// The exit follows the record at once, so the wait may see both together; the line already written
// has to win over "exited before readiness".
TEST_F(ReadinessTest, AttachedThenImmediateExitSucceeds) {
  auto line = scripts_.file("line", testing::ready_line("attached"));
  auto o = launch("echo 'INFO probing' >&2\ncat '" + line.string() + "'\nexit 0\n");
  ASSERT_TRUE(o.result) << o.result.error().chain();
  EXPECT_EQ(o.result->event, "attached");
  ASSERT_TRUE(o.exit);
  EXPECT_TRUE(o.exit->success());
}

TEST_F(ReadinessTest, ReadyAgentKeepsRunningAndItsReadersDrain) {
  // After its line the agent writes on both streams far beyond a pipe's buffer; with `set -e`
  // a write into a closed pipe would end it with a failure.
  auto line = scripts_.file("line", testing::ready_line());
  // The "|| :" turns the end of input into success, so under set -e only a failed write can give a
  // bad exit status.
  auto o = launch("set -e\ncat '" + line.string() +
                  "'\nhead -c 3000000 /dev/zero\nhead -c 3000000 /dev/zero >&2\nread _ || :\n");
  ASSERT_TRUE(o.result) << o.result.error().chain();
  ASSERT_TRUE(o.exit);
  EXPECT_TRUE(o.exit->success()) << o.exit->text();
}

TEST_F(ReadinessTest, FirstLineDecides) {
  // Pads the record with spaces to 16384 bytes including the line feed, the most the reader
  // accepts.
  const auto longest = [] {
    auto line = testing::ready_line();
    line.pop_back();
    return line + std::string(16384 - line.size() - 1, ' ') + "\n";
  }();
  ASSERT_EQ(longest.size(), 16384u);
  auto exact = scripts_.file("exact", longest);
  auto crlf = testing::ready_line();
  // Puts a carriage return before the line feed; the parser takes it as white space at the end.
  crlf.insert(crlf.size() - 1, "\r");
  auto crlf_file = scripts_.file("crlf", crlf);

  auto o = launch("cat '" + exact.string() + "'\nread _ || :\n");
  EXPECT_TRUE(o.result) << error_of(o);
  o = launch("cat '" + crlf_file.string() + "'\nread _ || :\n");
  EXPECT_TRUE(o.result) << error_of(o);

  struct Case {
    std::string body;
    std::string message;
  };
  // The scripts stay alive in read, so each failure comes from the output and not from an exit.
  // The bytes 377 376 are not valid UTF-8. The overlong line is 16384 letters and a line feed, one
  // byte too many. With "exec >&-" the script closes its output while it runs on.
  const Case cases[] = {
      {"echo 'INFO starting'\nread _ || :\n", "Agent readiness protocol record was invalid"},
      {"printf '\\377\\376\\n'\nread _ || :\n", "Agent readiness protocol record was invalid"},
      {"head -c 16384 /dev/zero | tr '\\0' x\necho\nread _ || :\n",
       "Agent protocol record exceeded 16 KiB"},
      {"printf '{\"version\":2'\nexec >&-\nread _ || :\n",
       "Agent protocol record was not newline terminated"},
      {"exec >&-\nread _ || :\n", "Agent output closed before readiness"},
  };
  for (const auto& c : cases) {
    o = launch(c.body);
    EXPECT_EQ(error_of(o), c.message) << c.body;
    // The wait gave standard error its second, no more.
    EXPECT_LT(o.took, settings_.grace + 5s) << c.body;
    // A failed readiness doesn't itself end the agent: the script goes on to its normal end once
    // its input closes.
    ASSERT_TRUE(o.exit);
    EXPECT_TRUE(o.exit->success()) << c.body << o.exit->text();
  }
}

TEST_F(ReadinessTest, AnErrorRecordWithinTheGraceWins) {
  // The bad first line alone would give "readiness protocol record was invalid". The error record
  // follows 0.2 s later on the other stream, within the grace period, and replaces that message
  // with its code and text.
  auto o = launch(
      "echo 'INFO starting'\nsleep 0.2\necho '{\"code\":\"startup_or_shutdown_failed\","
      "\"event\":\"error\",\"message\":\"Could not bind Agent listener; check the configured "
      "address and port\",\"version\":2}' >&2\nexit 1\n");
  EXPECT_EQ(error_of(o),
            "startup_or_shutdown_failed: Could not bind Agent listener; check the configured "
            "address and port");
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().code, "startup_or_shutdown_failed");
  // The record has no diagnostic member, so there is no line to pass on.
  EXPECT_TRUE(o.diagnostics.empty());
}

TEST_F(ReadinessTest, ExitWithoutRecordsGivesTheStatus) {
  // A job of the agent keeps both pipes open, so only the exit itself can end the wait.
  settings_.grace = 200ms;
  // The job would keep the pipes open for 30 s, hence the kill afterwards. An exit code and a
  // signal are worded differently, and the shortened grace keeps the wait for a late error record
  // brief.
  auto o = launch("echo 'WARN nothing to do' >&2\nsleep 30 &\nexit 3\n", true);
  EXPECT_EQ(error_of(o), "The Agent exited before readiness (exit status: 3).");
  o = launch("sleep 30 &\nkill -9 $$\n", true);
  EXPECT_EQ(error_of(o), "The Agent exited before readiness (signal: 9 (SIGKILL)).");
}

TEST_F(ReadinessTest, UnreachableRunningAgentWritesItsDiagnostic) {
  // Log lines, a record of another version and one of another event come first and are skipped;
  // the stream goes on far past the record, and the agent must still end cleanly.
  auto o = launch(
      "set -e\necho 'INFO probing' >&2\n"
      "echo '{\"code\":\"x\",\"event\":\"error\",\"message\":\"m\",\"version\":1}' >&2\n"
      "echo '{\"code\":\"x\",\"event\":\"warn\",\"message\":\"m\",\"version\":2}' >&2\n"
      "echo '{\"code\":\"local_agent_unavailable\",\"diagnostic\":{\"attempts\":3,"
      "\"reason\":\"timeout\",\"stage\":\"tcp\"},\"event\":\"error\",\"message\":\"whatever\","
      "\"version\":2}' >&2\n"
      "head -c 3000000 /dev/zero >&2\nexit 1\n");
  // The record's own message, "whatever", is replaced by fixed advice for this code.
  EXPECT_EQ(error_of(o),
            "Can\u2019t reach the running local Agent. Try connecting again. If it still fails, "
            "restart the Agent from the app or terminal that started it.");
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().code, "local_agent_unavailable");
  // The line has a fixed order of stage, reason and attempts, whatever the order in the record.
  EXPECT_EQ(o.diagnostics, std::vector<std::string>{
                               "local_agent_unavailable stage=tcp reason=timeout attempts=3"});
  ASSERT_TRUE(o.exit);
  EXPECT_EQ(o.exit->text(), "exit status: 1");
}

TEST_F(ReadinessTest, AnOverlongErrorLineEndsTheScanButNotTheDrain) {
  // The 20000 letters have no line feed, so the valid record after them is only the tail of the
  // same overlong line and isn't found. Exit status 4 shows that the remaining 3000000 bytes were
  // still read, as a broken pipe would have ended the script earlier with another status.
  auto o = launch(
      "set -e\nhead -c 20000 /dev/zero | tr '\\0' x >&2\n"
      "echo '{\"code\":\"c\",\"event\":\"error\",\"message\":\"m\",\"version\":2}' >&2\n"
      "head -c 3000000 /dev/zero >&2\nexit 4\n");
  EXPECT_EQ(error_of(o), "Agent output closed before readiness");
  ASSERT_TRUE(o.exit);
  EXPECT_EQ(o.exit->text(), "exit status: 4");
}

TEST_F(ReadinessTest, SilentAgentRunsIntoTheCallersLimit) {
  auto script = scripts_.script("agent", "read _ || :\n");
  asio::io_context io;
  // The coroutine reaches scripts and context through this lambda's captures, so the lambda is a
  // named variable that lives until the run is over.
  auto body = [&]() -> asio::awaitable<bool> {
    auto child = host::ChildProcess::spawn(scripts_.managed(script));
    auto receivers = start_output_readers(co_await asio::this_coro::executor, child->take_stdout(),
                                          child->take_stderr());
    auto r = co_await support::async::with_timeout(wait_for_readiness(receivers, *child), 300ms);
    // No value means that the limit came first; a readiness error would still be a value here.
    co_return r.has_value();
  };
  auto result = support::async::testing::run(io, body());
  EXPECT_FALSE(result);
}

TEST(ErrorMessageTest, ComposedFromTheRecord) {
  // A null diagnostic leaves the member unset, which is not the same as one holding unusable JSON.
  auto record = [](std::string code, std::string message, const char* diagnostic) {
    ErrorRecord r;
    r.version = 2;
    r.event = "error";
    r.code = std::move(code);
    r.message = std::move(message);
    if (diagnostic) r.diagnostic = *support::json::parse(diagnostic);
    return r;
  };
  const std::string unreachable =
      "Can\u2019t reach the running local Agent. Try connecting again. If it still fails, "
      "restart the Agent from the app or terminal that started it.";
  struct Case {
    ErrorRecord record;
    std::string message;
    std::optional<std::string> line;
  };
  // Plain errors read "code: message", so two empty parts give ": ". The third case is recognised
  // as unreachable by its message, under another code. Stage and reason must match known words
  // exactly, so "TCP" becomes unknown. Attempts are held between 0 and 1000: 5000 gives 1000, -2
  // gives 0, and 2.5 counts as 0. A diagnostic that isn't an object still gives a line, an absent
  // one gives none.
  const Case cases[] = {
      {record("", "", nullptr), ": ", std::nullopt},
      {record("local_agent_unavailable", "x", nullptr), unreachable, std::nullopt},
      {record("startup_or_shutdown_failed",
              "The existing local Agent did not become available; stop or repair it from its owner",
              R"({"stage":"tls","reason":"rejected","attempts":1})"),
       unreachable, "local_agent_unavailable stage=tls reason=rejected attempts=1"},
      {record("local_agent_unavailable", "x", R"({"stage":"TCP","reason":"gone","attempts":5000})"),
       unreachable, "local_agent_unavailable stage=unknown reason=unknown attempts=1000"},
      {record("local_agent_unavailable", "x", R"({"stage":1,"attempts":-2})"), unreachable,
       "local_agent_unavailable stage=unknown reason=unknown attempts=0"},
      {record("local_agent_unavailable", "x", R"({"attempts":2.5})"), unreachable,
       "local_agent_unavailable stage=unknown reason=unknown attempts=0"},
      {record("local_agent_unavailable", "x", R"("text")"), unreachable,
       "local_agent_unavailable stage=unknown reason=unknown attempts=0"},
  };
  for (const auto& c : cases) {
    auto composed = compose_error_message(c.record);
    // An agent out of reach is "local_agent_unavailable" whatever code its record gave.
    EXPECT_EQ(composed.code, c.message == unreachable ? "local_agent_unavailable" : c.record.code)
        << c.record.code;
    EXPECT_EQ(composed.message, c.message) << c.record.code;
    EXPECT_EQ(composed.diagnostic_line, c.line) << c.record.code;
  }
}

}  // namespace
}  // namespace orbivel_desktop::supervisor
