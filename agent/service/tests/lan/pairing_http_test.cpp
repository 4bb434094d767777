/*
 * Checks how a pairing request is parsed from a stream and how an outcome is written back, without
 * a network. read feeds scripted pieces to read_request and returns the request or the error, and
 * ReadRequest runs it over the table from request_cases; answer covers the other direction by
 * running write_response and collecting the bytes. Both helpers build their own io_context, script
 * and stream, so no case leaves bytes behind for another.
 */
#include "lan/pairing_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/async/testing/run.hpp"
#include "testing/scripted_stream.hpp"

namespace orbivel_agent::lan::pairing {
namespace {

using testing::ScriptedStream;

// By default the stream closes after the last piece, so a truncated request fails as incomplete;
// pass stall to let a time limit expire instead.
support::Expected<Request, Error> read(std::vector<std::string> pieces,
                                       ScriptedStream::After after = ScriptedStream::After::end,
                                       net::HttpLimits limits = {}) {
  boost::asio::io_context io;
  ScriptedStream script(std::move(pieces), after);
  net::HttpStream stream(script);
  return support::async::testing::run(io, read_request(stream, limits));
}

// Unless error is set, the four fields of request are compared one by one; with an error, request
// is ignored.
struct RequestCase {
  std::string name;
  std::string bytes;
  std::string error;  // empty: the request is read
  Request request{};
};

// Stops after the first header without the blank line, so a case can append more headers and has
// to end the head itself.
const std::string kPost = "POST /v2/pairing/claim HTTP/1.1\r\nContent-Type: application/json\r\n";

// The rows fix choices that are easy to alter by accident. A POST needs the JSON media type, a GET
// takes any type and may carry a body. Without Content-Length no body is read, even if {} follows.
// A Content-Length of +3 is read as 3, but -0 is refused, as is 18446744073709551616, one more
// than 64 bits hold. Header names count as duplicates regardless of case, whereas a lower-case
// bearer leaves the token empty.
std::vector<RequestCase> request_cases() {
  // 5 bytes up to the slash, 1008 letters and 11 bytes of version and line ending make 1024, the
  // longest request line accepted. The target is the slash plus the letters: 1009 bytes, or 1024 -
  // 15.
  std::string line_1024 = "GET /" + std::string(1024 - 16, 'a') + " HTTP/1.1\r\n";
  // 16 bytes of request line, 3 of "x: ", 8169 letters and 4 of line endings make 8192, so the
  // limit on the head includes the blank line. The x line alone has 8174 bytes, which shows that
  // the bound of 1024 is for the request line. The 8193 case adds one more b.
  std::string head_8192 = "GET / HTTP/1.1\r\nx: " + std::string(8192 - 23, 'b') + "\r\n\r\n";
  return {
      {"plain_get",
       "GET /v1/access/devices HTTP/1.1\r\nHost: a\r\n\r\n",
       "",
       {"GET", "/v1/access/devices", "", ""}},
      {"post_with_token_and_body",
       kPost + "Authorization: Bearer s3cret\r\nContent-Length: 2\r\n\r\n{}",
       "",
       {"POST", "/v2/pairing/claim", "s3cret", "{}"}},
      {"line_feeds_without_carriage_returns_in_headers",
       "GET /x HTTP/1.1\r\nHost: a\ncontent-length: 1\n\r\nz",
       "",
       {"GET", "/x", "", "z"}},
      {"version_1_0", "GET / HTTP/1.0\r\n\r\n", "invalid request"},
      {"lower_case_version", "GET / http/1.1\r\n\r\n", "invalid request"},
      {"two_tokens", "GET HTTP/1.1\r\n\r\n", "invalid request"},
      {"four_tokens", "GET / x HTTP/1.1\r\n\r\n", "invalid request"},
      {"unicode_space_separates_tokens", "GET\u00a0/ HTTP/1.1\r\n\r\n", "", {"GET", "/", "", ""}},
      {"request_line_of_1024",
       line_1024 + "\r\n",
       "",
       {"GET", line_1024.substr(4, 1024 - 15), "", ""}},
      {"request_line_of_1025", "GET /a" + line_1024.substr(5) + "\r\n",
       "HTTP line exceeds byte limit"},
      {"head_of_8192", head_8192, "", {"GET", "/", "", ""}},
      {"head_of_8193", "GET / HTTP/1.1\r\nx: b" + head_8192.substr(19),
       "HTTP line exceeds byte limit"},
      {"bare_line_feed_does_not_end_the_head", "GET / HTTP/1.1\r\n\n\r\n", "invalid header"},
      {"header_without_colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", "invalid header"},
      {"repeated_header_in_other_case", "GET / HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n",
       "duplicate header"},
      {"repeated_content_length", kPost + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       "duplicate header"},
      {"origin", "GET / HTTP/1.1\r\nOrigin: https://a\r\n\r\n",
       "unsupported browser/transfer request"},
      {"transfer_encoding", kPost + "Transfer-Encoding: chunked\r\n\r\n",
       "unsupported browser/transfer request"},
      {"missing_content_length_is_no_body",
       kPost + "\r\n{}",
       "",
       {"POST", "/v2/pairing/claim", "", ""}},
      {"content_length_with_plus",
       "GET / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc",
       "",
       {"GET", "/", "", "abc"}},
      {"content_length_minus_zero", "GET / HTTP/1.1\r\nContent-Length: -0\r\n\r\n",
       "invalid content-length"},
      {"content_length_two_numbers", "GET / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
       "invalid content-length"},
      {"content_length_empty", "GET / HTTP/1.1\r\nContent-Length:\r\n\r\n",
       "invalid content-length"},
      {"content_length_lone_plus", "GET / HTTP/1.1\r\nContent-Length: +\r\n\r\n",
       "invalid content-length"},
      {"content_length_beyond_64_bits",
       "GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "invalid content-length"},
      {"body_of_4096",
       kPost + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x'),
       "",
       {"POST", "/v2/pairing/claim", "", std::string(4096, 'x')}},
      {"body_of_4097", kPost + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'x'),
       "body too large"},
      {"body_shorter_than_declared", kPost + "Content-Length: 5\r\n\r\n{}", "incomplete HTTP body"},
      {"json_type_in_other_case_with_charset",
       "POST / HTTP/1.1\r\nContent-Type:  Application/JSON ; charset=utf-8\r\n\r\n",
       "",
       {"POST", "/", "", ""}},
      {"json_patch_is_not_json", "POST / HTTP/1.1\r\nContent-Type: application/json-patch\r\n\r\n",
       "expected JSON"},
      {"post_without_type", "POST / HTTP/1.1\r\n\r\n", "expected JSON"},
      {"get_with_any_type_and_a_body",
       "GET / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n!",
       "",
       {"GET", "/", "", "!"}},
      {"bearer_without_token",
       "GET / HTTP/1.1\r\nAuthorization: Bearer \r\n\r\n",
       "",
       {"GET", "/", "", ""}},
      {"lower_case_bearer",
       "GET / HTTP/1.1\r\nAuthorization: bearer abc\r\n\r\n",
       "",
       {"GET", "/", "", ""}},
      {"not_utf8", "GET /\xff HTTP/1.1\r\n\r\n", "HTTP head is not valid UTF-8"},
      {"closed_in_the_head", "GET / HTTP/1.1\r\nHost: a\r\n", "incomplete HTTP line"},
  };
}

class ReadRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ReadRequest, AsOnePieceAndByteByByte) {
  const RequestCase& c = GetParam();
  // The same bytes must give the same result whole or one at a time, since a parser may not depend
  // on where reads are cut. A failing ASSERT leaves the test, so the second size is then not
  // tried.
  for (std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
    SCOPED_TRACE(piece);
    auto request = read(ScriptedStream::split(c.bytes, piece));
    if (c.error.empty()) {
      ASSERT_TRUE(request) << request.error().message;
      EXPECT_EQ(request->method, c.request.method);
      EXPECT_EQ(request->target, c.request.target);
      EXPECT_EQ(request->token, c.request.token);
      EXPECT_EQ(request->body, c.request.body);
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().message, c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadRequest, ::testing::ValuesIn(request_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ReadRequestTime, AHeadThatStopsComingTimesOut) {
  net::HttpLimits limits;
  // Shortened to keep the wait brief. The blank line never arrives and the stream stays open, so
  // it is this limit that ends the read.
  limits.pairing_head_time = std::chrono::milliseconds(30);
  auto request = read({"GET / HTTP/1.1\r\nHost: a\r\n"}, ScriptedStream::After::stall, limits);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message, "HTTP headers timed out");
  EXPECT_EQ(request.error().code, net::kHttpTimedOut);
}

std::string answer(const Outcome& outcome) {
  boost::asio::io_context io;
  ScriptedStream script({});
  net::HttpStream stream(script);
  auto written = support::async::testing::run(io, write_response(stream, outcome));
  EXPECT_TRUE(written);
  return script.written();
}

// The expected head has the word Pairing as reason phrase whatever the status; length must be that
// of the body appended to it.
std::string pairing_head(int status, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Pairing\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

TEST(WriteResponse, WritesTheExactBytes) {
  namespace json = support::json;
  // The object is built with status first but written with a first, so the expected text follows
  // the writer's key order, not the initializer's.
  std::string value = R"({"a":1,"status":"cancelled"})";
  EXPECT_EQ(answer(json::Value(json::Object{{"status", "cancelled"}, {"a", 1u}})),
            pairing_head(200, value.size()) + value);
  // A failed outcome carries just a status. The status line keeps that number, while the code
  // comes from a smaller set: 403 and 503 share the one of 400.
  const std::pair<int, std::string> failures[] = {
      {400, "invalid_pairing_request"}, {401, "unauthorized"},
      {403, "invalid_pairing_request"}, {404, "not_found"},
      {409, "pairing_conflict"},        {410, "pairing_unavailable"},
      {429, "pairing_limit"},           {503, "invalid_pairing_request"}};
  for (const auto& [status, code] : failures) {
    std::string body = R"({"error":")" + code + R"("})";
    EXPECT_EQ(answer(support::unexpected(status)), pairing_head(status, body.size()) + body);
  }
}

}  // namespace
}  // namespace orbivel_agent::lan::pairing
