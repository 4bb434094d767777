/*
 * Checks the reading of PEM certificates and keys, and the TLS configurations built from them, up
 * to real handshakes over loopback. Two self-signed pairs are generated once and shared by the
 * tests: one acts as the server, the other as the stranger. The handshake() helper joins a server
 * context to a client context and reports only the client's verdict, which is how pinning, trust
 * and host name checks are told apart.
 */
#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <thread>

#include "identity/certificate.hpp"

namespace orbivel_agent::net::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

identity::CertificatePair make_pair(std::vector<std::string> hosts = {"localhost", "127.0.0.1"}) {
  auto pair = identity::generate_self_signed(hosts);
  EXPECT_TRUE(pair);
  return *pair;
}

// The static local is built on first use and kept, so each test in the process sees the same
// certificate, key and fingerprint.
const identity::CertificatePair& first_pair() {
  static const auto pair = make_pair();
  return pair;
}
// Made for the same hosts as the first pair, so when this one is refused the reason is its key or
// certificate, not a name.
const identity::CertificatePair& second_pair() {
  static const auto pair = make_pair();
  return pair;
}

std::string expected_fingerprint(const std::string& pem) {
  // The identity computes it through another reader; both must agree.
  auto fingerprint = identity::certificate_fingerprint(pem);
  EXPECT_TRUE(fingerprint);
  return *fingerprint;
}

TEST(Pem, SkipsOtherBlocksAndTextAroundTheCertificates) {
  const auto& a = first_pair();
  const auto& b = second_pair();
  struct Case {
    std::string name;
    std::string pem;
    std::size_t certificates;
    std::string fingerprint_of;  // the certificate whose fingerprint is expected; empty: none
  };
  // With two certificates the fingerprint is that of the first. A key block alone reads as zero
  // certificates without an error; it is fingerprint() that then fails.
  const Case cases[] = {
      {"one", a.cert_pem, 1, a.cert_pem},
      {"key_before_the_certificate", a.key_pem + a.cert_pem, 1, a.cert_pem},
      {"two_certificates", a.cert_pem + b.cert_pem, 2, a.cert_pem},
      {"text_before_and_after", "leading words\n" + b.cert_pem + "trailing words\n", 1, b.cert_pem},
      {"a_key_in_place_of_a_certificate", a.key_pem, 0, ""},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificates = pem_certificates(c.pem);
    ASSERT_TRUE(certificates) << certificates.error().message;
    EXPECT_EQ(certificates->size(), c.certificates);
    auto fp = fingerprint(c.pem);
    if (c.fingerprint_of.empty()) {
      ASSERT_FALSE(fp);
      EXPECT_EQ(fp.error().message, "no certificate");
    } else {
      ASSERT_TRUE(fp) << fp.error().message;
      EXPECT_EQ(*fp, expected_fingerprint(c.fingerprint_of));
      EXPECT_EQ(fp->size(), 64u);
      EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

TEST(Pem, ABrokenBlockIsAnError) {
  std::string pem = first_pair().cert_pem;
  // Half of the text lacks the END line, so the block never closes.
  std::string truncated = pem.substr(0, pem.size() / 2);
  EXPECT_FALSE(pem_certificates(truncated));
  EXPECT_FALSE(fingerprint(truncated));
  std::string garbled = pem;
  // The BEGIN line takes 27 characters, so index 40 falls inside the encoded body, where '*' is
  // not a base64 character.
  garbled[40] = '*';
  EXPECT_FALSE(pem_certificates(garbled));
  EXPECT_FALSE(client_tls_config(garbled));
}

TEST(ServerConfig, NeedsAKeyThatBelongsToTheCertificate) {
  const auto& a = first_pair();
  const auto& b = second_pair();
  EXPECT_TRUE(server_tls_config(a.cert_pem, a.key_pem));
  EXPECT_TRUE(server_tls_config(a.cert_pem, a.cert_pem + a.key_pem));  // first key block
  auto no_key = server_tls_config(a.cert_pem, a.cert_pem);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "no private key found");
  // Each PEM is well formed here; the refusal comes from the key not matching the certificate.
  EXPECT_FALSE(server_tls_config(a.cert_pem, b.key_pem));
  EXPECT_FALSE(server_tls_config(a.key_pem, a.key_pem));
  // A pin has to be 64 lower-case hex digits: the first is too short, the second has the right
  // length but upper-case letters.
  EXPECT_FALSE(pinned_client_tls_config("ABCD"));
  EXPECT_FALSE(pinned_client_tls_config(std::string(64, 'A')));
}

// One TLS handshake over 127.0.0.1 between a server of `server` and a client of `client`
// naming `host`: whether the client accepted the server.
bool handshake(const Context& server, const Context& client, const std::string& host) {
  // Everything below is synchronous, so the io_context is never run; the server needs a thread of
  // its own because both sides block on each other.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so the client
  // can connect before the thread reaches accept().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread serving([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    ssl::stream<tcp::socket> stream(std::move(socket), *server);
    // When the client refuses the certificate, the server side may fail as well; the result is
    // taken from the client alone.
    boost::system::error_code ignored;
    stream.handshake(ssl::stream_base::server, ignored);
  });
  ssl::stream<tcp::socket> stream(io, *client);
  stream.next_layer().connect(acceptor.local_endpoint());
  // The name has to be set before the handshake, which is when it is sent and checked.
  EXPECT_TRUE(set_server_name(stream.native_handle(), host));
  boost::system::error_code error;
  stream.handshake(ssl::stream_base::client, error);
  // Closing comes before join(): a server still waiting for the client then sees the connection
  // end and its thread can return.
  stream.next_layer().close();
  serving.join();
  return !error;
}

TEST(Handshake, OnLoopbackAcceptsOnlyTheTrustedOrPinnedServer) {
  const auto& a = first_pair();
  const auto& b = second_pair();
  auto server = server_tls_config(a.cert_pem, a.key_pem);
  ASSERT_TRUE(server);
  auto pinned = pinned_client_tls_config(expected_fingerprint(a.cert_pem));
  auto pinned_elsewhere = pinned_client_tls_config(expected_fingerprint(b.cert_pem));
  auto trusting = client_tls_config(a.cert_pem);
  // The server's certificate is second here, so the client must load every certificate of the PEM,
  // not just the first.
  auto trusting_both = client_tls_config(b.cert_pem + a.cert_pem);
  auto trusting_other = client_tls_config(b.cert_pem);
  auto trusting_nothing = client_tls_config("");
  ASSERT_TRUE(pinned && pinned_elsewhere && trusting && trusting_both && trusting_other &&
              trusting_nothing);

  EXPECT_TRUE(handshake(*server, *pinned, "localhost"));
  EXPECT_TRUE(handshake(*server, *pinned, "elsewhere.example"));  // the pin is all that counts
  EXPECT_FALSE(handshake(*server, *pinned_elsewhere, "localhost"));
  EXPECT_TRUE(handshake(*server, *trusting, "localhost"));
  EXPECT_TRUE(handshake(*server, *trusting, "127.0.0.1"));
  EXPECT_TRUE(handshake(*server, *trusting_both, "localhost"));
  EXPECT_FALSE(handshake(*server, *trusting, "elsewhere.example"));
  EXPECT_FALSE(handshake(*server, *trusting, "10.9.9.9"));
  EXPECT_FALSE(handshake(*server, *trusting_other, "localhost"));
  EXPECT_FALSE(handshake(*server, *trusting_nothing, "localhost"));
}

TEST(Handshake, TheServerPresentsItsWholeChain) {
  const auto& a = first_pair();
  const auto& b = second_pair();
  // The key belongs to the first certificate, the one the server proves itself with and the one
  // the client pins. The second is unrelated to it and must not upset the handshake.
  auto server = server_tls_config(a.cert_pem + b.cert_pem, a.key_pem);
  ASSERT_TRUE(server);
  // Built before the first context is used, so both are alive at once and each must work.
  auto again = server_tls_config(a.cert_pem + b.cert_pem, a.key_pem);
  ASSERT_TRUE(again);
  auto client = pinned_client_tls_config(expected_fingerprint(a.cert_pem));
  ASSERT_TRUE(client);
  EXPECT_TRUE(handshake(*server, *client, "localhost"));
  EXPECT_TRUE(handshake(*again, *client, "localhost"));
}

}  // namespace
}  // namespace orbivel_agent::net::tls
