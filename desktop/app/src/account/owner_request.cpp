/*
 * Sends one HTTP/1.1 request over TLS to the agent a connection names, with the owner token as
 * bearer credential, and hands back the status and body. exchange turns away a connection without
 * an owner, then lets run connect, write and read under one time limit. run opens a new connection
 * for each request and builds its bytes with request_head. loopback_address stands apart: it
 * judges the text of an address and connects to nothing.
 */
#include "account/owner_request.hpp"

#include <charconv>
#include <span>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "support/async/timeout.hpp"
#include "transport/connect.hpp"
#include "transport/http_response.hpp"

namespace orbivel_desktop::account::owner_api {

namespace asio = boost::asio;
using support::unexpected;

std::optional<bool> loopback_address(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    // In "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // A bare IPv6 literal has more than one colon and no brackets.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned number = 0;
  // from_chars stops at the first character that is no digit, so the end must be compared too:
  // "80x" parses as 80 but is refused.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

std::string request_head(std::string_view method, std::string_view path, std::string_view authority,
                         std::string_view owner_token, std::size_t body_length) {
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(authority).append("\r\n");
  head.append("Authorization: Bearer ").append(owner_token).append("\r\n");
  head.append("Content-Type: application/json\r\n");
  head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
  head.append("Connection: close\r\n\r\n");
  return head;
}

namespace {

asio::awaitable<support::Result<Reply>> run(supervisor::AgentConnection connection,
                                            std::string method, std::string path, std::string body,
                                            Limits limits) {
  auto tls = co_await transport::connect_tls(connection.address, connection.cert_pem);
  if (!tls) co_return unexpected(std::move(tls).error());
  std::string bytes =
      request_head(method, path, tls->authority(), connection.owner->token, body.size());
  bytes += body;
  // The result is kept and looked at only after the bytes are overwritten, so a failed write
  // clears the token as well.
  auto written = co_await tls->write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // The head holds the owner token: it does not outlive the write.
  std::fill(bytes.begin(), bytes.end(), '\0');
  if (!written)
    co_return support::fail("account.owner_unreachable", std::string(limits.unreachable));
  auto response = co_await transport::read_http_response_progress(*tls, limits.max_body, {});
  if (!response) co_return unexpected(std::move(response).error());
  co_return Reply{response->status, std::string(response->body.begin(), response->body.end())};
}

}  // namespace

asio::awaitable<support::Result<Reply>> exchange(const supervisor::AgentConnection& connection,
                                                 std::string method, std::string path,
                                                 std::string body, Limits limits) {
  if (!connection.owner)
    co_return support::fail("account.owner_unreachable", std::string(limits.unreachable));
  // The limit covers connecting, writing and reading together. An empty `done` means the time ran
  // out; otherwise it holds run's own result, which may still be a failure.
  auto done = co_await support::async::with_timeout(
      run(connection, std::move(method), std::move(path), std::move(body), limits), limits.time);
  if (!done) co_return support::fail("account.owner_timed_out", std::string(limits.timed_out));
  co_return std::move(*done);
}

}  // namespace orbivel_desktop::account::owner_api
