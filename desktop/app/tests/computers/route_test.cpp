// Routes to saved computers over real TLS on loopback addresses: the saved address alone first,
// then the usable hints at once, then the relay through the control plane stand-in; and the
// resolve command that saves the address that answered.
#include <gtest/gtest.h>

#include "account/fixtures.hpp"
#include "computers/route.hpp"
#include "fixtures.hpp"
#include "relay_grants/grant_key.hpp"
#include "relay_grants/proof.hpp"
#include "supervisor/records.hpp"
#include "tls_peers.hpp"

namespace computers = orbivel_desktop::computers;
namespace account = orbivel_desktop::account;
using computers::testing::Fixture;
using computers::testing::pinned_probe;
using computers::testing::TlsPeers;

namespace {

// Checks which endpoint route and resolve choose for a saved computer, using TLS listeners on
// separate loopback addresses. Each test plants a record pinned to the certificate of agent A,
// runs the lookup through the Fixture, and compares the outcome as one string. Connection counts
// on the peers, and request counts on the control plane, then show what was or was not contacted.
// Agent B plays the peer with the wrong certificate.
const fake_catalog::TestAuthority& agent_a() {
  static const auto a = fake_catalog::make_test_authority({"127.0.0.1"});
  return a;
}
// Made with the same argument as A, so only the certificate itself tells the two apart. Being
// static, each authority is created once and keeps the same certificate for all tests in the
// process.
const fake_catalog::TestAuthority& agent_b() {
  static const auto b = fake_catalog::make_test_authority({"127.0.0.1"});
  return b;
}
const std::string& fingerprint_a() {
  static const std::string f =
      orbivel_desktop::supervisor::certificate_fingerprint(agent_a().server.certificate_pem)
          .value();
  return f;
}

constexpr std::string_view kGrant = "5b0c7a1e-3f2d-4c8b-9a6e-1d2f3a4b5c6d";
constexpr std::string_view kComputer = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr std::string_view kEpoch = "7c6b5a49-3827-4165-9f8e-7d6c5b4a3928";
constexpr std::string_view kRoute = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
// The middle part is kGrant, the same id that the ticket in the relay test gives as its grant_id.
const std::string kCredential = "qzg2." + std::string(kGrant) + "." + std::string(64, '7');

// Shortens the probe limit to 1.5 seconds, so that peers which never answer do not hold a test up
// for long.
computers::RouteSettings quick() {
  computers::RouteSettings s;
  s.probe_limit = std::chrono::milliseconds(1500);
  return s;
}

// A saved computer pinned to agent A at `address`, linked to the account, with hints.
void plant(Fixture& f, const std::string& address, std::optional<computers::RouteHints> hints,
           bool linked = true) {
  computers::SavedComputer c;
  c.id = "pc";
  c.name = "Studio";
  c.address = address;
  c.token = kCredential;
  c.cert_pem = agent_a().server.certificate_pem;
  // Without these two ids the relay has no computer to name, so an unlinked record can only be
  // reached directly.
  if (linked) {
    c.computer_id = std::string(kComputer);
    c.registration_epoch = std::string(kEpoch);
  }
  auto vault = f.vault();
  // A failed ASSERT here ends plant but not the test that called it.
  ASSERT_TRUE(vault.write(c.id, c));
  ASSERT_TRUE(vault.write(computers::kIndexKey, std::vector<std::string>{c.id}));
  if (hints) {
    ASSERT_TRUE(vault.write(computers::routes_key(c.id), *hints));
  }
}

// The expected certificate defaults to the pinned one; tests pass another text, or nullopt, to
// provoke a refusal.
support::Result<computers::Endpoint> route(
    Fixture& f, std::optional<std::string> expected = agent_a().server.certificate_pem) {
  return f.run(computers::route(f.state, pinned_probe(), quick(), "pc", std::move(expected)));
}

// Folds the three outcomes into one string, an address, "relay" or "error: ...", so a failed
// comparison prints what happened.
std::string direct_address(const support::Result<computers::Endpoint>& e) {
  if (!e) return "error: " + e.error().message;
  const auto* direct = std::get_if<computers::DirectEndpoint>(&*e);
  return direct ? direct->address : "relay";
}

}  // namespace

TEST(Route, SavedAddressAnsweringWinsAloneAndNothingElseIsAsked) {
  TlsPeers peers;
  const auto saved = peers.presenting("127.0.0.2", agent_a().server);
  // This hint would also answer with the right certificate, so its zero count at the end shows
  // that it was never tried, not that it lost.
  const auto hint = peers.presenting("127.0.0.3", agent_a().server);
  Fixture f;
  plant(f, saved, computers::RouteHints{fingerprint_a(), {hint}});
  EXPECT_EQ(direct_address(route(f)), saved);
  EXPECT_EQ(peers.accepted(hint), 0u);
}

TEST(Route, FirstHintPresentingTheCertificateWins) {
  TlsPeers peers;
  const auto saved = TlsPeers::refusing("127.0.0.2");
  const auto silent = peers.silent("127.0.0.4");
  const auto impostor = peers.presenting("127.0.0.5", agent_b().server);
  const auto genuine = peers.presenting("127.0.0.6", agent_a().server);
  Fixture f;
  // The genuine peer stands last, behind a silent one, a wrong certificate and a refused
  // connection, so none of these may end the search. The saved address, which has already failed,
  // is listed twice as well.
  plant(f, saved,
        computers::RouteHints{
            fingerprint_a(),
            {saved, silent, impostor, TlsPeers::refusing("127.0.0.7"), saved, genuine}});
  EXPECT_EQ(direct_address(route(f)), genuine);
  EXPECT_EQ(peers.accepted(impostor), 1u);  // all hints raced at once
}

TEST(Route, UnusableHintsAreIgnoredWhole) {
  TlsPeers peers;
  const auto hint = peers.presenting("127.0.0.3", agent_a().server);
  std::string upper = fingerprint_a();
  // Same fingerprint, other letter case: the comparison is exact, so upper-case digits make the
  // hints unusable. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Sixteen refusing addresses plus the working hint make seventeen entries, one more than the
  // sixteen it starts with, and the working one is not contacted.
  std::vector<std::string> seventeen(16, TlsPeers::refusing("127.0.0.8"));
  seventeen.push_back(hint);
  for (const auto& hints :
       {computers::RouteHints{upper, {hint}}, computers::RouteHints{fingerprint_a(), seventeen}}) {
    Fixture f;
    plant(f, TlsPeers::refusing("127.0.0.2"), hints, /*linked=*/false);
    // No hint, and a computer the relay cannot name: unreachable, nothing hosted.
    EXPECT_EQ(direct_address(route(f)), "error: " + std::string(computers::kUnreachable));
  }
  // The peer outlives both rounds, so zero covers the upper-case fingerprint and the overlong list
  // together.
  EXPECT_EQ(peers.accepted(hint), 0u);
}

TEST(Route, RefusesBeforeAnyProbe) {
  TlsPeers peers;
  // This peer would answer correctly, so the zero count at the end proves that each refusal came
  // before any connection.
  const auto saved = peers.presenting("127.0.0.2", agent_a().server);
  const std::string identity = "error: " + std::string(computers::kIdentityChanged);
  Fixture f;
  plant(f, saved, std::nullopt);
  std::string crlf = agent_a().server.certificate_pem;
  // Turns the first line ending into CRLF. It is the same certificate in other bytes, and it is
  // refused, so the PEM is compared as text and must be passed on unaltered.
  crlf.insert(crlf.find('\n'), "\r");
  EXPECT_EQ(direct_address(route(f, std::nullopt)), identity);
  EXPECT_EQ(direct_address(route(f, crlf)), identity);
  EXPECT_EQ(direct_address(f.run(computers::route(f.state, pinned_probe(), quick(), "other",
                                                  agent_a().server.certificate_pem))),
            "error: Computer is no longer saved.");
  (void)account::clear(*f.store);
  // Signing out comes last because the refusals above need an account to get as far as their own
  // checks.
  EXPECT_EQ(direct_address(route(f)), "error: Sign in to Orbivel first.");
  EXPECT_EQ(peers.accepted(saved), 0u);
}

TEST(Resolve, SavesTheAddressThatAnswered) {
  TlsPeers peers;
  const auto saved = TlsPeers::refusing("127.0.0.2");
  const auto hint = peers.presenting("127.0.0.3", agent_a().server);
  Fixture f;
  plant(f, saved, computers::RouteHints{fingerprint_a(), {hint}});
  // Unlike route, resolve is given no expected certificate; the one in the saved record decides.
  auto connection = f.run(computers::resolve(f.state, pinned_probe(), quick(), "pc"));
  ASSERT_TRUE(connection) << connection.error().chain();
  EXPECT_EQ(computers::connection_text(*connection),
            R"({"address":")" + hint + R"(","token":")" + kCredential + R"(","certPem":)" +
                support::json::to_text(support::json::Value(agent_a().server.certificate_pem)) +
                "}");
  auto stored = f.vault().all().value();
  // The record now holds the hint in place of the refusing address, so the next lookup would start
  // from the address that worked.
  EXPECT_EQ(stored.at(0).address, hint);
  // Its hints stay as they were.
  EXPECT_TRUE(f.vault().read<computers::RouteHints>(computers::routes_key("pc")).value());

  auto gone = f.run(computers::resolve(f.state, pinned_probe(), quick(), "other"));
  EXPECT_EQ(gone.error().message, "Computer no longer exists.");

  // No relay for resolve: a linked computer nobody answers for is unreachable.
  Fixture g;
  plant(g, TlsPeers::refusing("127.0.0.9"), std::nullopt);
  auto unreachable = g.run(computers::resolve(g.state, pinned_probe(), quick(), "pc"));
  EXPECT_EQ(unreachable.error().message, computers::kUnreachable);
}

TEST(Route, RelayFallbackAsksTheControlPlaneAndSignsItsTicket) {
  account::testing::TlsControlPlane cp;
  Fixture f("acct_0001", cp.settings());
  // Replaces the account the Fixture signed in with one from the control plane. This must come
  // before plant, which writes into the vault of the account signed in at that time.
  ASSERT_TRUE(account::save(*f.store, cp.signed_in()));
  const std::string saved = TlsPeers::refusing("127.0.0.2");
  plant(f, saved, std::nullopt);
  const std::string path = "/api/v1/computers/" + std::string(kComputer) + "/relay";
  const std::int64_t expires_at = account::hosted::now() + 600'000;
  // Only the computer id varies; the epoch, fingerprint and grant match the planted record, so a
  // refusal can be put down to that one field.
  auto ticket = [&](std::string_view computer) {
    return R"({"ticket":")" + std::string(64, 'C') + R"(","binding":{"route_id":")" +
           std::string(kRoute) + R"(","computer_id":")" + std::string(computer) +
           R"(","registration_epoch":")" + std::string(kEpoch) + R"(","fingerprint":")" +
           fingerprint_a() + R"(","grant_id":")" + std::string(kGrant) + R"(","expires_at":)" +
           std::to_string(expires_at) + "}}";
  };

  cp.plane.script(path, {200, ticket(kComputer)});
  auto relayed = route(f);
  ASSERT_TRUE(relayed) << relayed.error().chain();
  const auto* endpoint = std::get_if<computers::RelayEndpoint>(&*relayed);
  ASSERT_TRUE(endpoint);
  // The relay endpoint still carries the saved address, although that address refused the
  // connection.
  EXPECT_EQ(endpoint->address, saved);
  EXPECT_EQ(endpoint->authorization->ticket, std::string(64, 'C'));
  auto proof = orbivel_relay_grants::Proof::parse(endpoint->authorization->proof);
  ASSERT_TRUE(proof);
  // The proof is checked against the computer, its registration epoch, a commitment to the
  // credential and the current time, so a proof made for other values would fail here.
  EXPECT_TRUE(proof->verify(support::encoding::Uuid::parse(kComputer).value(),
                            support::encoding::Uuid::parse(kEpoch).value(),
                            orbivel_relay_grants::commitment(kCredential).value(),
                            account::hosted::now()));

  // The last case is a well-formed reply with status 200 whose ticket names kEpoch as the
  // computer, so success from the server is not enough: the binding is compared as well.
  const struct {
    orbivel_fakes::Reply reply;
    std::string error;
  } refusals[] = {
      {{403, "{}"}, "Relay access is unavailable for this account."},
      {{404, "{}"}, "Orbivel could not complete this account request."},
      {{200, ticket(kEpoch)}, "Relay authorization does not match this computer."},
  };
  for (const auto& r : refusals) {
    cp.plane.script(path, r.reply);
    EXPECT_EQ(direct_address(route(f)), "error: " + r.error);
  }
  // One accepted ticket and three refusals make four requests, so no refusal is retried.
  EXPECT_EQ(cp.plane.count(path), 4u);

  // A token that is no device grant names no relay candidate: unreachable, nothing hosted.
  auto vault = f.vault();
  // Rewrites the stored record under its own id with only the token changed; it stays linked, so
  // the token alone rules the relay out.
  auto plain = vault.all().value().at(0);
  plain.token = "token-1";
  ASSERT_TRUE(vault.write(plain.id, plain));
  EXPECT_EQ(direct_address(route(f)), "error: " + std::string(computers::kUnreachable));
  // Still four: the token was turned down before a request was sent.
  EXPECT_EQ(cp.plane.count(path), 4u);
}
