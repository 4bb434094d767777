/*
 * Drives the bounded line reader and the response writers over an in-memory stream. Read tests
 * load a ScriptedStream with pieces, wrap it in net::HttpStream and run bounded_line on a local
 * io_context; write tests run response or json the same way and compare the bytes the script
 * collected. HttpStream keeps what arrived beyond a line, so tests that call bounded_line
 * repeatedly on one stream depend on the order of those calls.
 */
#include "lan/attachment_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/async/testing/run.hpp"
#include "testing/scripted_stream.hpp"

namespace orbivel_agent::lan::attachment_http {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedStream;
using After = ScriptedStream::After;

// One line to read and the result bounded_line must give. An empty error marks a case that
// succeeds, and only then is line compared; otherwise both error and code have to match.
struct LineCase {
  std::string name;
  std::vector<std::string> pieces;
  // What happens once the pieces run out: end closes the stream, stall keeps it open and silent.
  // The same piece "GET / HT" therefore gives an unexpected end in one case and a timeout in
  // another.
  After after = After::end;
  std::size_t limit = 16;
  std::string line;   // expected line, when it is read
  std::string error;  // expected message otherwise
  std::string_view code = net::kHttpIo;
};

class BoundedLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(BoundedLine, ReadsOrRefusesTheLine) {
  const LineCase& c = GetParam();
  boost::asio::io_context io;
  ScriptedStream script(c.pieces, c.after);
  net::HttpStream stream(script);
  // Only the stalled case has to wait out these 50 ms.
  auto line =
      support::async::testing::run(io, bounded_line(stream, net::Clock::now() + 50ms, c.limit));
  if (c.error.empty()) {
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(*line, c.line);
  } else {
    ASSERT_FALSE(line) << *line;
    EXPECT_EQ(line.error().message, c.error);
    EXPECT_EQ(line.error().code, c.code);
  }
}

// The limit counts the line ending: 13 characters plus \r\n make 15 and pass a limit of 15, while
// 14 plus 2 make 16 and are refused. The count runs over the whole line, not over one read, so 8 +
// 6 + 2 bytes in three pieces are refused too. A lone \n also ends a line, and the ending stays in
// the returned text.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedLine,
    ::testing::Values(
        LineCase{"exactly_the_limit", {"0123456789abc\r\n"}, After::end, 15, "0123456789abc\r\n"},
        LineCase{"one_byte_over",
                 {"0123456789abcd\r\n"},
                 After::end,
                 15,
                 "",
                 "HTTP line exceeds byte limit",
                 net::kHttpInvalidData},
        LineCase{"over_across_pieces",
                 {"01234567", "89abcd", "\r\n"},
                 After::end,
                 15,
                 "",
                 "HTTP line exceeds byte limit",
                 net::kHttpInvalidData},
        LineCase{"limit_zero",
                 {"x"},
                 After::end,
                 0,
                 "",
                 "HTTP line exceeds byte limit",
                 net::kHttpInvalidData},
        LineCase{"split_across_reads",
                 {"GE", "T / HT", "TP/1.1\r", "\n"},
                 After::end,
                 64,
                 "GET / HTTP/1.1\r\n"},
        LineCase{"bare_line_feed", {"a: b\n"}, After::end, 64, "a: b\n"},
        LineCase{"closed_before_anything",
                 {},
                 After::end,
                 64,
                 "",
                 "incomplete HTTP line",
                 net::kHttpUnexpectedEnd},
        LineCase{"closed_mid_line",
                 {"GET / HT"},
                 After::end,
                 64,
                 "",
                 "incomplete HTTP line",
                 net::kHttpUnexpectedEnd},
        LineCase{"silent_mid_line",
                 {"GET / HT"},
                 After::stall,
                 64,
                 "",
                 "HTTP headers timed out",
                 net::kHttpTimedOut}),
    [](const auto& info) { return info.param.name; });

// One piece carries two lines and the start of a body. Each call must take exactly one line, since
// bytes swallowed here would be missing from the body read later.
TEST(BoundedLineBuffer, LeavesWhatFollowsTheLineForTheNextRead) {
  boost::asio::io_context io;
  ScriptedStream script({"first\r\nsecond\nbody"});
  net::HttpStream stream(script);
  auto deadline = net::Clock::now() + 1s;
  auto first = support::async::testing::run(io, bounded_line(stream, deadline, 64));
  auto second = support::async::testing::run(io, bounded_line(stream, deadline, 64));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "first\r\n");
  EXPECT_EQ(*second, "second\n");
  EXPECT_EQ(stream.buffered(), "body");
}

// The deadline limits waiting for the stream, not handing out bytes already received. The single
// piece brings both lines, so the second is returned even with a deadline one second in the past;
// the third call finds nothing buffered and times out.
TEST(BoundedLineBuffer, ReturnsABufferedLineAfterTheDeadline) {
  boost::asio::io_context io;
  ScriptedStream script({"one\r\ntwo\r\n"}, After::stall);
  net::HttpStream stream(script);
  auto first = support::async::testing::run(io, bounded_line(stream, net::Clock::now() + 1s, 64));
  ASSERT_TRUE(first);
  auto late = support::async::testing::run(io, bounded_line(stream, net::Clock::now() - 1s, 64));
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(*late, "two\r\n");
  auto none = support::async::testing::run(io, bounded_line(stream, net::Clock::now() - 1s, 64));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "HTTP headers timed out");
}

// replay puts bytes back ahead of those still buffered, so a request line can be looked at and
// then read again. In any other order the Host line would come out first.
TEST(BoundedLineBuffer, ReplayedBytesAreReadAgainFirst) {
  boost::asio::io_context io;
  ScriptedStream script({"GET /v1/sessions/x HTTP/1.1\r\nHost: a\r\n"});
  net::HttpStream stream(script);
  auto deadline = net::Clock::now() + 1s;
  auto first = support::async::testing::run(io, bounded_line(stream, deadline, 64));
  ASSERT_TRUE(first);
  stream.replay(*first);
  auto again = support::async::testing::run(io, bounded_line(stream, deadline, 64));
  auto next = support::async::testing::run(io, bounded_line(stream, deadline, 64));
  ASSERT_TRUE(again && next);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(*next, "Host: a\r\n");
}

// Runs one writer on a stream without input and returns what it wrote. EXPECT_TRUE is used because
// gtest's ASSERT macros need a function returning void; after a failed write the comparison still
// goes ahead.
std::string written(auto&& write) {
  boost::asio::io_context io;
  ScriptedStream script({});
  net::HttpStream stream(script);
  auto done = support::async::testing::run(io, write(stream));
  EXPECT_TRUE(done) << done.error().message;
  return script.written();
}

// Whole responses are compared, so header order counts: extra headers follow the fixed ones in the
// order given. Content-Length is the body's byte count, 16 for {"deleted":true} and 0 for the 204.
TEST(Response, WritesTheExactBytes) {
  EXPECT_EQ(
      written([](net::HttpStream& s) { return response(s, 422, "application/json", {}, "{}"); }),
      "HTTP/1.1 422 Unprocessable Content\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n{}");
  const Header extra[] = {{"Access-Control-Allow-Methods", "GET, PUT"}, {"Allow", "GET"}};
  EXPECT_EQ(written([&](net::HttpStream& s) { return response(s, 204, "text/plain", extra, ""); }),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET, PUT\r\nAllow: GET\r\n\r\n");
  EXPECT_EQ(written([](net::HttpStream& s) {
              return json(s, 200, support::json::Object{{"deleted", true}});
            }),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
            "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n{\"deleted\":true}");
}

TEST(Response, ReasonPhrases) {
  // The last row pins that 500 shares the phrase of 422 and has none of its own.
  const std::pair<int, std::string_view> table[] = {{200, "OK"},
                                                    {204, "No Content"},
                                                    {400, "Bad Request"},
                                                    {401, "Unauthorized"},
                                                    {404, "Not Found"},
                                                    {409, "Conflict"},
                                                    {413, "Payload Too Large"},
                                                    {415, "Unsupported Media Type"},
                                                    {422, "Unprocessable Content"},
                                                    {500, "Unprocessable Content"}};
  for (auto [status, reason] : table) EXPECT_EQ(reason_phrase(status), reason) << status;
}

}  // namespace
}  // namespace orbivel_agent::lan::attachment_http
