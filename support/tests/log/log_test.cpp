/*
 * Tests the log writers through the real descriptors 1 and 2, since they bypass stdio. The fixture
 * redirects both to one temporary file, the tests write, and captured() reads the file back. The
 * last test does without the fixture and closes standard output itself.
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
    // Both descriptors become duplicates of this file's, so they share one offset and their writes
    // follow each other instead of overwriting.
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    // Text buffered before the test must reach the real streams, not the file.
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  void TearDown() override {
    // Flushed while still redirected, so that text buffered during the test stays out of the real
    // output.
    std::fflush(stdout);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    std::fclose(file_);
  }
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

// Writers on many threads, to both streams: every line arrives whole.
TEST_F(CapturedStreams, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Even threads use standard error and odd ones standard output, so whole lines depend on a
        // lock common to both streams.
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
    // "t=0 " is 4 characters, which holds while thread numbers have one digit; with the payload a
    // line is 304.
    ASSERT_EQ(one.size(), 4 + payload.size()) << one;
    ASSERT_EQ(one.substr(4), payload);
    ++lines;
  }
  // Nothing may follow the last line feed, and the count must be 8 * 200 = 1600.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(Log, ClosedStandardOutputIsReported) {
  int saved = ::dup(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  // The write to a closed descriptor fails, and that must come back as false.
  EXPECT_FALSE(write_stdout_line("lost"));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace support::log
