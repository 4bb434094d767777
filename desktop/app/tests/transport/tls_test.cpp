/*
 * Checks which peers the transport's TLS clients accept, using loopback servers whose certificates
 * each test makes for itself. Agent connections are judged by a pin, given as the certificate or
 * its fingerprint, while gateway connections are judged by a chain to a supplied root. A test
 * starts its server, passes the client call through run, and compares the authority or error text
 * that comes back. The server's handler does nothing, so the outcome is settled by address
 * parsing, the TCP connect and the handshake.
 */
#include <gtest/gtest.h>

#include "run.hpp"
#include "test_servers.hpp"
#include "transport/connect.hpp"

namespace orbivel_desktop::transport {
namespace {

using testing::Certificate;
using testing::make_certificate;
using testing::run;
using testing::TestServer;

// Answers nothing: TLS alone is what these tests look at.
void idle(testing::ServerConnection&) {}

TEST(PinnedTls, AcceptsThePinnedCertificateInEitherFormOnly) {
  const Certificate agent = make_certificate();
  const Certificate other = make_certificate();
  TestServer server(agent, idle);
  for (const std::string& pin : {agent.cert_pem, agent.fingerprint}) {
    auto connected = run(connect_tls(server.address(), pin));
    ASSERT_TRUE(connected) << connected.error().chain();
    EXPECT_EQ(connected->authority(), server.address());
  }
  // Both certificates come from the same default options, so the refusal rests on the pin alone.
  auto refused = run(connect_tls(server.address(), other.fingerprint));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Agent TLS connection failed: "))
      << refused.error().chain();
  EXPECT_NE(refused.error().message.find("certificate verify failed"), std::string::npos)
      << refused.error().chain();
}

TEST(PinnedTls, IgnoresDatesOfThePinnedCertificate) {
  // One validity window closed a day ago and the other opens in a day. Both must connect, because
  // the pin already names one exact certificate.
  const Certificate expired = make_certificate(
      {.not_before = std::chrono::hours(-48), .not_after = std::chrono::hours(-24)});
  const Certificate future =
      make_certificate({.not_before = std::chrono::hours(24), .not_after = std::chrono::hours(48)});
  for (const auto* certificate : {&expired, &future}) {
    TestServer server(*certificate, idle);
    auto connected = run(connect_tls(server.address(), certificate->fingerprint));
    EXPECT_TRUE(connected) << connected.error().chain();
  }
}

TEST(PinnedTls, RefusesBadPinsAndAddressesBeforeConnecting) {
  const Certificate agent = make_certificate();
  TestServer server(agent, idle);
  std::string upper = agent.fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(connect_tls(server.address(), upper)).error().message,
            "Agent announced no TLS certificate");
  EXPECT_EQ(run(connect_tls("wss://127.0.0.1", agent.fingerprint)).error().message,
            "Enter an agent host and optional port");
  // The accept count shows that both refusals came before a connection reached the server, which
  // the error texts alone cannot prove.
  EXPECT_EQ(server.accepted(), 0u);
  auto unreachable = run(connect_tls("127.0.0.1:1", agent.fingerprint));
  EXPECT_TRUE(unreachable.error().message.starts_with("Agent connection failed: "))
      << unreachable.error().chain();
}

TEST(Inspection, ReturnsThePresentedCertificateAndHonoursAPin) {
  const Certificate agent = make_certificate();
  TestServer server(agent, idle);
  // Without a pin the certificate is reported rather than judged, so even a self-signed one comes
  // back as PEM.
  auto seen = run(inspect_certificate(server.address(), std::nullopt));
  ASSERT_TRUE(seen) << seen.error().chain();
  EXPECT_EQ(*seen, agent.cert_pem);
  EXPECT_TRUE(run(inspect_certificate(server.address(), agent.fingerprint)));
  EXPECT_FALSE(run(inspect_certificate(server.address(), make_certificate().fingerprint)));
}

TEST(Inspection, GivesUpOnAPeerThatNeverAnswersTls) {
  // The kernel completes the TCP connect but no handshake bytes come back, so the 300 ms limit
  // below is what ends the wait.
  TestServer silent(make_certificate(), idle, /*tls=*/false);
  auto seen =
      run(inspect_certificate(silent.address(), std::nullopt, std::chrono::milliseconds(300)));
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().message, "Computer connection timed out.");
}

TEST(Gateway, VerifiesAgainstTheAnchorsAndNamesItsAuthority) {
  const Certificate root = make_certificate({.authority = true});
  const Certificate leaf = make_certificate({.issuer = &root});
  TestServer gateway(leaf, idle);
  const std::string base = "https://127.0.0.1:" + std::to_string(gateway.port()) + "/control-plane";
  auto connected = run(gateway_tls({base, root.cert_pem}));
  ASSERT_TRUE(connected) << connected.error().chain();
  // The authority is host and port only; the /control-plane path of the base is not part of it.
  EXPECT_EQ(connected->authority(), "127.0.0.1:" + std::to_string(gateway.port()));

  const Certificate other_root = make_certificate({.authority = true});
  EXPECT_EQ(run(gateway_tls({base, other_root.cert_pem})).error().message,
            "Could not verify the Orbivel relay.");
  TestServer self_signed(make_certificate(), idle);
  EXPECT_EQ(
      run(gateway_tls({"https://127.0.0.1:" + std::to_string(self_signed.port()), root.cert_pem}))
          .error().message,
      "Could not verify the Orbivel relay.");
}

TEST(Gateway, RefusesUnusableBaseAddresses) {
  // The first three are refused for their text. The last is well formed and fails only when
  // connecting to port 1.
  const std::pair<std::string, std::string> cases[] = {
      {"not a url", "Invalid relay gateway"},
      {"http://127.0.0.1:1", "Relay requires a secure hosted gateway."},
      {"https:///path", "Missing relay gateway"},
      {"https://127.0.0.1:1", "Could not reach the Orbivel relay."},
  };
  for (const auto& [base, error] : cases) {
    SCOPED_TRACE(base);
    auto connected = run(gateway_tls({base, make_certificate({.authority = true}).cert_pem}));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, error);
  }
}

}  // namespace
}  // namespace orbivel_desktop::transport
