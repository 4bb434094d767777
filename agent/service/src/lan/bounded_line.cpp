#include "lan/attachment_http.hpp"

namespace orbivel_agent::lan::attachment_http {

boost::asio::awaitable<support::Expected<std::string, Error>> bounded_line(
    net::HttpStream& stream, net::Clock::time_point deadline, std::size_t limit) {
  std::string line;
  while (true) {
    if (stream.buffered().empty()) {
      auto filled = co_await stream.fill(deadline);
      SUPPORT_CO_RETURN_IF_ERROR(filled);
      if (*filled == 0) {
        co_return support::unexpected(
            net::http_error(net::kHttpUnexpectedEnd, "incomplete HTTP line"));
      }
    }
    std::string_view available = stream.buffered();
    std::size_t feed = available.find('\n');
    std::size_t n = feed == std::string_view::npos ? available.size() : feed + 1;
    // Checked before the bytes are taken, so an over-long line is refused as soon as its
    // excess arrives and nothing of it is consumed.
    if (n > limit - std::min(limit, line.size())) {
      co_return support::unexpected(
          net::http_error(net::kHttpInvalidData, "HTTP line exceeds byte limit"));
    }
    line.append(available.substr(0, n));
    stream.consume(n);
    if (line.back() == '\n') co_return line;
  }
}

}  // namespace orbivel_agent::lan::attachment_http
