// A ByteStream that plays a script to its reader: the given pieces one read at a time, then
// either the end of the stream or silence until the read is cancelled. Writes are kept.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/http_stream.hpp"

namespace orbivel_agent::testing {

class ScriptedStream final : public net::ByteStream {
 public:
  enum class After { end, stall };

  explicit ScriptedStream(std::vector<std::string> pieces, After after = After::end)
      : pieces_(pieces.begin(), pieces.end()), after_(after) {}

  // The text cut into pieces of `size` bytes.
  static std::vector<std::string> split(std::string_view text, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < text.size(); i += size) pieces.emplace_back(text.substr(i, size));
    return pieces;
  }

  boost::asio::awaitable<support::Expected<std::size_t, boost::system::error_code>> read_some(
      std::span<char> into) override {
    namespace asio = boost::asio;
    if (pieces_.empty()) {
      if (after_ == After::end) co_return 0;
      asio::steady_timer silence(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      auto [error] = co_await silence.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return support::unexpected(error ? error : asio::error::operation_aborted);
    }
    std::string& piece = pieces_.front();
    std::size_t n = std::min(piece.size(), into.size());
    piece.copy(into.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    co_return n;
  }

  boost::asio::awaitable<support::Expected<void, boost::system::error_code>> write(
      std::span<const boost::asio::const_buffer> buffers) override {
    for (const auto& buffer : buffers) {
      written_.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    co_return support::Expected<void, boost::system::error_code>();
  }

  const std::string& written() const { return written_; }

 private:
  std::deque<std::string> pieces_;
  After after_;
  std::string written_;
};

}  // namespace orbivel_agent::testing
