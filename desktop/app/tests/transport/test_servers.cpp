/*
 * Provides the peers for the transport tests: certificates made on the spot, a blocking TLS and
 * websocket server on loopback, and a queue for socket events. TestServer accepts on one thread
 * and gives each connection a thread of its own, where the handler runs after the TLS handshake.
 * One mutex guards what those threads share with the destructor, which wakes blocked calls by
 * shutting down their descriptors and then joins the threads. Events passes strings from the
 * transport's threads to the waiting test.
 */
#include "test_servers.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "supervisor/records.hpp"
#include "transport/http_response.hpp"

namespace orbivel_desktop::transport::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied out before the caller frees
  // the BIO.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  // Position -1 appends. X509_add_ext stores a copy, so the local extension is still freed here.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

// Builds a certificate on a fresh P-256 key, signed by itself or, when an issuer is given, by the
// key parsed back from that issuer's PEM text.
Certificate make_certificate(const CertificateOptions& options) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // The shared counter gives each certificate of the process a different serial number, even when
  // tests make them from several threads.
  static std::atomic<long> serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // X509_gmtime_adj takes an offset from now in seconds, so negative values for both ends give a
  // certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(options.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(options.not_after.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(options.authority ? "test root" : "127.0.0.1"), -1, -1,
      0);
  // By default the certificate is its own issuer and its own key signs it; an issuer in the
  // options replaces both.
  EVP_PKEY* signer = key;
  X509* issuer = cert;
  BIO* issuer_key_bio = nullptr;
  X509* issuer_cert = nullptr;
  if (options.issuer != nullptr) {
    BIO* cert_bio = BIO_new_mem_buf(options.issuer->cert_pem.data(),
                                    static_cast<int>(options.issuer->cert_pem.size()));
    issuer_cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    issuer_key_bio = BIO_new_mem_buf(options.issuer->key_pem.data(),
                                     static_cast<int>(options.issuer->key_pem.size()));
    signer = PEM_read_bio_PrivateKey(issuer_key_bio, nullptr, nullptr, nullptr);
    issuer = issuer_cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(cert, name);
  }
  if (options.authority) {
    add_extension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, issuer, NID_subject_alt_name, options.alt_names.c_str());
    add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert, signer, EVP_sha256());

  Certificate result;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  result.cert_pem = bio_text(out);
  BIO_free(out);
  out = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so the server can load it without a password.
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  result.key_pem = bio_text(out);
  BIO_free(out);
  result.fingerprint = *supervisor::certificate_fingerprint(result.cert_pem);
  // The signer is a separate object only when an issuer was parsed. Otherwise it is the same
  // pointer as key, and freeing it here as well would free it twice.
  if (issuer_cert != nullptr) {
    X509_free(issuer_cert);
    EVP_PKEY_free(signer);
    BIO_free(issuer_key_bio);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

struct ServerConnection::Impl {
  Impl(tcp::socket socket, ssl::context& tls) : stream(std::move(socket), tls) {}
  ssl::stream<tcp::socket> stream;
  std::string pending;  // bytes read past a delimiter
  // Wraps the TLS stream by reference, so it is declared after the stream and destroyed before it.
  // It is empty until one of the accept calls succeeds in reading a request.
  std::optional<websocket::stream<ssl::stream<tcp::socket>&>> ws;
  std::string target;
  std::map<std::string, std::string> headers;
  std::function<void()> hang;
};

ServerConnection::ServerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConnection::~ServerConnection() = default;

std::optional<std::string> ServerConnection::read_until(std::string_view delimiter) {
  boost::system::error_code ec;
  // asio may read beyond the delimiter, and n counts up to and including it. With "GET
  // /\r\n\r\nabc" pending and a blank line as delimiter, n is 9 and "abc" stays for the next read.
  const std::size_t n = asio::read_until(impl_->stream, asio::dynamic_buffer(impl_->pending),
                                         std::string(delimiter), ec);
  if (ec) return std::nullopt;
  std::string out = impl_->pending.substr(0, n);
  impl_->pending.erase(0, n);
  return out;
}

std::optional<std::string> ServerConnection::read_exact(std::size_t count) {
  boost::system::error_code ec;
  if (impl_->pending.size() < count) {
    // Leftover bytes are used first and just the shortfall is read: with 3 pending and 10 wanted,
    // 7 come from the stream. A failed read leaves pending as it was.
    std::string more(count - impl_->pending.size(), '\0');
    asio::read(impl_->stream, asio::buffer(more), ec);
    if (ec) return std::nullopt;
    impl_->pending += more;
  }
  std::string out = impl_->pending.substr(0, count);
  impl_->pending.erase(0, count);
  return out;
}

bool ServerConnection::write(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->stream, asio::buffer(bytes), ec);
  return !ec;
}

bool ServerConnection::accept_websocket() {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  boost::system::error_code ec;
  // The request is read here rather than by the websocket stream, so that its target and headers
  // can be kept for the tests.
  beast::http::read(impl_->stream, buffer, request, ec);
  if (ec) return false;
  impl_->target = std::string(request.target());
  for (const auto& field : request) {
    std::string name(field.name_string());
    // HTTP header names ignore case, so lowercase keys let tests look them up in one spelling. The
    // cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    impl_->headers[name] = std::string(field.value());
  }
  impl_->ws.emplace(impl_->stream);
  impl_->ws->accept(request, ec);
  if (ec) return false;
  // Lifts Beast's default message limit to 64 MiB so that tests can send large messages.
  impl_->ws->read_message_max(64 * 1024 * 1024);
  return true;
}

// For a handler that has already read the request head itself, for example with read_until. The
// head must include its closing blank line, or the parser does not count it as done. The headers
// map is not filled on this path.
bool ServerConnection::accept_websocket_from(const std::string& head) {
  beast::http::request_parser<beast::http::string_body> parser;
  boost::system::error_code ec;
  parser.put(asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) return false;
  auto request = parser.release();
  impl_->target = std::string(request.target());
  impl_->ws.emplace(impl_->stream);
  impl_->ws->accept(request, ec);
  return !ec;
}

const std::string& ServerConnection::target() const {
  return impl_->target;
}
const std::map<std::string, std::string>& ServerConnection::headers() const {
  return impl_->headers;
}

std::optional<WsMessage> ServerConnection::ws_read() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Blocks until a whole message has arrived, and Beast answers pings and close frames in the
  // meantime. A close by the peer comes back as an error and thus as nullopt.
  impl_->ws->read(buffer, ec);
  if (ec) return std::nullopt;
  return WsMessage{impl_->ws->got_binary(), beast::buffers_to_string(buffer.cdata())};
}

bool ServerConnection::ws_write(const WsMessage& message) {
  boost::system::error_code ec;
  // The stream keeps this setting between writes, so it is set for each message.
  impl_->ws->binary(message.binary);
  impl_->ws->write(asio::buffer(message.data), ec);
  return !ec;
}

bool ServerConnection::ws_write_part(std::string_view data, bool last) {
  boost::system::error_code ec;
  impl_->ws->binary(true);
  // Sends the data without finishing the message unless last is set, so the client sees a message
  // in progress between calls.
  impl_->ws->write_some(last, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

void ServerConnection::ws_close(std::uint16_t code, std::string_view reason) {
  boost::system::error_code ec;
  // Sends the close frame and waits for the peer's reply. The error is dropped because the
  // connection is finished either way.
  impl_->ws->close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
}

void ServerConnection::ws_close_without_code() {
  boost::system::error_code ec;
  // A default close_reason has no code, so the close frame goes out with an empty payload.
  impl_->ws->close(websocket::close_reason(), ec);
}

void ServerConnection::hang() {
  // Blocks without reading until the server is destroyed, which makes the peer look silent while
  // its connection stays open.
  impl_->hang();
}

struct TestServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  Handler handler;
  bool use_tls = true;
  std::thread accepting;
  std::mutex mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
  std::size_t accepted = 0;
  std::vector<int> fds;
  std::vector<std::thread> connections;
};

TestServer::TestServer(Certificate certificate, Handler handler, bool tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->use_tls = tls;
  impl_->tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
  impl_->tls.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the kernel pick a free port, so servers can run side by side; port_ then holds the
  // one chosen.
  impl_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  if (!tls) return;  // the kernel completes TCP; nobody ever answers
  impl_->accepting = std::thread([impl = impl_.get()] {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      std::lock_guard lock(impl->mutex);
      // Checked under the mutex, so a connection that arrives during shutdown is not added after
      // the destructor has gone through the descriptors.
      if (ec || impl->stopped) return;
      // Counts TCP connections before their handshake, so a client that rejects the certificate is
      // counted too.
      ++impl->accepted;
      // Taken before the socket moves into the thread, because a moved-from socket no longer has
      // the descriptor.
      const int fd = socket.native_handle();
      impl->fds.push_back(fd);
      impl->connections.emplace_back([impl, fd, socket = std::move(socket)]() mutable {
        auto connection = std::make_unique<ServerConnection::Impl>(std::move(socket), impl->tls);
        connection->hang = [impl] {
          std::unique_lock lock(impl->mutex);
          impl->stopped_changed.wait(lock, [impl] { return impl->stopped; });
        };
        ServerConnection served(std::move(connection));
        boost::system::error_code handshake;
        served.impl().stream.handshake(ssl::stream_base::server, handshake);
        // After a failed handshake the handler is skipped and the connection simply closes.
        if (!handshake) impl->handler(served);
        // The descriptor is forgotten before it closes, so that a shutdown never reaches a
        // descriptor the number was reused for.
        std::lock_guard forget(impl->mutex);
        std::erase(impl->fds, fd);
      });
    }
  });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a thread in hang() cannot miss the change between testing the flag
    // and going to sleep.
    impl_->stopped = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // Shutting down the sockets makes blocked reads and writes on the connection threads return,
    // without which the joins below could wait forever.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_changed.notify_all();
  // The accepting thread is joined first, so the list of connection threads can no longer grow
  // while it is walked. The mutex is free by then, since each connection thread needs it to
  // finish.
  if (impl_->accepting.joinable()) impl_->accepting.join();
  for (auto& thread : impl_->connections) thread.join();
}

std::size_t TestServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::function<bool(std::string)> Events::sink() {
  // The sink shares ownership of the queue, so the transport may still call it after the Events
  // object has gone.
  return [state = state_](std::string event) {
    {
      std::lock_guard lock(state->mutex);
      state->items.push_back(std::move(event));
    }
    state->changed.notify_all();
    return true;
  };
}

std::optional<std::string> Events::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before waiting, so an event that came earlier is returned at once.
  if (!state_->changed.wait_for(lock, limit, [this] { return !state_->items.empty(); })) {
    return std::nullopt;
  }
  std::string item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

// The limit applies to each wait, not to the whole sequence.
std::vector<std::string> Events::until_ended(std::chrono::milliseconds limit) {
  std::vector<std::string> before;
  while (auto item = next(limit)) {
    if (*item == kEnded) return before;
    before.push_back(std::move(*item));
  }
  // The marker makes a missing kEnded fail any comparison with an expected list, an empty one
  // included.
  before.push_back("(no final close)");
  return before;
}

bool Events::quiet_for(std::chrono::milliseconds window) {
  // Returns as soon as an event arrives, and that event is taken off the queue.
  return !next(window).has_value();
}

std::string message_json(std::string_view bytes) {
  std::string out = R"({"type":"message","data":)";
  // Viewing the chars as uint8_t makes bytes above 127 count as 128 to 255 rather than as negative
  // numbers.
  append_byte_array(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    out);
  out += '}';
  return out;
}

}  // namespace orbivel_desktop::transport::testing
