// The loopback receiver of the browser's redirect: request lines judged against the attempt's
// state, and the listener that serves one connection at a time until the answer arrives.
#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "account/sign_in.hpp"
#include "support/async/timeout.hpp"
#include "support/crypto/wipe.hpp"
#include "support/encoding/constant_time.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_desktop::account {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Members = std::vector<std::pair<std::string, std::string>>;

// The words of a line split at Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i < line.size()) {
    const std::size_t at = i;
    auto scalar = support::encoding::next_scalar(line, i);
    const bool space = scalar && support::encoding::is_unicode_white_space(*scalar);
    if (space && start) {
      out.push_back(line.substr(*start, at - *start));
      start.reset();
    } else if (!space && !start) {
      start = at;
    }
  }
  if (start) out.push_back(line.substr(*start));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value: "+" is a space, "%XY" a byte, a stray "%" itself.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return support::encoding::lossy_utf8(bytes);
}

// The query's members in order, repeated names kept, empty members skipped.
Members form_members(std::string_view query) {
  Members out;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    std::string_view member = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (member.empty()) continue;
    const std::size_t equals = member.find('=');
    if (equals == std::string_view::npos) {
      out.emplace_back(form_decode(member), std::string());
    } else {
      out.emplace_back(form_decode(member.substr(0, equals)),
                       form_decode(member.substr(equals + 1)));
    }
  }
  return out;
}

// The members of the request target when it addresses the callback path; nothing otherwise.
std::optional<Members> callback_query(std::string_view target) {
  const std::string address =
      "http://127.0.0.1:" + std::to_string(kCallbackPort) + std::string(target);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || parsed->encoded_path() != kCallbackPath) return std::nullopt;
  return form_members(parsed->encoded_query());
}

// Exactly one `state` member, equal to the expected one. The comparison takes the same time
// whatever the bytes, so a local peer cannot learn the state a prefix at a time.
bool state_matches(const Members& members, std::string_view expected) {
  const std::string* state = nullptr;
  for (const auto& [name, value] : members) {
    if (name != "state") continue;
    if (state) return false;
    state = &value;
  }
  return state && state->size() == expected.size() &&
         support::encoding::constant_time_equal(*state, expected);
}

void wipe_members(Members& members) {
  for (auto& [name, value] : members) support::crypto::wipe(value);
}

}  // namespace

std::optional<std::string> callback(std::string_view line, std::string_view expected_state) {
  const auto split = words(line);
  if (split.size() < 2 || split[0] != "GET") return std::nullopt;
  auto members = callback_query(split[1]);
  if (!members) return std::nullopt;
  std::optional<std::string> code;
  if (state_matches(*members, expected_state)) {
    bool error = false;
    std::size_t codes = 0;
    for (const auto& [name, value] : *members) {
      if (name == "error") error = true;
      if (name == "code") {
        ++codes;
        code = value;
      }
    }
    if (error || codes != 1 || code->empty() || code->size() > kMaxCode) {
      if (code) support::crypto::wipe(*code);
      code.reset();
    }
  }
  wipe_members(*members);
  return code;
}

bool answers(std::string_view line, std::string_view expected_state) {
  const auto split = words(line);
  if (split.size() < 2) return false;
  auto members = callback_query(split[1]);
  if (!members) return false;
  const bool answer = state_matches(*members, expected_state);
  wipe_members(*members);
  return answer;
}

std::string callback_reply(bool accepted) {
  const std::string_view status = accepted ? "200 OK" : "400 Bad Request";
  const std::string_view body = accepted ? kAcceptedPage : kRefusedPage;
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\n"
      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

namespace {

// Bytes up to and including the first line feed, at most one byte above the line limit so an
// overlong line shows as such. Ends quietly at the peer's end of stream or on an error; `ok`
// tells which. Whatever arrived stays in `line` even when the wait is cut short.
asio::awaitable<void> read_request_line(tcp::socket& socket, std::string& line, bool& ok) {
  char chunk[kMaxRequestLine];
  while (line.size() <= kMaxRequestLine) {
    const std::size_t room = std::min(sizeof chunk, kMaxRequestLine + 1 - line.size());
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(chunk, room), asio::redirect_error(asio::use_awaitable, ec));
    const std::string_view got(chunk, n);
    const std::size_t feed = got.find('\n');
    line.append(got.substr(0, feed == std::string_view::npos ? n : feed + 1));
    if (feed != std::string_view::npos) break;
    if (ec == asio::error::eof) break;
    if (ec) {
      ok = false;
      break;
    }
  }
  support::crypto::wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
}

asio::awaitable<void> write_reply(tcp::socket& socket, const std::string& reply) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<std::optional<std::string>> receive(tcp::acceptor& listener,
                                                    std::string expected_state,
                                                    const SignInSettings& settings) {
  std::optional<std::string> outcome;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) break;

    std::string line;
    bool read_ok = true;
    const bool in_time = co_await support::async::with_timeout(
        read_request_line(socket, line, read_ok), settings.read_limit);
    const bool whole = in_time && read_ok && line.size() <= kMaxRequestLine;
    std::string text = support::encoding::lossy_utf8(line);
    support::crypto::wipe(line);
    std::optional<std::string> code;
    if (whole) code = callback(text, expected_state);
    co_await support::async::with_timeout(write_reply(socket, callback_reply(code.has_value())),
                                          settings.write_limit);
    const bool answer = answers(text, expected_state);
    support::crypto::wipe(text);
    socket.close(ec);
    if (answer) {
      outcome = std::move(code);
      break;
    }
    if (code) support::crypto::wipe(*code);
  }
  boost::system::error_code ignored;
  listener.close(ignored);
  co_return outcome;
}

}  // namespace orbivel_desktop::account
