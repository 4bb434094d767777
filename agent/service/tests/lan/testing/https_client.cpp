/*
 * Composes raw HTTP/1.1 requests and exchanges them over a blocking TLS connection. `connect` sets
 * up the pinned context, the socket and the handshake in that order, and reports the failing step
 * as text. `send` writes the bytes untouched, and `receive` collects input until reading fails or
 * ends, then splits it into status, headers and body. Since reading runs to the end of the stream,
 * a connection yields one answer. `https_exchange` chains the three steps for a single request.
 */
#include "lan/testing/https_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "net/tls.hpp"

namespace orbivel_agent::lan::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Changes ASCII letters only, independent of the locale, which is enough for header names.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

HttpAnswer parse(std::string raw) {
  HttpAnswer answer;
  answer.raw = raw;
  // Without the blank line that ends the headers, the answer keeps status 0 and just the raw text.
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  // `head` and the views cut from it point into `raw`, so `raw` must stay unchanged until parsing
  // is done.
  std::string_view head = std::string_view(raw).substr(0, end);
  const std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // Twelve characters are the nine of "HTTP/1.1 " plus a three-digit status.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return answer;
  answer.status = std::stoi(std::string(status_line.substr(9, 3)));
  // In "HTTP/1.1 404 Not Found" the digits sit at 9 to 11, a space at 12, and the reason starts at
  // 13. A line that ends after the digits gives an empty reason.
  answer.reason = status_line.size() > 13 ? std::string(status_line.substr(13)) : "";
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t next = rest.find("\r\n");
    std::string_view line = rest.substr(0, next);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Splits at the first colon, so "Host: a:1" gives "a:1". When a name repeats, the last value
      // replaces earlier ones; a line without a colon is skipped.
      answer.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    // The last header line has no line break of its own, because `head` stops before the blank
    // line.
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
  // Everything after the four-byte separator, as received: neither a content-length nor a chunked
  // encoding is interpreted.
  answer.body = raw.substr(end + 4);
  return answer;
}

}  // namespace

std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  request += "Host: agent\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
    has_length = has_length || lower(name) == "content-length";
  }
  // A length given by the caller, in whatever letter case, is left alone, so a test can send one
  // that does not match the body.
  if (!body.empty() && !has_length)
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  return request;
}

struct HttpsConnection::Impl {
  // The stream refers to both `io` and `tls`, so they are declared before it: members are built in
  // that order and destroyed in reverse.
  explicit Impl(net::tls::Context context) : tls(std::move(context)), stream(io, *tls) {}
  asio::io_context io;
  net::tls::Context tls;  // accepts only the pinned certificate
  asio::ssl::stream<tcp::socket> stream;
};

HttpsConnection::HttpsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsConnection::~HttpsConnection() = default;

std::pair<std::unique_ptr<HttpsConnection>, std::string> HttpsConnection::connect(
    const Options& options) {
  auto pinned = net::tls::pinned_client_tls_config(options.fingerprint);
  if (!pinned) return {nullptr, "tls: " + pinned.error().message};
  auto impl = std::make_unique<Impl>(std::move(*pinned));
  boost::system::error_code ec;
  auto& socket = impl->stream.lowest_layer();
  socket.connect(tcp::endpoint(asio::ip::make_address(options.host), options.port), ec);
  if (ec) return {nullptr, "connect: " + ec.message()};
  // Blocking calls give up after the time limit.
  timeval limit{};
  limit.tv_sec = options.time_limit.count() / 1000;
  // Splits milliseconds into whole seconds and the rest in microseconds: 1500 becomes 1 and
  // 500000.
  limit.tv_usec = static_cast<suseconds_t>((options.time_limit.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  impl->stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {nullptr, "tls: " + ec.message()};
  // The constructor is private, which `std::make_unique` cannot reach, hence the plain `new`.
  return {std::unique_ptr<HttpsConnection>(new HttpsConnection(std::move(impl))), ""};
}

bool HttpsConnection::send(std::string_view bytes) {
  boost::system::error_code ec;
  // `asio::write` repeats partial writes until all bytes are out or an error occurs.
  asio::write(impl_->stream, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

HttpAnswer HttpsConnection::receive() {
  std::string raw;
  char buffer[16384];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = impl_->stream.read_some(asio::buffer(buffer), ec);
    // Appended before the error is looked at, so bytes that arrived before the end are kept for
    // parsing. An error of whatever kind ends the loop.
    raw.append(buffer, n);
    if (ec) break;
  }
  return parse(std::move(raw));
}

HttpAnswer https_exchange(const HttpsConnection::Options& options, std::string_view request) {
  auto [connection, error] = HttpsConnection::connect(options);
  // The error text travels in `reason`, next to status 0.
  if (!connection) return HttpAnswer{0, error, {}, {}, {}};
  // The result is not checked: an answer the agent sent before closing can still be read even if
  // the write failed.
  connection->send(request);
  return connection->receive();
}

}  // namespace orbivel_agent::lan::testing
