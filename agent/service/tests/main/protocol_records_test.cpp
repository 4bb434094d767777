/*
 * Checks the JSON lines the program prints for a parent process: the error record, the cleaning of
 * its message, the writing of a line to standard output, and the reply to the paths command.
 * Records are compared as whole strings, because the order of keys is part of what is tested. The
 * tests of the writer redirect the process's own standard output and restore it before any
 * assertion can print.
 */
#include "main/protocol_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orbivel_agent {
namespace {

TEST(ErrorRecord, KeysInAlphabeticalOrder) {
  EXPECT_EQ(error_record_json(Error("Cannot locate the OS user data directory"),
                              "startup_or_shutdown_failed"),
            R"({"code":"startup_or_shutdown_failed","event":"error",)"
            R"("message":"Cannot locate the OS user data directory","version":2})");

  // The message comes from the outer error while the code comes from the inner one, and it wins
  // over the default code passed as the second argument. The first case has no code of its own and
  // gets that default.
  RunError wrapped(Error::wrap(
      "start-up failed", Error("local_agent_unavailable", "Can\xE2\x80\x99t reach the agent.")));
  // The three values are the attempts, the reason and the stage; the record prints them under
  // "diagnostic" in that order.
  wrapped.discovery = instance::DiscoveryDiagnostic{0, "not_published", "record"};
  EXPECT_EQ(error_record_json(wrapped, "startup_or_shutdown_failed"),
            R"({"code":"local_agent_unavailable","diagnostic":{"attempts":0,)"
            R"("reason":"not_published","stage":"record"},"event":"error",)"
            R"("message":"start-up failed","version":2})");
}

TEST(ErrorRecord, MessageIsCutByCharactersAndCleaned) {
  EXPECT_EQ(clean_error_message(std::string(600, 'a')), std::string(512, 'a'));
  // Each control character becomes one space and none is dropped, so the carriage return and the
  // DEL at the end leave two spaces.
  EXPECT_EQ(clean_error_message("line\nnext\ttab\r\x7F"), "line next tab  ");
  // U+0085 (a C1 control) becomes a space; U+00E9 and U+2019 stay whole.
  EXPECT_EQ(clean_error_message("a\xC2\x85"
                                "b\xC3\xA9\xE2\x80\x99"),
            "a b\xC3\xA9\xE2\x80\x99");
  // Each of these characters takes two bytes, 1200 in all. The limit is 512 characters, so 1024
  // bytes remain; a limit counted in bytes would keep only half of that.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(clean_error_message(accents), accents.substr(0, 1024));
  // Bytes that are not UTF-8 cannot reach the record as they are.
  EXPECT_EQ(clean_error_message("a\xFF"), "a\xEF\xBF\xBD");
}

// Runs `write` with standard output redirected to a file and returns what reached it.
template <typename Write>
std::string captured_stdout(Write write) {
  std::string path = (std::filesystem::temp_directory_path() / "orbivel-stdout-XXXXXX").string();
  // mkstemp writes the chosen name over the X characters in place, so the path is complete only
  // after this call.
  int file = ::mkstemp(path.data());
  // Text already buffered by stdio would otherwise be flushed into the file and mistaken for
  // output of the call under test.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  write();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  return text;
}

TEST(ProtocolLine, AtMostSixteenKibibytesWithTheLineFeed) {
  // Two quotes and 16381 letters make 16383 bytes, and the line feed added by the writer brings
  // the line to exactly 16384.
  std::string largest = "\"" + std::string(16381, 'x') + "\"";
  ASSERT_EQ(largest.size(), 16383u);
  support::Expected<void, Error> result;
  std::string out = captured_stdout([&] { result = write_protocol_line(largest); });
  EXPECT_TRUE(result);
  EXPECT_EQ(out, largest + "\n");

  std::string too_large = largest + " ";
  out = captured_stdout([&] { result = write_protocol_line(too_large); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Startup record exceeds the 16 KiB limit");
  // The size is checked before anything is written, so a refused record leaves no partial line.
  EXPECT_EQ(out, "");
}

TEST(ProtocolLine, AClosedPipeIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With the read end closed, a write raises SIGPIPE, which would end the test process by default.
  // Ignoring it turns the failure into EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  auto result = write_protocol_line("{}");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, std::strerror(EPIPE));
}

TEST(PathsMessage, FieldsInOrderAndFingerprintOnlyWhenKnown) {
  PathsMessage reply{"production", "production", "/home/u/.local/share/orbivel/production", {}};
  EXPECT_EQ(*reply.to_json(),
            R"({"version":2,"event":"paths","configuration":"production",)"
            R"("environment":"production","data_dir":"/home/u/.local/share/orbivel/production",)"
            R"("local_reuse":true})");
  reply.local_fingerprint = std::string(64, 'a');
  // A known fingerprint is appended as the last field, after "local_reuse", and the earlier fields
  // keep their places.
  std::string tail = R"("local_reuse":true,"local_fingerprint":")" + std::string(64, 'a') + "\"}";
  EXPECT_TRUE(reply.to_json()->ends_with(tail)) << *reply.to_json();

  reply.data_dir = "/home/\xFF";
  auto bad = reply.to_json();
  // An invalid path fails the whole reply; it is not repaired with replacement characters as error
  // messages are.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace orbivel_agent
