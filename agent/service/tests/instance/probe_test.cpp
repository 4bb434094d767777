/*
 * Runs authenticate_probe against a FakeAgent on loopback and compares two things after an
 * attempt: the error message, if there is one, and the last stage noted in the StageCell. Between
 * them the tests stop an attempt in validation, tcp, tls, websocket and authentication. target()
 * builds pairing data that trusts agent_identity(), so a test decides how TLS ends by the
 * certificate it gives the FakeAgent, and what follows by the Answer it picks.
 */
#include "instance/probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_agent.hpp"
#include "identity/certificate.hpp"
#include "net/tls.hpp"
#include "support/async/testing/run.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_agent::instance {
namespace {

using testing::FakeAgent;
using Answer = FakeAgent::Answer;
using namespace std::chrono_literals;

// Generated once and kept, because target() and the tests' FakeAgent both ask for it: a new pair
// per call would leave the trusted fingerprint at odds with the certificate served.
const identity::CertificatePair& agent_identity() {
  static const auto pair = *identity::generate_self_signed({"localhost", "127.0.0.1"});
  return pair;
}
// Carries the same names as agent_identity(), so a handshake that fails with it fails over the
// certificate and not over a host name.
const identity::CertificatePair& other_identity() {
  static const auto pair = *identity::generate_self_signed({"localhost", "127.0.0.1"});
  return pair;
}

net::PairingInfo target(std::string addr) {
  const auto& pair = agent_identity();
  return {std::move(addr), pair.cert_pem, *net::tls::fingerprint(pair.cert_pem), "qzl1.token"};
}

struct Probed {
  std::optional<std::string> reason;  // none: success
  std::string stage;
};

Probed probe(net::PairingInfo info) {
  boost::asio::io_context io;
  StageCell stage("validation");
  auto outcome = support::async::testing::run(io, authenticate_probe(std::move(info), stage));
  Probed probed;
  if (!outcome) probed.reason = outcome.error().message;
  probed.stage = stage.get();
  return probed;
}

TEST(Probe, SaysHelloAndClosesWithoutACode) {
  FakeAgent agent(agent_identity().cert_pem, agent_identity().key_pem, Answer::welcome);
  Probed probed = probe(target(agent.addr()));
  EXPECT_EQ(probed.reason, std::nullopt);
  EXPECT_EQ(probed.stage, "authentication");
  auto hello = agent.hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->protocol_major, 3u);
  EXPECT_EQ(hello->protocol_minor, 1u);
  EXPECT_EQ(hello->token, "qzl1.token");
  EXPECT_EQ(hello->client_kind, "desktop-discovery");
  // The prefix "local-probe-" is 12 characters long and 32 hex digits follow, 44 in all.
  ASSERT_EQ(hello->device_id.size(), 12u + 32u);
  EXPECT_TRUE(hello->device_id.starts_with("local-probe-"));
  EXPECT_EQ(hello->device_id.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  EXPECT_TRUE(agent.closed_without_code());
}

TEST(Probe, AnswersOfTheAgent) {
  struct Case {
    Answer answer;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {Answer::text_ping_then_welcome, std::nullopt},
      {Answer::welcome_of_major_4, "incompatible_protocol"},
      {Answer::pong, "rejected"},
      {Answer::garbage, "invalid_response"},
      {Answer::close_before_welcome, "closed_before_welcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    FakeAgent agent(agent_identity().cert_pem, agent_identity().key_pem, c.answer);
    Probed probed = probe(target(agent.addr()));
    EXPECT_EQ(probed.reason, c.reason);
    // The stage tells how far the attempt got and not whether it succeeded: a welcome ends in the
    // same stage as a rejection.
    EXPECT_EQ(probed.stage, "authentication");
  }
}

TEST(Probe, AnotherCertificateFailsTheTlsHandshake) {
  FakeAgent agent(other_identity().cert_pem, other_identity().key_pem, Answer::welcome);
  Probed probed = probe(target(agent.addr()));
  EXPECT_EQ(probed.reason, "handshake_failed");
  EXPECT_EQ(probed.stage, "tls");
  // The token travels in the hello, so a peer with the wrong certificate never gets to see it.
  EXPECT_EQ(agent.hello(), std::nullopt);
}

TEST(Probe, NothingListening) {
  boost::asio::io_context io;
  // Port 0 makes the system pick a free port. Its number is read while the acceptor is open; once
  // that is closed, nothing listens there.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  Probed probed = probe(target(addr));
  EXPECT_EQ(probed.reason, "connection_failed");
  EXPECT_EQ(probed.stage, "tcp");
}

TEST(Probe, RefusesABadTargetBeforeConnecting) {
  auto with = [](auto change) {
    net::PairingInfo info = target("127.0.0.1:43100");
    change(info);
    return info;
  };
  struct Case {
    net::PairingInfo info;
    std::string reason;
  };
  std::string upper = target("").fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A key in place of the certificate gives invalid_certificate although its fingerprint can't
  // match either, so an unreadable certificate is reported ahead of a mismatch.
  const Case cases[] = {
      {target("0.0.0.0:43100"), "invalid_address"},
      {target("[::]:43100"), "invalid_address"},
      {target("127.0.0.1:0"), "invalid_address"},
      {target("localhost:43100"), "invalid_address"},
      {target("127.0.0.1"), "invalid_address"},
      {with([](auto& i) { i.token.clear(); }), "invalid_trust_record"},
      {with([&](auto& i) { i.fingerprint = upper; }), "invalid_trust_record"},
      {with([](auto& i) { i.fingerprint = *net::tls::fingerprint(other_identity().cert_pem); }),
       "invalid_trust_record"},
      {with([](auto& i) { i.cert_pem = agent_identity().key_pem; }), "invalid_certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.addr + " " + c.info.fingerprint);
    Probed probed = probe(c.info);
    EXPECT_EQ(probed.reason, c.reason);
    EXPECT_EQ(probed.stage, "validation");
  }
}

TEST(Probe, AStalledWebsocketHandshakeWaitsUntilCancelled) {
  FakeAgent agent(agent_identity().cert_pem, agent_identity().key_pem, Answer::stall_websocket);
  boost::asio::io_context io;
  StageCell stage("validation");
  // The 200 ms must cover TCP and TLS as well; cut off before those are done, the stage would be
  // an earlier one.
  auto outcome = support::async::testing::run(
      io, support::async::with_timeout(authenticate_probe(target(agent.addr()), stage), 200ms));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(stage.get(), "websocket");
}

}  // namespace
}  // namespace orbivel_agent::instance
