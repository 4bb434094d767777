/*
 * Runs the log functions against real file descriptors and compares the exact bytes they leave. A
 * fixture redirects both standard streams to one temporary file, so the order between the streams
 * can be checked as well. Other tests call the escaping function directly, let eight threads write
 * at once, and close standard output to see the failure reported.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace support::log {
namespace {

// Points standard output and standard error at one temporary file for the test's lifetime, so
// what the writers produce can be read back exactly.
class CapturedStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    // Text buffered before the test must go to the real streams, not into the captured file.
    std::fflush(stdout);
    std::fflush(stderr);
    // These duplicates keep the original streams reachable, so TearDown can put them back.
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  void TearDown() override {
    // Flushed while still redirected, so leftover buffered text does not reach the real output.
    std::fflush(stdout);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    std::fclose(file_);
  }
  // The redirected descriptors share one file offset with file_, so rewinding also moves the place
  // where writers would write. Call it once the writers are done; reading to the end brings the
  // offset back there.
  std::string captured() {
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

  std::FILE* file_ = nullptr;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST_F(CapturedStreams, LevelsPrefixTheFormattedMessage) {
  info("agent ready port={}", 8443);
  warn("multi-session runtime relay lag session={} skipped_broadcasts={}", "s1", 3);
  error("store failed error={}", "disk full");
  line("adapter session cleanup failed");
  EXPECT_TRUE(write_stdout_line(R"({"event":"ready"})"));
  EXPECT_EQ(captured(),
            "INFO agent ready port=8443\n"
            "WARN multi-session runtime relay lag session=s1 skipped_broadcasts=3\n"
            "ERROR store failed error=disk full\n"
            "adapter session cleanup failed\n"
            "{\"event\":\"ready\"}\n");
}

// Outside text inside a diagnostic cannot start a line of its own, move the cursor, or reorder
// what the terminal shows; the rest of the line, other scripts included, is kept as it was.
TEST(Log, EscapesWhatCouldBreakOrRewriteTheLine) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"device=a\nINFO forged", "device=a\\u000aINFO forged"},
      {"name=\r\t\x1b[2J\x7f", "name=\\u000d\\u0009\\u001b[2J\\u007f"},
      {std::string_view("nul=\0!", 6), "nul=\\u0000!"},
      {"c1=\xC2\x85\xC2\x9B", "c1=\\u0085\\u009b"},
      {"bidi=\u202Egnp.exe\u202C \u2066x\u2069 \u202A\u202B\u202D\u2067\u2068",
       "bidi=\\u202egnp.exe\\u202c \\u2066x\\u2069 \\u202a\\u202b\\u202d\\u2067\\u2068"},
      {"marks=\u200E\u200F\u061C", "marks=\\u200e\\u200f\\u061c"},
      {"separators=\u2028\u2029", "separators=\\u2028\\u2029"},
      {"bytes=\x9B\xFF\xC3(", "bytes=\\x9b\\xff\\xc3("},
      {"kept=Téléphone 電話 \u05D8\u05DC\u05E4\u05D5\u05DF \u200B 😀 \\n",
       "kept=Téléphone 電話 \u05D8\u05DC\u05E4\u05D5\u05DF \u200B 😀 \\n"},
      {R"({"error":"bad \"x\"\\"})", R"({"error":"bad \"x\"\\"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_line(c.in), c.out) << c.in;
}

TEST_F(CapturedStreams, DiagnosticsAreEscapedAndRecordsWrittenAsGiven) {
  warn("device={} name={}", "dev\nERROR forged", "Ph\u202Eenoh");
  // Records skip the escaping that diagnostics get, so the same character comes through unchanged.
  EXPECT_TRUE(write_stdout_line("record\u202E"));
  EXPECT_EQ(captured(),
            "WARN device=dev\\u000aERROR forged name=Ph\\u202eenoh\n"
            "record\u202E\n");
}

// Writers on many threads, to both streams: every line arrives whole.
TEST_F(CapturedStreams, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (t % 2 == 0) {
          warn("t={} {}", t, payload);
        } else {
          write_stdout_line(fmt::format("t={} {}", t, payload));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::string text = captured();
  int lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view one(text.data() + start, end - start);
    if (one.substr(0, 5) == "WARN ") one.remove_prefix(5);
    // The 4 is the length of "t=0 ", which holds only while thread numbers have one digit.
    ASSERT_EQ(one.size(), 4 + payload.size()) << one;
    ASSERT_EQ(one.substr(4), payload);
    ++lines;
  }
  // A last line without its line feed would leave start short of the end.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(Log, ClosedStandardOutputIsReported) {
  // Kept so that standard output can be restored for the tests that follow.
  int saved = ::dup(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  EXPECT_FALSE(write_stdout_line("lost"));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace support::log
