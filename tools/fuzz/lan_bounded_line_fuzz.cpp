// The bounded line reader: every line it returns ends with its line feed, stays within the
// limit, and the lines are exactly the stream's first bytes.
#include <cstdlib>

#include "lan/attachment_http.hpp"
#include "lan_http_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivel_agent;
  std::string_view input;
  auto pieces = orbivel_fuzz::pieces_of(data, size, input);
  std::size_t limit = size < 2 ? 0 : data[1];  // 0 to 255, the byte itself also read as input
  testing::ScriptedStream script(std::move(pieces));
  net::HttpStream stream(script);
  boost::asio::io_context io;
  std::string read;
  auto deadline = net::Clock::now() + std::chrono::seconds(10);
  while (true) {
    auto line = support::async::testing::run(
        io, lan::attachment_http::bounded_line(stream, deadline, limit));
    if (!line) {
      if (line.error().code != net::kHttpInvalidData &&
          line.error().code != net::kHttpUnexpectedEnd) {
        std::abort();
      }
      break;
    }
    if (line->empty() || line->back() != '\n' || line->size() > limit ||
        line->find('\n') != line->size() - 1) {
      std::abort();
    }
    read += *line;
  }
  if (!input.starts_with(read)) std::abort();
  return 0;
}
