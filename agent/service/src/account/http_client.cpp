/*
 * Sends one HTTP request per call, a GET or a JSON POST, and returns the status with the body of a
 * successful reply. target_of splits the address and refuses plain http except to a loopback host;
 * send_json then resolves, connects and, for https, does the TLS handshake before exchange writes
 * the request and reads the reply. A status outside 200 to 299 is a result with an empty body, not
 * an error, so callers must check it. Connections are not reused, and redirects are not followed.
 */
#include "account/http_client.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "net/tls.hpp"

namespace orbivel_agent::account {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Target {
  bool tls = true;
  std::string host;
  std::string port;
  std::string path;
};

support::Unexpected<Error> fail(std::string_view code, std::string message) {
  return support::unexpected(net::http_error(code, std::move(message)));
}

// Accepts the name localhost or a literal loopback IP address. Other names are not looked up, so
// one that merely resolves to loopback returns false.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

support::Expected<Target, Error> target_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(net::kHttpUnavailable, "invalid address: " + parsed.error().message());
  Target t;
  t.host = parsed->host_address();
  if (parsed->scheme() == "https") {
    t.tls = true;
    t.port = parsed->has_port() ? std::string(parsed->port()) : "443";
  } else if (parsed->scheme() == "http" && is_loopback_host(t.host)) {
    t.tls = false;
    t.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  } else {
    return fail(net::kHttpUnavailable, "only https addresses are allowed");
  }
  // A request line needs a path, so an empty one becomes a slash. Path and query stay
  // percent-encoded as given, and a fragment is dropped.
  t.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

// Sends the request and reads the reply on an open stream; the stream's deadline is already set.
template <typename Stream>
asio::awaitable<support::Expected<HttpReply, Error>> exchange(
    Stream& stream, http::request<http::string_body> request, const HttpLimits& limits) {
  boost::system::error_code ec;
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(net::kHttpUnavailable, ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // With the parser's default limit, a very large declared length would fail the header read and
  // hide the status.
  parser.body_limit(boost::none);  // the status decides first whether the body is read at all
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(net::kHttpUnavailable, ec.message());

  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(parser.get().result_int());
  // The body of an error reply stays unread, so its size cannot turn the status into a too-large
  // failure.
  if (reply.status < 200 || reply.status > 299) co_return reply;
  // A declared length over the limit fails before the rest is read; a chunked reply declares none
  // and is stopped by the parser limit below.
  if (const auto length = parser.content_length(); length && *length > limits.max_body) {
    co_return fail(net::kHttpTooLarge, "body too large");
  }
  parser.body_limit(limits.max_body);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) co_return fail(net::kHttpTooLarge, "body too large");
  if (ec) co_return fail(net::kHttpIo, ec.message());
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace

asio::awaitable<support::Expected<HttpReply, Error>> post_json(
    std::string_view url, std::optional<std::string_view> credential, std::string body,
    const HttpLimits& limits) {
  // The returned awaitable still refers to url, credential and limits, so the caller must keep
  // them alive until it finishes; only body is moved in.
  return send_json(url, credential, std::move(body), limits);
}

asio::awaitable<support::Expected<HttpReply, Error>> send_json(
    std::string_view url, std::optional<std::string_view> credential,
    std::optional<std::string> body, const HttpLimits& limits) {
  auto target = target_of(url);
  SUPPORT_CO_RETURN_IF_ERROR(target);
  // Taken before the name lookup, so time spent on lookup and connect counts against limits.total.
  const auto started = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;

  http::request<http::string_body> request(body ? http::verb::post : http::verb::get, target->path,
                                           11);
  request.set(http::field::host, target->host);
  request.set(http::field::accept, "*/*");
  if (body) request.set(http::field::content_type, "application/json");
  if (credential) request.set(http::field::authorization, "Bearer " + std::string(*credential));
  if (body) {
    request.body() = std::move(*body);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    request.prepare_payload();
  }

  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_after(limits.connect);
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto endpoints = co_await resolver.async_resolve(
      target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(net::kHttpUnavailable, ec.message());
  co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(net::kHttpUnavailable, ec.message());
  // Replaces the connect deadline with the one for the whole call: with a total of 30 seconds and
  // 4 already spent, 26 remain for handshake, request and reply.
  tcp_stream.expires_at(started + limits.total);

  if (!target->tls) co_return co_await exchange(tcp_stream, std::move(request), limits);

  // Built once, on the first https request, and shared by later ones. Its error matters only when
  // limits.tls is empty, so a caller with its own context is unaffected.
  static const auto web = net::tls::web_client_tls_config();
  std::shared_ptr<asio::ssl::context> context = limits.tls;
  if (!context) {
    if (!web) co_return fail(net::kHttpUnavailable, web.error().message);
    context = *web;
  }
  // The deadline moves along with the connected stream, so it also bounds the handshake and the
  // exchange.
  asio::ssl::stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *context);
  auto named = net::tls::set_server_name(tls_stream.native_handle(), target->host);
  if (!named) co_return fail(net::kHttpUnavailable, named.error().message);
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(net::kHttpUnavailable, ec.message());
  co_return co_await exchange(tls_stream, std::move(request), limits);
}

}  // namespace orbivel_agent::account
