/*
 * Turns a TLS stream into a MessageSocket by completing the websocket handshake, then carries
 * whole messages over it. The factory at the end builds the socket, awaits the handshake and hands
 * the socket out only on success. From then on, reads and writes report failures as values. There
 * are two ways to end it: close negotiates with the peer for a bounded time, and abort cuts the
 * TCP connection at once.
 */
#include "lan/websocket_accept.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/async/timeout.hpp"
#include "support/async/watch.hpp"

namespace orbivel_agent::lan {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using support::Expected;
using support::unexpected;

namespace {

// Makes the Beast calls below yield their error code as a tuple element instead of throwing it.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

class BeastSocket : public MessageSocket {
 public:
  BeastSocket(TlsStream stream, const ConnectionSettings& settings)
      : ws_(std::move(stream)), close_grace_(settings.close_grace) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = settings.handshake_timeout;
    // With no idle timeout and no pings, Beast does not end a connection for being quiet; its
    // handshake timeout still applies.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.write_buffer_bytes(settings.write_buffer);
    ws_.auto_fragment(true);
    // The first limit, which set_read_limit can replace later; a message that exceeds the limit in
    // force makes the read fail.
    ws_.read_message_max(settings.max_message_before_admission);
    ws_.binary(true);
  }

  asio::awaitable<Expected<void, Error>> accept(std::string already_read) {
    // These bytes were taken from the stream earlier, and Beast parses them ahead of anything it
    // reads itself.
    auto [ec] = co_await ws_.async_accept(asio::buffer(already_read), kUseAwaitable);
    if (ec) co_return unexpected(Error("websocket handshake failed: " + ec.message()));
    co_return Expected<void, Error>();
  }

  asio::awaitable<Expected<std::optional<SocketMessage>, Error>> read() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, kUseAwaitable);
    (void)size;
    // A completed websocket close is the normal end, told apart from a failure by an empty
    // optional.
    if (ec == websocket::error::closed) co_return std::optional<SocketMessage>();
    if (ec) co_return unexpected(Error("websocket read failed: " + ec.message()));
    co_return SocketMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<Expected<void, Error>> write(std::span<const std::uint8_t> message) override {
    if (closing_) co_return unexpected(Error("websocket is closing"));
    // The message is a view, so the caller must keep its bytes until the write completes. It must
    // also not start a second write before then, as Beast allows one at a time.
    auto [ec, size] =
        co_await ws_.async_write(asio::buffer(message.data(), message.size()), kUseAwaitable);
    (void)size;
    if (ec) co_return unexpected(Error("websocket write failed: " + ec.message()));
    co_return Expected<void, Error>();
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    // Beast's close waits for the peer's answering close frame; a peer that never answers must
    // not hold the socket, so the wait is bounded and the transport then cut.
    // One close frame, whoever asks first: the connection and its revocation watcher may both,
    // and the later one waits until the frame has gone out.
    if (closing_) {
      auto closed = closed_.subscribe();
      (void)co_await closed.wait_for([](bool done) { return done; });
      co_return;
    }
    // No suspension lies between the check above and this line, so two coroutines on one strand
    // cannot both become the closer. The first caller's code and reason are the ones used.
    closing_ = true;
    // A close frame has room for at most 123 bytes of reason after its two-byte code.
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    auto closing = close_frame(why);
    (void)co_await support::async::with_timeout(std::move(closing), close_grace_);
    // Reached whether the peer answered or the grace period ran out, since later callers are
    // waiting for this value.
    closed_.send(true);
  }

  asio::awaitable<void> close_frame(websocket::close_reason why) {
    auto [ec] = co_await ws_.async_close(why, kUseAwaitable);
    (void)ec;
  }

  void set_read_limit(std::size_t bytes) override { ws_.read_message_max(bytes); }

  void abort() override {
    // The peer may already be gone, so errors from either step change nothing. Neither a close
    // frame nor a TLS shutdown is sent.
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  websocket::stream<TlsStream> ws_;
  ConnectionSettings::Duration close_grace_;
  bool closing_ = false;
  support::async::WatchSender<bool> closed_{false};
};

}  // namespace

asio::awaitable<Expected<std::shared_ptr<MessageSocket>, Error>> accept_websocket(
    TlsStream stream, std::string already_read, const ConnectionSettings& settings) {
  auto socket = std::make_shared<BeastSocket>(std::move(stream), settings);
  auto accepted = co_await socket->accept(std::move(already_read));
  SUPPORT_CO_RETURN_IF_ERROR(accepted);
  co_return std::shared_ptr<MessageSocket>(std::move(socket));
}

}  // namespace orbivel_agent::lan
