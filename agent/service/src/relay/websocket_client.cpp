// The client side of the relay's websockets: the one place here that knows Beast.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/tls.hpp"
#include "relay/connector.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_agent::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using support::Expected;
using support::unexpected;

// Makes each operation return its error code in a tuple instead of throwing it.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
// With auto_fragment on, a message larger than this buffer is sent as several frames.
constexpr std::size_t kWriteBuffer = 128 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(1);

// Adapts a Beast websocket to RelaySocket, over plain TCP or over TLS depending on Next. The
// handshakes are done from outside through stream(), before the socket is handed out.
template <typename Next>
class BeastRelaySocket final : public RelaySocket {
 public:
  BeastRelaySocket(Next next, std::size_t limit) : ws_(std::move(next)), limit_(limit) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = websocket::stream_base::none();  // the dial bounds it
    // No idle timeout or automatic pings here: the code that uses the socket sets its own time
    // limits.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.write_buffer_bytes(kWriteBuffer);
    ws_.auto_fragment(true);
    // A longer message makes the read fail, so it is never delivered in part.
    ws_.read_message_max(limit);
    ws_.binary(true);
  }

  websocket::stream<Next>& stream() { return ws_; }

  asio::awaitable<Expected<std::optional<lan::SocketMessage>, Error>> read() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, kUseAwaitable);
    (void)size;
    // A close frame and a bare end of the TCP stream both count as an orderly end, returned as an
    // empty optional. Other errors are reported as failures.
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      co_return std::optional<lan::SocketMessage>();
    }
    if (ec) co_return unexpected(Error("websocket read failed: " + ec.message()));
    co_return lan::SocketMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<Expected<void, Error>> write(std::span<const std::uint8_t> message) override {
    auto [ec, size] =
        co_await ws_.async_write(asio::buffer(message.data(), message.size()), kUseAwaitable);
    (void)size;
    if (ec) co_return unexpected(Error("websocket write failed: " + ec.message()));
    co_return Expected<void, Error>();
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    // The flag is set before the first wait, so a second call made while the close is in progress
    // returns at once.
    if (closing_) co_return;
    closing_ = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    (void)co_await support::async::with_timeout(close_frame(why), kCloseGrace);
  }

  // Can lower the limit or bring it back up, but not past the one given at construction: with
  // limit_ at 65536, asking for 1048576 leaves 65536.
  void set_read_limit(std::size_t bytes) override {
    // The connection code raises its limit after admission; the stream's own limit stays.
    ws_.read_message_max(std::min(bytes, limit_));
  }

  // Shuts the TCP socket beneath any TLS layer, sending neither a close frame nor a TLS goodbye; a
  // read in progress then ends with an error. Errors are ignored, as the connection may already be
  // gone.
  void abort() override {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Passes on pings as true and pongs as false, and leaves out close frames, which the read
  // reports as the end. Beast calls the handler only while a read is in progress and answers pings
  // itself.
  void on_control_frame(std::function<void(bool ping)> handler) override {
    ws_.control_callback(
        [handler = std::move(handler)](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::ping) handler(true);
          if (kind == websocket::frame_type::pong) handler(false);
        });
  }

 private:
  asio::awaitable<void> close_frame(websocket::close_reason why) {
    auto [ec] = co_await ws_.async_close(why, kUseAwaitable);
    (void)ec;
  }

  websocket::stream<Next> ws_;
  // The ceiling for set_read_limit, fixed when the socket is created.
  std::size_t limit_;
  bool closing_ = false;
};

struct Endpoint {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
};

// Resolves path against the gateway URL by the usual rules for relative references, so the base's
// last segment is replaced: a base path of /v1/ with "agent" gives /v1/agent, but /v1 gives
// /agent.
Expected<Endpoint, Error> endpoint_of(std::string_view gateway_url, std::string_view path) {
  auto base = boost::urls::parse_uri(gateway_url);
  if (!base) return unexpected(Error(base.error().message()));
  auto reference = boost::urls::parse_relative_ref(path);
  if (!reference) return unexpected(Error(reference.error().message()));
  boost::urls::url url(*base);
  auto resolved = url.resolve(*reference);
  if (!resolved) return unexpected(Error(resolved.error().message()));
  Endpoint e;
  if (url.scheme() == "wss") {
    e.secure = true;
  } else if (url.scheme() != "ws") {
    return unexpected(Error("Invalid relay scheme"));
  }
  e.host = url.host_address();
  // Without an explicit port, the scheme decides: 443 for wss, 80 for ws.
  e.port = url.has_port() ? std::string(url.port()) : (e.secure ? "443" : "80");
  // A request target can't be empty, so an empty path is sent as a slash; the query, if there is
  // one, is added after it.
  e.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) e.target += "?" + std::string(url.encoded_query());
  return e;
}

// Refuses control characters other than tab. A line break in the value would end the Authorization
// header and start another one.
bool header_safe(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would wrongly fall below 0x20
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

template <typename Socket>
asio::awaitable<Expected<void, Error>> upgrade(Socket& socket, const Endpoint& e,
                                               std::string authorization) {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and "443" give
  // "[::1]:443".
  const std::string host =
      e.host.find(':') != std::string::npos ? "[" + e.host + "]:" + e.port : e.host + ":" + e.port;
  // Must be set before the handshake, because the decorator adds the credential to that request.
  socket.stream().set_option(websocket::stream_base::decorator(
      [authorization = std::move(authorization)](websocket::request_type& request) {
        request.set(beast::http::field::authorization, authorization);
      }));
  auto [ec] = co_await socket.stream().async_handshake(host, e.target, kUseAwaitable);
  if (ec) co_return unexpected(Error("relay websocket handshake failed: " + ec.message()));
  co_return Expected<void, Error>();
}

// Resolves, connects, does the TLS handshake for wss and then upgrades to a websocket, stopping at
// the first failure. It sets no time limits of its own; dial bounds all the steps together. The
// arguments are taken by value, so the coroutine frame owns them across its waits.
asio::awaitable<Expected<std::shared_ptr<RelaySocket>, Error>> open_socket(
    Endpoint e, std::string authorization, std::size_t limit, Settings settings) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(e.host, e.port, kUseAwaitable);
  if (resolve_error) co_return unexpected(system_error(resolve_error));
  beast::tcp_stream tcp_stream(executor);
  // Tries the resolved addresses in turn until one accepts.
  auto [connect_error, connected] = co_await tcp_stream.async_connect(endpoints, kUseAwaitable);
  (void)connected;
  if (connect_error) co_return unexpected(system_error(connect_error));
  // Turns off Nagle's algorithm, so that small messages aren't held back to be merged.
  tcp_stream.socket().set_option(tcp::no_delay(true));

  if (!e.secure) {
    auto socket =
        std::make_shared<BeastRelaySocket<beast::tcp_stream>>(std::move(tcp_stream), limit);
    auto upgraded = co_await upgrade(*socket, e, std::move(authorization));
    SUPPORT_CO_RETURN_IF_ERROR(upgraded);
    co_return std::shared_ptr<RelaySocket>(std::move(socket));
  }

  // A context from the settings takes precedence over the system's trust anchors.
  std::shared_ptr<asio::ssl::context> context = settings.tls;
  if (!context) {
    // Loaded on the first dial that needs it and shared by later ones.
    static const auto web = net::tls::web_client_tls_config();
    if (!web) co_return unexpected(web.error());
    context = *web;
  }
  using Secure = beast::ssl_stream<beast::tcp_stream>;
  auto socket =
      std::make_shared<BeastRelaySocket<Secure>>(Secure(std::move(tcp_stream), *context), limit);
  // Has to come before the handshake, which sends the name and matches the certificate against it.
  auto named = net::tls::set_server_name(socket->stream().next_layer().native_handle(), e.host);
  SUPPORT_CO_RETURN_IF_ERROR(named);
  auto [tls_error] = co_await socket->stream().next_layer().async_handshake(
      asio::ssl::stream_base::client, kUseAwaitable);
  if (tls_error) co_return unexpected(system_error(tls_error));
  auto upgraded = co_await upgrade(*socket, e, std::move(authorization));
  SUPPORT_CO_RETURN_IF_ERROR(upgraded);
  // The context outlives the socket that refers to it.
  co_return std::shared_ptr<RelaySocket>(socket.get(), [socket, context](RelaySocket*) {});
}

}  // namespace

// The views are read only before the first wait, and what open_socket needs is copied into its
// arguments. They must still be valid when the returned awaitable is first awaited.
asio::awaitable<Expected<std::shared_ptr<RelaySocket>, Error>> dial(std::string_view gateway_url,
                                                                    std::string_view path,
                                                                    std::string_view ticket,
                                                                    std::size_t limit,
                                                                    const Settings& settings) {
  auto e = endpoint_of(gateway_url, path);
  SUPPORT_CO_RETURN_IF_ERROR(e);
  if (!header_safe(ticket)) co_return unexpected(Error("invalid relay credential"));
  // One time limit covers everything from name lookup to the websocket upgrade. An empty result
  // means that time ran out, while a failed step comes back as an error inside it.
  auto opened = co_await support::async::with_timeout(
      open_socket(std::move(*e), "Bearer " + std::string(ticket), limit, settings), settings.dial);
  if (!opened) co_return unexpected(Error("relay connection timed out"));
  co_return std::move(*opened);
}

}  // namespace orbivel_agent::relay
