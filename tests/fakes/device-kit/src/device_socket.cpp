/*
 * Gives tests a blocking websocket client on top of asynchronous Boost.Asio and Beast operations.
 * Connecting, reading, writing and closing each start an operation and let Impl::run drive the
 * private io_context until it completes or the time limit passes. The first ending is kept in
 * Impl::ended, which later sends, receives and closes check before they touch the stream. Frames
 * are encoded and decoded by agent_protocol_core::framing, except where a caller sends its own
 * bytes.
 */
#include "device_kit/device_socket.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent_protocol_core/framing.hpp"

namespace device_kit {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Lowercase hex matters because the result is compared as text with the pinned fingerprint. A
// failed digest gives an empty string, which cannot equal a non-empty pin.
std::string leaf_fingerprint(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &size) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

}  // namespace

// Lives on the heap so that the io_context keeps its address when a DeviceSocket is moved; the
// stream refers to it. `io` is declared before `ws` and so is destroyed after it.
struct DeviceSocket::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> ws;
  std::chrono::milliseconds time_limit{10000};
  // Once set, the socket is finished: sends return false and receive() repeats this value.
  std::optional<Ended> ended;

  // Runs the operations started by `start` until `done` or the time limit; a late operation is
  // cut with the transport.
  template <typename Start>
  bool run(Start start) {
    bool done = false;
    start(done);
    // A context that ran out of work stays stopped, so without a restart the next run_for would
    // return at once.
    io.restart();
    io.run_for(time_limit);
    if (done) return true;
    beast::error_code ignored;
    // Closing the transport cancels the pending operation. The second run then lets its handler
    // finish while the buffers and locals it refers to still exist; the socket is unusable
    // afterwards.
    beast::get_lowest_layer(*ws).close(ignored);
    io.restart();
    io.run();
    return false;
  }

  Ended end_with(beast::error_code ec) {
    Ended end;
    // Beast reports a received close frame as error::closed, and only then does reason() hold the
    // peer's code. Other errors keep just their message and leave close_code empty.
    if (ec == websocket::error::closed) {
      end.close_code = static_cast<std::uint16_t>(ws->reason().code);
      end.reason = std::string(ws->reason().reason.data(), ws->reason().reason.size());
    } else {
      end.error = ec.message();
    }
    ended = end;
    return end;
  }

  bool write(asio::const_buffer bytes, bool binary) {
    if (ended) return false;
    // The text or binary choice stays on the stream between messages, so it is set again for each
    // write.
    ws->binary(binary);
    beast::error_code result;
    if (!run([&](bool& done) {
          ws->async_write(bytes, [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
          });
        })) {
      ended = Ended{std::nullopt, {}, true, "write timed out"};
      return false;
    }
    if (result) end_with(result);
    return !result;
  }
};

std::variant<DeviceSocket, std::string> DeviceSocket::connect(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->time_limit = options.time_limit;
  impl->tls.set_verify_mode(asio::ssl::verify_peer);
  // The agent's certificate is self-signed: it is trusted by its pinned fingerprint alone.
  std::string expected = options.fingerprint;
  // The result replaces OpenSSL's own verdict, which would reject a self-signed certificate.
  // Certificates above the leaf (depth above 0) are passed over; the leaf decides by its
  // fingerprint.
  impl->tls.set_verify_callback([expected](bool, asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    if (expected.empty()) return true;
    return leaf_fingerprint(X509_STORE_CTX_get_current_cert(store)) == expected;
  });
  impl->ws =
      std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(impl->io, impl->tls);
  // Allows messages up to 64 MiB; a larger one makes the read fail and ends the socket.
  impl->ws->read_message_max(64 * 1024 * 1024);

  beast::error_code failure;
  std::string stage = "connect";
  // `host` has to be a numeric address: make_address looks up no names and throws on other text.
  tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
  if (!options.source.empty()) {
    auto& socket = beast::get_lowest_layer(*impl->ws);
    beast::error_code ec;
    // Binding needs an open socket, so it is opened here rather than by async_connect. Port 0 lets
    // the system pick the local port.
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(options.source), 0), ec);
    if (ec) return stage + ": " + ec.message();
  }
  // The three handshakes chain inside one run, so they share a single time limit. `stage` moves
  // along with them: a peer that accepts TCP but stays silent gives "tls: timed out".
  bool finished = impl->run([&](bool& done) {
    auto& ws = *impl->ws;
    beast::get_lowest_layer(ws).async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) {
        failure = ec;
        done = true;
        return;
      }
      stage = "tls";
      ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) {
          failure = ec;
          done = true;
          return;
        }
        stage = "websocket";
        ws.async_handshake(options.host, options.target, [&](beast::error_code ec) {
          failure = ec;
          done = true;
        });
      });
    });
  });
  if (!finished) return stage + ": timed out";
  if (failure) return stage + ": " + failure.message();
  return DeviceSocket(std::move(impl));
}

DeviceSocket::DeviceSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceSocket::DeviceSocket(DeviceSocket&&) noexcept = default;
DeviceSocket& DeviceSocket::operator=(DeviceSocket&&) noexcept = default;
DeviceSocket::~DeviceSocket() = default;

bool DeviceSocket::send(const Envelope& envelope) {
  auto frame = agent_protocol_core::framing::encode(envelope);
  // A frame that cannot be encoded returns false but leaves the socket open, unlike a failed
  // write.
  if (!frame) return false;
  return impl_->write(asio::buffer(*frame), true);
}

bool DeviceSocket::send_binary(std::string_view bytes) {
  return impl_->write(asio::buffer(bytes.data(), bytes.size()), true);
}

bool DeviceSocket::send_text(std::string_view text) {
  return impl_->write(asio::buffer(text.data(), text.size()), false);
}

bool DeviceSocket::send_raw(std::string_view bytes) {
  if (impl_->ended) return false;
  beast::error_code result;
  if (!impl_->run([&](bool& done) {
        // next_layer() is the TLS stream, so no websocket header or masking is added; the caller's
        // bytes must contain them if the agent is to read a frame.
        asio::async_write(impl_->ws->next_layer(), asio::buffer(bytes.data(), bytes.size()),
                          [&](beast::error_code ec, std::size_t) {
                            result = ec;
                            done = true;
                          });
      })) {
    impl_->ended = Ended{std::nullopt, {}, true, "write timed out"};
    return false;
  }
  if (result) impl_->end_with(result);
  return !result;
}

Received DeviceSocket::receive() {
  if (impl_->ended) return *impl_->ended;
  beast::flat_buffer buffer;
  beast::error_code result;
  if (!impl_->run([&](bool& done) {
        impl_->ws->async_read(buffer, [&](beast::error_code ec, std::size_t) {
          result = ec;
          done = true;
        });
      })) {
    impl_->ended = Ended{std::nullopt, {}, true, "read timed out"};
    return *impl_->ended;
  }
  if (result) return impl_->end_with(result);
  std::string data = beast::buffers_to_string(buffer.data());
  // Text messages, and binary ones that do not decode, come back as RawMessage and do not end the
  // socket.
  if (impl_->ws->got_binary()) {
    if (auto envelope = agent_protocol_core::framing::decode(data)) return std::move(*envelope);
  }
  return RawMessage{impl_->ws->got_binary(), std::move(data)};
}

std::optional<Envelope> DeviceSocket::receive_envelope() {
  // An ending can still be read afterwards with receive(), which repeats it; a raw message is
  // dropped here.
  auto received = receive();
  if (auto* envelope = std::get_if<Envelope>(&received)) return std::move(*envelope);
  return std::nullopt;
}

Ended DeviceSocket::receive_end() {
  // One receive decides the result. Silence also yields an Ended, so callers that expect a real
  // close should check `timed_out` or `close_code`.
  auto received = receive();
  if (auto* end = std::get_if<Ended>(&received)) return *end;
  Ended unexpected;
  unexpected.error = "a message arrived where the socket should have ended";
  return unexpected;
}

void DeviceSocket::close() {
  if (impl_->ended) return;
  impl_->run([&](bool& done) {
    // async_close sends the close frame, then reads and discards messages until the peer's close
    // frame comes.
    impl_->ws->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  });
  // Recorded whatever the close came to, so later calls see a normal ending (1000) without using
  // the stream.
  impl_->ended = Ended{static_cast<std::uint16_t>(1000), {}, false, {}};
}

}  // namespace device_kit
