// The one translation unit of the local runtime that speaks websocket over TLS.
#include "instance/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/multi/manager/session_manager.hpp"
#include "data_directory/socket_address.hpp"
#include "net/tls.hpp"
#include "support/crypto/random.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_agent::instance {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace manager = agent_protocol_core::multi::manager;
namespace rpc = agent_protocol_contracts::rpc;
using tcp = asio::ip::tcp;
using Outcome = support::Expected<void, Error>;

// Hands the error code back as the first tuple element instead of throwing, which is why the
// awaits below unpack [error, ...].
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kClientKind = "desktop-discovery";
constexpr std::string_view kServerName = "localhost";
// An agent answers a close at once; a peer that does not is not waited for.
constexpr auto kCloseGrace = std::chrono::milliseconds(250);

Outcome failed(std::string_view reason) {
  return support::unexpected(Error(std::string(reason)));
}

// "local-probe-" and 32 lowercase hexadecimal digits, fresh for every probe.
std::optional<std::string> probe_device_id() {
  auto bytes = support::crypto::random_bytes(16);
  if (!bytes) return std::nullopt;
  return "local-probe-" +
         support::encoding::hex_encode(support::encoding::ByteView(bytes->data(), bytes->size()));
}

std::optional<tcp::endpoint> endpoint_of(const std::string& addr) {
  auto parsed = data_directory::parse_socket_address(addr);
  if (!parsed || parsed->port == 0) return std::nullopt;
  boost::system::error_code error;
  auto ip = asio::ip::make_address(parsed->ip(), error);
  if (error || ip.is_unspecified()) return std::nullopt;
  return tcp::endpoint(ip, parsed->port);
}

// Text, ping, pong and close frames are passed over; the first binary message decides.
asio::awaitable<Outcome> await_welcome(websocket::stream<asio::ssl::stream<tcp::socket>>& ws,
                                       manager::SessionManager& session) {
  boost::beast::flat_buffer buffer;
  while (true) {
    // async_read appends to the buffer. Without this, a skipped text message would remain in front
    // of the next binary one and spoil its decoding.
    buffer.clear();
    auto [error, n] = co_await ws.async_read(buffer, kAwait);
    (void)n;
    // Three forms of the peer hanging up: a websocket close, a plain end of stream, and a TCP
    // close without the TLS closing alert. They share one reason, apart from genuine read errors.
    if (error == websocket::error::closed || error == asio::error::eof ||
        error == asio::ssl::error::stream_truncated) {
      co_return failed("closed_before_welcome");
    }
    if (error) co_return failed("read_failed");
    if (!ws.got_binary()) continue;
    // A flat_buffer keeps its bytes contiguous, so a single view covers the whole message.
    auto data = buffer.cdata();
    auto envelope = agent_protocol_core::framing::decode(
        std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!envelope) co_return failed("invalid_response");
    if (!envelope->body || !std::holds_alternative<rpc::Welcome>(*envelope->body)) {
      co_return failed("rejected");
    }
    // Receiving a Welcome is not enough: the session that produced the hello must accept it as
    // well, and its refusal is reported as a protocol mismatch.
    auto outcome = session.on_envelope(std::move(*envelope));
    if (!std::holds_alternative<manager::manager_event::Welcome>(outcome)) {
      co_return failed("incompatible_protocol");
    }
    co_return Outcome();
  }
}

}  // namespace

// Connects to the recorded agent and succeeds only once it has answered the hello with an
// acceptable Welcome. The stage is set before each step, so a caller that cancels midway can tell
// where it stopped; the checks ahead of "tcp" touch no network and stay under the caller's stage.
// The target is taken by value to live through the suspensions, while the stage cell must outlive
// the coroutine.
asio::awaitable<Outcome> authenticate_probe(net::PairingInfo target, StageCell& stage) {
  auto endpoint = endpoint_of(target.addr);
  if (!endpoint) co_return failed("invalid_address");
  if (target.token.empty()) co_return failed("invalid_trust_record");
  auto fingerprint = net::tls::fingerprint(target.cert_pem);
  if (!fingerprint) co_return failed("invalid_certificate");
  // The record must agree with itself: the fingerprint is recomputed from cert_pem, the
  // certificate the TLS context is built from below.
  if (*fingerprint != target.fingerprint) co_return failed("invalid_trust_record");

  stage.set("tcp");
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  if (auto [error] = co_await socket.async_connect(*endpoint, kAwait); error) {
    co_return failed("connection_failed");
  }

  stage.set("tls");
  auto context = net::tls::client_tls_config(target.cert_pem);
  if (!context) co_return failed("invalid_certificate");
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), **context);
  // Must precede the handshake, because the name travels in the client's first TLS message. It is
  // the same whatever address is dialled.
  if (!net::tls::set_server_name(ws.next_layer().native_handle(), kServerName)) {
    co_return failed("invalid_server_name");
  }
  if (auto [error] =
          co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
      error) {
    co_return failed("handshake_failed");
  }

  stage.set("websocket");
  std::string host =
      endpoint->address().is_v6()
          ? "[" + endpoint->address().to_string() + "]:" + std::to_string(endpoint->port())
          : endpoint->address().to_string() + ":" + std::to_string(endpoint->port());
  if (auto [error] = co_await ws.async_handshake(host, "/", kAwait); error) {
    co_return failed("handshake_failed");
  }

  auto device_id = probe_device_id();
  if (!device_id) co_return failed("encoding_failed");
  // One session serves both directions: it makes the hello here and judges the reply in
  // await_welcome.
  manager::SessionManager session(std::move(*device_id), target.token);
  stage.set("authentication");
  auto frame = agent_protocol_core::framing::encode(session.hello(kClientKind));
  if (!frame) co_return failed("encoding_failed");
  // Beast sends text messages by default, and the encoded frame is binary data.
  ws.binary(true);
  if (auto [error, n] = co_await ws.async_write(asio::buffer(*frame), kAwait); error) {
    (void)n;
    co_return failed("write_failed");
  }

  auto welcome = co_await await_welcome(ws, session);
  // A failed probe skips the closing handshake; the connection is dropped as the stream is
  // destroyed.
  if (!welcome) co_return welcome;

  // A close without code. Its answer is waited for only briefly, and no failure of it changes
  // the probe's success.
  ws.set_option(
      websocket::stream_base::timeout{kCloseGrace, websocket::stream_base::none(), false});
  (void)co_await ws.async_close(websocket::close_reason(), kAwait);
  co_return Outcome();
}

}  // namespace orbivel_agent::instance
