// Agents on loopback addresses for the route tests: each presents its own certificate over TLS,
// or accepts TCP and then says nothing. Beside them the pinned certificate probe a socket to a
// saved computer uses, in its smallest form: TLS to the address, the leaf compared with the pin.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "computers/commands.hpp"
#include "computers/saved_computer.hpp"
#include "fake_catalog/fake_catalog.hpp"

namespace orbivel_desktop::computers::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One background thread runs every accept and handshake, while the test thread adds peers and
// reads the counts. Peers live until the object is destroyed.
class TlsPeers {
 public:
  TlsPeers() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TlsPeers() {
    // Stopping abandons accepts and handshakes still pending, so the join does not wait for
    // clients. The thread must have ended before the members it uses go away.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A peer on `ip` presenting `tls`; its "ip:port".
  std::string presenting(const std::string& ip, const fake_catalog::Tls& tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(tls.certificate_pem));
    context->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
    return listen(ip, context);
  }
  // A peer on `ip` that accepts and never answers the handshake.
  std::string silent(const std::string& ip) { return listen(ip, nullptr); }
  // An address on `ip` where nobody listens.
  static std::string refusing(const std::string& ip) {
    // Binding to port 0 makes the system pick a free port. The acceptor closes on return, leaving
    // an address that was just free and has no listener of this class.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(ip), 0));
    return ip + ":" + std::to_string(a.local_endpoint().port());
  }

  std::size_t accepted(const std::string& address) {
    // Counts are raised on the background thread. They cover accepted TCP connections, whether or
    // not a handshake follows, and an address never seen gives 0.
    std::lock_guard lock(mutex_);
    return accepted_[address];
  }

 private:
  // The acceptor is listening before the address is returned, so a client may connect at once,
  // even if serve has not run yet. A null context makes the peer silent. The returned string is
  // also the key of its count.
  std::string listen(const std::string& ip, std::shared_ptr<asio::ssl::context> context) {
    auto acceptor =
        std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address(ip), 0));
    const std::string address = ip + ":" + std::to_string(acceptor->local_endpoint().port());
    acceptors_.push_back(acceptor);
    asio::co_spawn(io_, serve(acceptor, context, address), asio::detached);
    return address;
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor,
                              std::shared_ptr<asio::ssl::context> context, std::string address) {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_[address];
      }
      if (!context) {
        // Keeping the socket open is what makes the peer silent: if it were destroyed here, the
        // client would see the connection close instead of waiting for a handshake.
        held_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      // Each handshake runs in a coroutine of its own, so a slow client does not hold up the next
      // accept. The lambda captures nothing and takes socket and context as parameters, which the
      // coroutine frame keeps; captures would be gone with the temporary lambda. The connection
      // ends once the handshake has succeeded or failed.
      asio::co_spawn(
          io_,
          [](tcp::socket s, std::shared_ptr<asio::ssl::context> c) -> asio::awaitable<void> {
            asio::ssl::stream<tcp::socket> stream(std::move(s), *c);
            boost::system::error_code e;
            co_await stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, e));
          }(std::move(socket), context),
          asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> accepted_;
  // Declared last so that the other members exist before the thread starts running io_.
  std::thread thread_;
};

// TLS to "ip:port"; with a pin only a leaf of the pin's fingerprint is taken. Answers the leaf.
inline InspectCertificate pinned_probe() {
  return [](std::string address, std::optional<std::string> pin)
             -> asio::awaitable<support::Expected<std::string, std::string>> {
    auto fail = [](std::string text) { return support::unexpected(std::move(text)); };
    const auto colon = address.rfind(':');
    auto executor = co_await asio::this_coro::executor;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // The chain is not checked against any authority, so self-signed agents get through the
    // handshake. The comparison with the pin below is what decides.
    context.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(executor, context);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(address.substr(0, colon), ec),
                           static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    if (ec) co_return fail("Invalid agent host");
    co_await stream.lowest_layer().async_connect(endpoint,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("Agent connection failed: " + ec.message());
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("Agent TLS connection failed: " + ec.message());
    // This call hands over a reference of its own, which X509_free must release.
    X509* leaf = SSL_get1_peer_certificate(stream.native_handle());
    if (!leaf) co_return fail("The computer did not provide a certificate.");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, leaf);
    X509_free(leaf);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    if (pin) {
      // Both sides are reduced to their certificate identity and compared in that form, not as PEM
      // text. If either cannot be read, the probe fails as it does for a mismatch.
      auto want = certificate_identity(*pin);
      auto got = certificate_identity(pem);
      if (!want || !got || *want != *got) co_return fail("Agent TLS connection failed: pin");
    }
    co_return pem;
  };
}

}  // namespace orbivel_desktop::computers::testing
