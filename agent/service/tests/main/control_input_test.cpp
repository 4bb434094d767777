/*
 * Checks how the shutdown record is decoded, read from a descriptor, and delivered to an asio
 * loop. The tests go from the inside out: decode_control_line on strings, then read_control_record
 * on a pipe, then control_input with standard input swapped for a pipe. End of input before any
 * byte counts as a normal shutdown at each of these levels, while a line that has begun must be
 * complete. Tests that replace standard input keep a duplicate and put it back before they make
 * their final checks.
 */
#include "main/control_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace orbivel_agent {
namespace {

TEST(ControlRecord, DecodesTheShutdownRecordAndRefusesTheRest) {
  struct Case {
    std::string line;
    std::string error;  // empty: a normal shutdown
  };
  // An error of "*" means that the line must be refused but its message is not pinned. The empty
  // string stands for end of input and is accepted, whereas a lone line feed is an empty record
  // and is refused. The version has to be an integer: "2" in quotes and 2.0 both fail, and
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold.
  const Case cases[] = {
      {"", ""},
      {"{\"version\":2,\"event\":\"shutdown\"}\n", ""},
      {"{\"event\":\"shutdown\",\"version\":2}\n", ""},
      {"  { \"event\" : \"shutdown\" , \"version\" : 2 }\r\n", ""},
      {"{\"version\":3,\"event\":\"shutdown\"}\n", "Unsupported control protocol version 3"},
      {"{\"version\":2,\"event\":\"shutdown\"}", "Control record must end with a newline"},
      {"\n", "*"},
      {"{\"version\":2,\"event\":\"shutdown\",\"extra\":1}\n", "*"},
      {"{\"version\":2,\"version\":2,\"event\":\"shutdown\"}\n", "*"},
      {"{\"event\":\"shutdown\"}\n", "*"},
      {"{\"version\":2,\"event\":\"restart\"}\n", "*"},
      {"{\"version\":\"2\",\"event\":\"shutdown\"}\n", "*"},
      {"{\"version\":2.0,\"event\":\"shutdown\"}\n", "*"},
      {"{\"version\":4294967296,\"event\":\"shutdown\"}\n", "*"},
      {"{\"version\":2,\"event\":\"shutdown\"} x\n", "*"},
      {"[2]\n", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto result = decode_control_line(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      if (c.error != "*") {
        EXPECT_EQ(result.error().message, c.error);
      }
    }
  }
}

TEST(ControlRecord, LineLimitIncludesTheLineFeed) {
  std::string record = "{\"version\":2,\"event\":\"shutdown\"}";
  // Spaces between the record and its line feed bring it exactly to the limit: 32 bytes of record,
  // 16351 spaces and 1 line feed make 16384.
  std::string exact = record + std::string(16384 - record.size() - 1, ' ') + "\n";
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_TRUE(decode_control_line(exact));
  // One leading space makes 16385 bytes, the smallest size that is refused.
  auto over = decode_control_line(" " + exact);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Control record exceeds the 16 KiB limit");
}

// Writes `input` into a pipe, closes it when asked, and reads the control record from it.
struct PipeReader {
  // A write end of -1 means closed, which keeps the destructor from closing it a second time.
  int fds[2] = {-1, -1};
  PipeReader() { EXPECT_EQ(::pipe(fds), 0); }
  ~PipeReader() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // Blocks when the pipe is full, so input larger than its capacity needs a reader at work on
  // another thread.
  void write(const std::string& input) {
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::string rest() {
    // The write end has to be closed first, or the loop below would wait for more input once the
    // pipe is drained and never see the end.
    close_writer();
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
};

TEST(ControlRecord, ReadsOnlyTheFirstLine) {
  PipeReader pipe;
  pipe.write("{\"version\":2,\"event\":\"shutdown\"}\nnot looked at\n");
  EXPECT_TRUE(read_control_record(pipe.fds[0]));
  // The second line is still in the pipe, so the reader took nothing past the first line feed.
  // Reading in larger blocks would have swallowed it.
  EXPECT_EQ(pipe.rest(), "not looked at\n");
}

TEST(ControlRecord, EndOfInputBeforeAndInsideALine) {
  PipeReader empty;
  empty.close_writer();
  EXPECT_TRUE(read_control_record(empty.fds[0]));

  PipeReader cut;
  cut.write("{\"version\":2");
  cut.close_writer();
  auto result = read_control_record(cut.fds[0]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Control record must end with a newline");
}

TEST(ControlRecord, StopsReadingAfterTheLimit) {
  PipeReader pipe;
  std::string flood(20000, ' ');
  // The write runs on its own thread because 20000 bytes may not fit in the pipe; on this thread
  // it could block before the reader starts.
  std::thread writer([&] { pipe.write(flood); });
  auto result = read_control_record(pipe.fds[0]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Control record exceeds the 16 KiB limit");
  // The join comes before rest(), which closes the descriptor that the thread is writing to.
  writer.join();
  // The reader stops at 16385 bytes, the first count that proves the limit was passed, which
  // leaves 3615 in the pipe.
  EXPECT_EQ(pipe.rest().size(), 20000u - 16385u);
}

}  // namespace
}  // namespace orbivel_agent

namespace orbivel_agent {
namespace {

// Runs `control_input` with standard input replaced by a pipe holding `input`.
ControlResult control_result_for(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The input is written before anything reads it, so it must fit in the pipe. The checks here are
  // EXPECTs because a function that returns a value cannot use the ASSERT forms.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);

  boost::asio::io_context context;
  auto receiver = control_input(context.get_executor());
  EXPECT_TRUE(receiver);
  std::optional<support::Expected<ControlResult, support::async::WaitError>> received;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { received = co_await receiver->receive(); },
      boost::asio::detached);
  // Returns once the loop has no work left, so the coroutine has finished with the local variables
  // it refers to and the result is set.
  context.run();

  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_TRUE(received && received->has_value());
  return received && received->has_value() ? **received
                                           : ControlResult(support::unexpected(Error("none")));
}

TEST(ControlInput, HandsTheOneResultToTheServeLoop) {
  EXPECT_TRUE(control_result_for("{\"version\":2,\"event\":\"shutdown\"}\n"));
  EXPECT_TRUE(control_result_for(""));
  auto refused = control_result_for("{\"version\":3,\"event\":\"shutdown\"}\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unsupported control protocol version 3");
}

// A record still unfinished when its loop ends leaves no reader behind: what is written later
// stays in the pipe, and standard input is blocking again.
TEST(ControlInput, AnUnfinishedReadEndsWithItsLoop) {
  PipeReader pipe;
  pipe.write("{\"version\":2");
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(pipe.fds[0], STDIN_FILENO);
  {
    boost::asio::io_context context;
    auto receiver = control_input(context.get_executor());
    ASSERT_TRUE(receiver);
    // Runs until the reader has taken the partial line and waits for more.
    while (context.run_one_for(std::chrono::milliseconds(100)) > 0) {
    }
  }
  // The flags are read while standard input is still the pipe. O_NONBLOCK belongs to the open pipe
  // end, shared by its duplicates, so a leftover flag would also affect the reads through the
  // original descriptor below.
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  pipe.write(",\"event\":\"shutdown\"}\n");
  // The partial line is gone, which shows the reader had started, and the later text is whole,
  // which shows that it had stopped.
  EXPECT_EQ(pipe.rest(), ",\"event\":\"shutdown\"}\n");
}

}  // namespace
}  // namespace orbivel_agent
