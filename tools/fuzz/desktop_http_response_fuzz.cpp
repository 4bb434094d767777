// The desktop's reader of agents' HTTP responses, fed in pieces of any size: it either fails
// with a sentence or returns exactly the announced body, never more than its maximum.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "check.hpp"
#include "support/async/testing/run.hpp"
#include "transport/http_response.hpp"

namespace {

using namespace orbivel_desktop::transport;

class PieceSource final : public ByteSource {
 public:
  PieceSource(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      std::span<std::uint8_t> into) override {
    // The end of input is an error here rather than a read of 0 bytes, so a response cut short
    // reaches the reader as a failed read.
    if (bytes_.empty()) co_return support::fail("transport.closed", "unexpected end of file");
    const std::size_t n = std::min({into.size(), piece_, bytes_.size()});
    std::memcpy(into.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte only sets the piece size, from 1 to 97 (200 gives 7), and is not part of the
  // response.
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view input = orbivel_fuzz::as_text(data + 1, size - 1);
  constexpr std::uint64_t max = 4096;
  PieceSource source(input, piece);
  boost::asio::io_context io;
  std::uint64_t last = 0;
  const Progress progress = [&last](std::uint64_t loaded, std::uint64_t total) {
    // Each report must exceed the one before. With last starting at 0, a report of 0 bytes fails
    // too.
    FUZZ_CHECK(loaded > last && loaded <= total);
    last = loaded;
  };
  auto response =
      support::async::testing::run(io, read_http_response_progress(source, max, progress));
  if (response) {
    FUZZ_CHECK(response->body.size() <= max);
    FUZZ_CHECK(response->headers.contains("content-length"));
    FUZZ_CHECK(!response->headers.contains("transfer-encoding"));
    // The final report has to match the body: a body of 10 bytes ends with a report of 10, while
    // an empty one leaves last at 0 and so allows no report at all.
    FUZZ_CHECK(last == response->body.size());
    for (const auto& [name, value] : response->headers) {
      FUZZ_CHECK(
          std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    }
    (void)response_json(*response);
  } else {
    FUZZ_CHECK(!response.error().message.empty());
  }
  return 0;
}
