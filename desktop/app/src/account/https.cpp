/*
 * Performs one HTTPS request over a fresh TLS connection and returns the status, with the body for
 * a 2xx status. The work runs in a fixed order: check the address, set up TLS, build the message,
 * connect, shake hands, write, read the head and then perhaps the body. One error code is reused
 * by these steps, so it has to be tested before the next step overwrites it. The plain variant
 * wraps the detailed one and drops the timeout and connect flags. Nothing is kept between calls.
 */
#include "https.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace orbivel_desktop::account::https {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using support::unexpected;

// For failures where neither flag applies: an unusable address or TLS setup, and a body over the
// bound.
FailureDetail failed(Failure failure) {
  return FailureDetail{failure, false, false};
}

// A transport error after the connection was made: the stream's deadline shows as a timeout.
FailureDetail transport(Failure failure, const boost::system::error_code& ec) {
  return FailureDetail{failure, ec == beast::error::timeout, false};
}

}  // namespace

asio::awaitable<support::Expected<Reply, Failure>> exchange(Exchange request,
                                                            const Limits& limits) {
  auto reply = co_await exchange_detailed(std::move(request), limits);
  if (!reply) co_return unexpected(reply.error().failure);
  co_return std::move(*reply);
}

asio::awaitable<support::Expected<Reply, FailureDetail>> exchange_detailed(Exchange request,
                                                                           const Limits& limits) {
  boost::system::error_code ec;
  const boost::urls::url& address = request.address;
  if (address.scheme_id() != boost::urls::scheme::https || address.encoded_host().empty()) {
    co_return unexpected(failed(Failure::no_client));
  }
  std::string host;
  // An IPv6 host is written in brackets inside a URL, but the resolver and the certificate check
  // need the bare address: "[::1]" has to become "::1".
  switch (address.host_type()) {
    case boost::urls::host_type::ipv4:
      host = address.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = address.host_ipv6_address().to_string();
      break;
    default:
      host = std::string(address.encoded_host());
      break;
  }
  const std::string port = address.has_port() && !address.port().empty()
                               ? std::string(address.port())
                               : std::string("443");
  if (host.empty()) co_return unexpected(failed(Failure::no_client));
  std::string target(address.encoded_path());
  // An HTTP/1.1 request line needs a path, so an empty one is sent as "/".
  if (target.empty()) target = "/";

  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Given anchors replace the system's store instead of adding to it: with a PEM text set, a
  // certificate that chains to a system root alone fails the handshake.
  if (limits.trust_anchors_pem.empty()) {
    tls.set_default_verify_paths(ec);
  } else {
    tls.add_certificate_authority(asio::buffer(limits.trust_anchors_pem), ec);
  }
  if (ec) co_return unexpected(failed(Failure::no_client));
  tls.set_verify_mode(asio::ssl::verify_peer);

  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(target);
  message.version(11);
  message.set(http::field::host, std::string(address.encoded_host_and_port()));
  message.set(http::field::accept, "application/json");
  // set replaces a field of the same name, so a caller's header overrides the Host and Accept set
  // above, and of two entries with one name the later wins.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (request.body) {
    message.set(http::field::content_type, "application/json");
    message.body() = std::move(*request.body);
  }
  // Derives Content-Length from the body, so it must come after the body is in place.
  message.prepare_payload();

  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limits.total;
  asio::ssl::stream<beast::tcp_stream> stream(executor, tls);
  auto& lowest = beast::get_lowest_layer(stream);
  // The connect attempt ends at the earlier of the two limits: with the defaults of 3000 and 8000
  // ms that is 3 seconds after the start, with a total of 2000 ms it is 2.
  lowest.expires_at(std::min(deadline, started + limits.connect));

  tcp::resolver resolver(executor);
  const auto endpoints =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(FailureDetail{Failure::no_reply, false, true});
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(FailureDetail{Failure::no_reply, ec == beast::error::timeout, true});
  // Replaces the connect limit for the handshake, the write and the reads. The deadline still
  // counts from the start: if 2 of 8 seconds are gone, 6 remain for all of them together.
  lowest.expires_at(deadline);

  boost::system::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  // The TLS server name extension carries host names and not IP literals, so it is set when the
  // host does not parse as an address.
  if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return unexpected(failed(Failure::no_client));
  }
  // Peer verification alone accepts a trusted certificate issued for another host; this callback
  // ties it to the requested one and must be installed before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(transport(Failure::no_reply, ec));

  co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(transport(Failure::no_reply, ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // the status decides first whether the body is read at all
  // A reply to HEAD may announce a length but has no body; without this the parser would wait for
  // one.
  if (request.method == "HEAD") parser.skip(true);
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(transport(Failure::no_reply, ec));
  Reply reply;
  reply.status = static_cast<std::uint16_t>(parser.get().result_int());
  if (reply.status < 200 || reply.status > 299) co_return reply;
  // Refuses an announced length before reading the body: with a bound of 65,536, that length
  // passes and 65,537 does not. A chunked reply announces none, so the parser's own limit below
  // catches it while reading.
  if (const auto length = parser.content_length(); length && *length > limits.max_body) {
    co_return unexpected(failed(Failure::too_large));
  }
  parser.body_limit(limits.max_body);
  // The same buffer and parser must go on here, because reading the head may already have pulled
  // in the first bytes of the body.
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) co_return unexpected(failed(Failure::too_large));
  if (ec) co_return unexpected(transport(Failure::broken_body, ec));
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace orbivel_desktop::account::https
