// The relay gateway as the desktop reaches it: through the stand-in's device side, trusted by the
// test's authority in place of the compiled-in public roots, and never by the system's store.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "fake_relay_gateway/gateway.hpp"
#include "run.hpp"
#include "test_servers.hpp"
#include "transport/connect.hpp"
#include "transport/public_roots.hpp"

namespace orbivel_desktop::transport {
namespace {

namespace asio = boost::asio;
using testing::Certificate;
using testing::make_certificate;
using testing::run;

// The gateway's answer to a device's websocket request with a ticket it never admitted.
asio::awaitable<std::string> refused_ticket(GatewayTls& tls) {
  const std::string request = "GET /relay/api/v1/connect HTTP/1.1\r\nHost: " + tls.authority() +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "x-orbivel-relay-ticket: never-issued\r\n\r\n";
  auto sent = co_await tls.write(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  // The error text takes the place of a status line, so the caller's comparison fails and prints
  // the cause.
  if (!sent) co_return sent.error().message;
  std::string head;
  std::uint8_t chunk[512];
  // Searches all that has been collected, since the blank line may be split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto read = co_await tls.read_some(chunk);
    if (!read) break;
    head.append(reinterpret_cast<const char*>(chunk), *read);
  }
  // Keeps the status line only, such as "HTTP/1.1 403 Forbidden". If the connection ended before a
  // line break, the whole partial text is returned.
  co_return head.substr(0, head.find("\r\n"));
}

class GatewayTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chain starts with the server's own certificate, followed by its issuer, and the key
    // belongs to the first. The port can be read only after this call.
    gateway_.serve_devices(leaf_.cert_pem + root_.cert_pem, leaf_.key_pem);
    base_ = "https://127.0.0.1:" + std::to_string(gateway_.device_port()) + "/control-plane";
  }

  // Must stay ahead of `leaf_`, whose initializer signs with this authority through a pointer.
  Certificate root_ = make_certificate({.authority = true});
  Certificate leaf_ = make_certificate({.issuer = &root_});
  orbivel_fakes::FakeRelayGateway gateway_;
  std::string base_;
};

TEST_F(GatewayTrust, TheTestAuthorityReachesTheStandIn) {
  auto tls = run(gateway_tls({base_, root_.cert_pem}));
  ASSERT_TRUE(tls) << tls.error().chain();
  // The authority is the host and port alone; the "/control-plane" path of the base address is
  // dropped.
  EXPECT_EQ(tls->authority(), "127.0.0.1:" + std::to_string(gateway_.device_port()));
  EXPECT_EQ(run(refused_ticket(*tls)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(gateway_.devices_refused(), 1u);
}

TEST_F(GatewayTrust, TheSystemStoreVouchesForNothing) {
  // The test's authority becomes the system's store, as OpenSSL finds it.
  const auto store = std::filesystem::temp_directory_path() /
                     ("orbivel-system-store-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // OpenSSL reads it.
  std::ofstream(store) << root_.cert_pem;
  ::setenv("SSL_CERT_FILE", store.c_str(), 1);
  ::setenv("SSL_CERT_DIR", store.parent_path().c_str(), 1);

  // That store accepts the gateway's certificate...
  asio::io_context io;
  asio::ssl::context system(asio::ssl::context::tls_client);
  // Looks up SSL_CERT_FILE and SSL_CERT_DIR, so both have to be set before this call.
  system.set_default_verify_paths();
  system.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, system);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  asio::ip::tcp::resolver resolver(io);
  asio::connect(stream.next_layer(),
                resolver.resolve("127.0.0.1", std::to_string(gateway_.device_port())));
  boost::system::error_code ec;
  // This success is the control for the test: without it, the refusal below could just as well
  // come from a faulty certificate or an unreachable server.
  stream.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_FALSE(ec) << ec.message();

  // ...and the desktop, trusting only its compiled-in roots, refuses it.
  EXPECT_EQ(run(gateway_tls({base_, ""})).error().message, "Could not verify the Orbivel relay.");

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove(store);
}

TEST(PublicRoots, EveryCompiledInRootIsACertificate) {
  const std::string_view pem = public_roots_pem();
  // The BIO reads the text in place without copying it, so `pem` has to stay valid until BIO_free.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::size_t read = 0;
  // The reader returns null at the end and also at an entry it can't parse. A broken root
  // therefore stops the count early and shows up as a mismatch below.
  while (X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    ++read;
    X509_free(certificate);
  }
  BIO_free(in);
  // Keeps an empty or badly shortened list from passing, as zero read would equal zero counted.
  EXPECT_GT(public_roots_count(), 100u);
  EXPECT_EQ(read, public_roots_count());
}

}  // namespace
}  // namespace orbivel_desktop::transport
