/*
 * Feeds canned HTTP responses from memory to the transport's head parser and response reader, then
 * checks the results, error texts and progress events. A helper runs the reader coroutine to its
 * end on a private io_context, so each test reads as plain blocking code. Because the source
 * counts the bytes it hands out, the tests can also prove where reading stopped. The last test
 * checks the JSON and raw-frame forms of a finished response.
 */
#include "transport/http_response.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orbivel_desktop::transport {
namespace {

// Bytes handed out in reads of at most `slice`; reading past the end fails as a stream does.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t slice = 1 << 20)
      : bytes_(std::move(bytes)), slice_(slice) {}
  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      std::span<std::uint8_t> into) override {
    // Failing here, rather than returning zero bytes, gives a reader that wants more a definite
    // end instead of an endless run of empty reads.
    if (at_ == bytes_.size()) co_return support::fail("test.failure", "unexpected end of file");
    // The smallest of the three wins: with a 65,536-byte buffer, 200,000 bytes left and a slice of
    // 16,384, the read yields 16,384.
    const std::size_t n = std::min({into.size(), bytes_.size() - at_, slice_});
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  std::size_t consumed() const { return at_; }

 private:
  std::string bytes_;
  std::size_t slice_;
  std::size_t at_ = 0;
};

struct Read {
  support::Result<AttachmentHttpResponse> result;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

Read read(MemorySource& source, std::uint64_t max = kMaxAttachmentBody, bool with_progress = true) {
  boost::asio::io_context io;
  // The failure is a placeholder that the future's result replaces once the coroutine has run.
  Read out{support::fail("test.failure", "not run"), {}};
  Progress progress;
  if (with_progress) {
    // Holding a reference to the local is sound because the coroutine finishes inside io.run(),
    // before this function returns.
    progress = [&out](std::uint64_t loaded, std::uint64_t total) {
      out.progress.emplace_back(loaded, total);
    };
  }
  auto future = boost::asio::co_spawn(io, read_http_response_progress(source, max, progress),
                                      boost::asio::use_future);
  // The coroutine runs on this thread, within this call. MemorySource completes without waiting,
  // so the future is ready when run() returns.
  io.run();
  out.result = future.get();
  return out;
}

TEST(ResponseHead, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string head;
    std::string error;  // empty: accepted
  };
  // Equal duplicates are refused too, and the pair differs in case to show that names are compared
  // without it. The Transfer-Encoding case carries a Content-Length as well, so its error cannot
  // come from a missing length.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1   +200\r\n X-A :  b \r\ncontent-length: +0\r\n\r\n", ""},
      {"HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "Agent returned an invalid HTTP status"},
      {"HTTP/1.1 70000 Big\r\nContent-Length: 0\r\n\r\n", "Agent returned an invalid HTTP status"},
      {"HTTP/1.1 2x0\r\nContent-Length: 0\r\n\r\n", "Agent returned an invalid HTTP status"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nno colon\r\n\r\n",
       "Agent returned invalid HTTP headers"},
      {"HTTP/1.1 200 OK\r\nX: \xFF\r\nContent-Length: 0\r\n\r\n",
       "Agent returned invalid HTTP headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n",
       "Agent returned duplicate HTTP headers"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       "Agent returned unsupported HTTP transfer encoding"},
      {"HTTP/1.1 200 OK\r\n\r\n", "Agent returned an invalid HTTP content length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "Agent returned an invalid HTTP content length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "Agent returned an invalid HTTP content length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n",
       "Agent returned an oversized HTTP response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto head = parse_response_head(c.head, kMaxAttachmentBody);
    if (c.error.empty()) {
      EXPECT_TRUE(head) << head.error().chain();
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().message, c.error);
    }
  }
  // A limit of 0 still admits a declared length of 0, so the limit itself is allowed. The lookup
  // also shows that names are lowercased and both sides trimmed: " X-A :  b " becomes "x-a" with
  // "b".
  auto head = parse_response_head("HTTP/1.1 +200\r\n X-A :  b \r\ncontent-length: +0\r\n\r\n", 0);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.at("x-a"), "b");
}

TEST(ResponseReader, ReadsExactlyTheBodyWithProgressPerRead) {
  const std::string body(200'000, 'b');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
  // Progress comes per filled 65,536-byte block: three blocks make 196,608, and the last 3,392
  // bytes complete the 200,000. With 16,384-byte slices, four reads make up one event.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {65'536, 200'000}, {131'072, 200'000}, {196'608, 200'000}, {200'000, 200'000}};
  // Whole reads, and the 16 KiB records of TLS, give the same events.
  for (const std::size_t slice : {std::size_t{1} << 20, std::size_t{16'384}}) {
    MemorySource source(head + body + "trailing", slice);
    auto out = read(source);
    ASSERT_TRUE(out.result) << out.result.error().chain();
    EXPECT_EQ(out.result->body.size(), body.size());
    EXPECT_EQ(out.progress, expected) << slice;
    EXPECT_EQ(source.consumed(), head.size() + body.size());  // nothing after the body
  }
}

TEST(ResponseReader, BoundsTheHeadAndTheBodyBeforeReadingIt) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 39 and 4 bytes, so kMaxResponseHead - 43 filler bytes land exactly on the
  // limit; one more must fail.
  const std::string exact =
      start + std::string(kMaxResponseHead - start.size() - end.size(), 'x') + end;
  MemorySource fits(exact);
  EXPECT_TRUE(read(fits).result);
  MemorySource over(start + std::string(kMaxResponseHead - start.size() - end.size() + 1, 'x') +
                    end);
  EXPECT_EQ(read(over).result.error().message, "Agent returned oversized HTTP headers");

  const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n";
  MemorySource big(big_head + "body bytes");
  EXPECT_EQ(read(big).result.error().message, "Agent returned an oversized HTTP response body");
  // The declared length alone causes the refusal, so the body bytes stay unread.
  EXPECT_EQ(big.consumed(), big_head.size());

  MemorySource owner("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_EQ(read(owner, kMaxOwnerApiBody).result.error().message,
            "Agent returned an oversized HTTP response body");
}

TEST(ResponseReader, ReportsStreamsThatEndEarly) {
  MemorySource no_head("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(read(no_head).result.error().message,
            "Could not read attachment response headers: unexpected end of file");
  MemorySource short_body("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 2);
  EXPECT_EQ(read(short_body).result.error().message,
            "Could not read attachment response body: unexpected end of file");
}

TEST(ResponseJson, WritesStatusHeadersAndBytes) {
  AttachmentHttpResponse response{404, {{"content-type", "application/json"}}, {0, 255, 7}};
  EXPECT_EQ(response_json(response),
            R"({"status":404,"headers":{"content-type":"application/json"},"body":[0,255,7]})");
  EXPECT_EQ(progress_json(1, 2), R"({"type":"AttachmentProgress","loaded":1,"total":2})");
  // The raw form: the head's line, then the bytes untouched (a line feed among them).
  response.body = {'\n', 0, 255};
  // The length is spelled out because the embedded zero byte would otherwise end the string: 60
  // bytes of JSON, one separating line feed and three body bytes make 64.
  EXPECT_EQ(response_frame(response),
            std::string(R"({"status":404,"headers":{"content-type":"application/json"}})"
                        "\n\n\0\xff",
                        64));
}

}  // namespace
}  // namespace orbivel_desktop::transport
