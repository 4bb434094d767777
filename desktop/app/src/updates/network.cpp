// The catalog's HTTPS requests and the activity probe's websocket: the only file of the updates
// that includes Beast.
#include "updates/network.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "libclient/update_probe.hpp"
#include "transport/connect.hpp"
#include "transport/streams.hpp"

namespace orbivel_desktop::updates {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using support::unexpected;

// Host is the bare form for resolving and certificate checks, while authority is the form the Host
// header needs. For an IPv6 literal, host is "::1" and authority "[::1]:8443".
struct Target {
  std::string host;
  std::string port;
  std::string authority;
  std::string resource;  // path and query
};

// Gives nothing unless the URL is absolute, uses https, names a host and has no user info. A
// fragment is dropped, as it is not part of a request.
std::optional<Target> target_of(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view address = *parsed;
  if (address.scheme_id() != boost::urls::scheme::https || address.encoded_host().empty() ||
      address.has_userinfo()) {
    return std::nullopt;
  }
  Target target;
  switch (address.host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = address.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      target.host = address.host_ipv6_address().to_string();
      break;
    default:
      target.host = std::string(address.encoded_host());
      break;
  }
  if (target.host.empty()) return std::nullopt;
  // A port may be present but empty, as in "host:", which also means the default of 443.
  target.port = address.has_port() && !address.port().empty() ? std::string(address.port())
                                                              : std::string("443");
  target.authority = std::string(address.encoded_host_and_port());
  target.resource = std::string(address.encoded_path());
  // A request line needs a path, so an empty one becomes "/"; with a query the result is "/?a=b".
  if (target.resource.empty()) target.resource = "/";
  if (address.has_query()) target.resource += "?" + std::string(address.encoded_query());
  return target;
}

}  // namespace

// The arguments are taken by value because the coroutine keeps using them after it suspends. A
// status other than 200 is a reply and not a failure, and redirects are not followed, so the
// caller has to look at the status.
asio::awaitable<support::Expected<HttpReply, HttpFailure>> https_get(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, HttpLimits limits,
    BodyProgress progress) {
  boost::system::error_code ec;
  auto target = target_of(url);
  if (!target) co_return unexpected(HttpFailure::no_client);

  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Given anchors replace the system's trust store rather than add to it.
  if (limits.trust_anchors_pem.empty()) {
    tls.set_default_verify_paths(ec);
  } else {
    tls.add_certificate_authority(asio::buffer(limits.trust_anchors_pem), ec);
  }
  if (ec) co_return unexpected(HttpFailure::no_client);
  tls.set_verify_mode(asio::ssl::verify_peer);

  http::request<http::empty_body> request;
  request.method(http::verb::get);
  request.target(target->resource);
  request.version(11);
  request.set(http::field::host, target->authority);
  // set() replaces a field of the same name, so a caller's Host header would win over the one
  // above, and of two equal names the last stays.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.prepare_payload();

  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limits.total;
  asio::ssl::stream<beast::tcp_stream> stream(executor, tls);
  auto& lowest = beast::get_lowest_layer(stream);
  // This is a fixed point in time, set before the name is resolved, so slow resolving leaves less
  // time for connecting. The total limit still wins if it is the shorter one.
  lowest.expires_at(std::min(deadline, started + limits.connect));

  tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(
      target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(HttpFailure::no_reply);
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(HttpFailure::no_reply);
  // From here on only the total limit applies; with the connect limit still in place, a long
  // download would be cut off.
  lowest.expires_at(deadline);

  // Server name indication is defined for host names only, so it is sent just when the host does
  // not parse as an IP address.
  boost::system::error_code not_ip;
  asio::ip::make_address(target->host, not_ip);
  if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
    co_return unexpected(HttpFailure::no_client);
  }
  // Peer verification alone accepts a valid certificate for any host; this callback also ties it
  // to the requested one. It must be set before the handshake, which is when it runs.
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(HttpFailure::no_reply);
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(HttpFailure::no_reply);

  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(boost::none);  // the status decides first whether the body is read at all
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(HttpFailure::no_reply);
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(parser.get().result_int());
  if (const auto length = parser.content_length()) reply.declared_length = *length;
  // The body of such a reply is not read, so reply.body stays empty while the status and any
  // declared length are filled in.
  if (reply.status != 200) co_return reply;
  // A declared length over the limit fails before any more of the body is read. Chunked bodies and
  // those that run to the end of the connection declare none; the limit set next stops them as
  // they arrive.
  if (reply.declared_length && *reply.declared_length > limits.max_body) {
    co_return unexpected(HttpFailure::too_large);
  }
  parser.body_limit(limits.max_body);
  std::uint64_t reported = 0;
  while (!parser.is_done()) {
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) co_return unexpected(HttpFailure::too_large);
    // A body that runs to the end of the connection ends with it, close_notify or not: what it
    // holds is checked after (as a document or against its signature).
    if ((ec == asio::ssl::error::stream_truncated || ec == http::error::end_of_stream) &&
        parser.need_eof()) {
      // put_eof marks the parser as done, which ends the loop after a last progress report. With a
      // declared length need_eof() is false, so 600 bytes of a promised 1000 end as broken_body
      // below.
      boost::system::error_code eof;
      parser.put_eof(eof);
      if (eof) co_return unexpected(HttpFailure::broken_body);
    } else if (ec) {
      co_return unexpected(HttpFailure::broken_body);
    }
    const std::uint64_t received = parser.get().body().size();
    // Progress gets the running total, not the size of the last piece, and is skipped when a read
    // added nothing to the body, such as one that held only chunk framing.
    if (progress && received != reported) progress(received, reply.declared_length);
    reported = received;
  }
  reply.body = std::move(parser.get().body());
  co_return reply;
}

// Every failure, from connecting to an unexpected message, gives the same empty result; a caller
// learns only whether an activity was received.
asio::awaitable<std::optional<std::string>> probe_activity(std::string address, std::string pin,
                                                           std::string device_id,
                                                           std::string token) {
  auto tls = co_await transport::connect_tls(std::move(address), std::move(pin));
  if (!tls) co_return std::nullopt;
  auto& socket = tls->impl().stream;
  // The websocket holds just a reference to the stream inside tls, so tls must stay alive as long
  // as ws does.
  websocket::stream<transport::TlsStream&> ws(socket);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = websocket::stream_base::none();  // the caller's limit holds
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
  // Applies to outgoing messages; incoming ones are checked with got_binary() in the loop.
  ws.binary(true);
  // A longer message makes the read fail, which bounds the buffer's memory.
  ws.read_message_max(kProbeMessageBytes);
  // Pings are answered by the stream itself; each still counts as one of the messages. A pong
  // is a message of a kind that ends the probe. The stream handles control frames from what it
  // already holds: only a connection that ends stops the read they arrive in.
  std::size_t messages = 0;
  bool other_kind = false;
  // Runs inside the pending async_read. A close frame is left alone because the read then ends
  // with an error by itself. Pings share the counter with data messages, so a peer can't keep the
  // probe alive by sending only pings.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    if (kind == websocket::frame_type::pong) other_kind = true;
    if (other_kind || ++messages >= kProbeMessages) {
      boost::system::error_code ignored;
      socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
  });

  boost::system::error_code ec;
  co_await ws.async_handshake(tls->authority(), "/", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  libclient::updates::UpdateActivityProbe probe(std::move(device_id), std::move(token));
  auto hello = probe.hello();
  if (!hello) co_return std::nullopt;
  co_await ws.async_write(asio::buffer(*hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;

  beast::flat_buffer buffer;
  // Each round reads one message and hands it to the probe, which answers with an activity, a
  // frame to send back, or neither. An activity ends the loop; otherwise reading goes on until the
  // message limit is reached.
  while (messages < kProbeMessages) {
    // async_read appends to the buffer, so without this the next message would be joined to the
    // last one.
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // The flags are tested besides ec because a read may still complete from bytes already
    // received after the callback has shut the socket down.
    if (ec || other_kind || messages >= kProbeMessages) co_return std::nullopt;
    ++messages;
    if (!ws.got_binary()) co_return std::nullopt;
    const auto data = buffer.cdata();
    auto step = probe.receive(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!step) co_return std::nullopt;
    if (step->activity) co_return std::move(step->activity);
    if (step->frame) {
      // The frame belongs to step, which outlives the awaited write; the buffer passed to the
      // write is only a view of it.
      co_await ws.async_write(asio::buffer(*step->frame),
                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

}  // namespace orbivel_desktop::updates
