/*
 * Checks who the access table lets in, by credential and by the way the connection arrived. The
 * fixture approves local devices and applies one hosted snapshot, which the relay cases depend on.
 * A table of cases compares authorize, which sees only device id and token, with admits and
 * with_peer, which also see the peer. The remaining tests change the table by revoking a grant or
 * removing the computer, and check that access ends at once, also through a session hub that uses
 * the table as its authorizer.
 */
#include <memory>

#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"

namespace orbivel_agent::access {
namespace {

using testing::AccessTest;
using testing::DeviceKit;
using testing::kEpoch;
using testing::now_ms;
using testing::random_id;

using Binding = orbivel_relay_grants::Binding;

// Builds what the relay vouches for on a connection. Route and computer must be well-formed UUIDs,
// since their parse results are dereferenced unchecked; the grant stays optional, and one case
// below clears it.
std::shared_ptr<const Binding> binding(const std::string& computer, const std::string& grant,
                                       const std::string& route, std::int64_t expires_at) {
  using support::encoding::Uuid;
  return std::make_shared<const Binding>(Binding{*Uuid::parse(route), *Uuid::parse(computer),
                                                 *Uuid::parse(kEpoch), std::string(64, 'f'),
                                                 Uuid::parse(grant), expires_at});
}

// Local devices of both credential versions, and a hosted device that can send relay proofs.
class AdmissionTest : public AccessTest {
 protected:
  AdmissionTest() {
    approve_local(v1.grant_id, v1.v1_hash());
    approve_local(v2.grant_id, v2.v2_hash());
    // Hashed as a version-1 credential would be: the key's commitment is what counts.
    approve_local(v2_hashed_whole.grant_id,
                  support::encoding::sha256_hex(v2_hashed_whole.v2_credential));
    // Without this snapshot no relay proof would be accepted, not even that of a local grant. It
    // is an EXPECT because GoogleTest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(access->apply_hosted(
        kEpoch, 1, {testing::hosted_grant(relayed.grant_id, relayed.v2_hash())}, false));
  }

  // Signs for this fixture's computer and epoch; cases that need another computer call relay_proof
  // directly.
  std::string proof(std::string_view route, std::int64_t expiry, const DeviceKit& signer) const {
    return signer.relay_proof(computer_id(), kEpoch, route, expiry);
  }

  DeviceKit v1, v2, v2_hashed_whole, relayed, stranger;
  const std::string route = random_id();
  // One minute ahead in milliseconds, so that proofs stay valid while the tests run. Proof and
  // binding must carry the same expiry.
  const std::int64_t expiry = now_ms() + 60'000;
};

// One case: what is presented, over which peer, and the expected answers. A filled authorized next
// to a false admitted means that the credential is good but came the wrong way.
struct Row {
  const char* name;
  std::string device_id;
  std::string token;
  Peer peer;
  std::optional<std::string> authorized;  // what authorize alone gives
  bool admitted;
};

// Most cases change one thing against an accepted one, so a failure points at a single check.
TEST_F(AdmissionTest, AdmissionTable) {
  const Peer loopback = Peer::direct(true);
  const Peer lan = Peer::direct(false);
  const auto relay = Peer::relayed(binding(computer_id(), relayed.grant_id, route, expiry));
  const std::string local = access->local_token();
  const std::string owner = std::string(kOwnerCredential);
  const std::string good_proof = proof(route, expiry, relayed);

  DeviceKit forger;  // another key, claiming the relayed device's grant
  forger.grant_id = relayed.grant_id;
  // The credential names the claimed grant but holds a fresh secret, so only the grant id matches
  // the real device.
  forger.v2_credential = "qzg2." + relayed.grant_id + "." + testing::random_hex();
  // Used whole as one case; its last dot-separated part also supplies the wrong signature for the
  // next token.
  const std::string forged_proof = proof(route, expiry, forger);
  // The device's own public key with a signature made by another key.
  const std::string forged_signature =
      good_proof.substr(0, good_proof.rfind('.')) + forged_proof.substr(forged_proof.rfind('.'));
  // Already over by one millisecond. The expired case puts this value in both proof and binding,
  // so the two agree and only the expiry is wrong.
  const std::int64_t past = now_ms() - 1;
  // A copy, so v1 itself keeps its spelling. The credential is valid, and only the case of the
  // letters in the device id differs.
  DeviceKit upper = v1;
  for (char& c : upper.installation_id) c = static_cast<char>(std::toupper(c));

  // The length cases sit right at the limits: a device id of 128 bytes passes and one of 129 does
  // not, and substr(0, 68) drops the last byte of a 69-byte token. Proofs for another route or
  // with expiry + 1 are authorized, since they are validly signed, but not admitted, since they
  // differ from the binding.
  const Row rows[] = {
      {"local token from loopback", "desktop", local, loopback, owner, true},
      {"local token from the LAN", "desktop", local, lan, owner, false},
      {"local token through the relay", "desktop", local, relay, owner, false},
      {"local token with a granted device id", v1.device_id(), local, loopback, {}, false},
      {"local token and one byte more", "desktop", local + "0", loopback, {}, false},
      {"local token less one byte", "desktop", local.substr(0, 68), loopback, {}, false},
      {"empty device id", "", local, loopback, {}, false},
      {"device id of 128 bytes", std::string(128, 'd'), local, loopback, owner, true},
      {"device id of 129 bytes", std::string(129, 'd'), local, loopback, {}, false},
      {"owner token is not the local token", "desktop", access->owner_token(), loopback, {}, false},
      {"version 1 credential", v1.device_id(), v1.v1_credential, lan, v1.grant_id, true},
      {"version 1 credential from loopback", v1.device_id(), v1.v1_credential, loopback,
       v1.grant_id, true},
      {"version 1 credential, upper-case installation",
       upper.device_id(),
       v1.v1_credential,
       lan,
       {},
       false},
      {"version 1 credential, another grant's device id",
       v2.device_id(),
       v1.v1_credential,
       lan,
       {},
       false},
      {"version 1 credential, bare grant prefix",
       "g/" + v1.grant_id + "/",
       v1.v1_credential,
       lan,
       {},
       false},
      {"version 1 credential with another secret",
       v1.device_id(),
       "qzg1." + v1.grant_id + "." + testing::random_hex(),
       lan,
       {},
       false},
      {"version 2 credential", v2.device_id(), v2.v2_credential, lan, v2.grant_id, true},
      {"version 2 credential hashed as version 1",
       v2_hashed_whole.device_id(),
       v2_hashed_whole.v2_credential,
       lan,
       {},
       false},
      {"device credential through the relay", v1.device_id(), v1.v1_credential, relay, v1.grant_id,
       false},
      {"unknown device", stranger.device_id(), stranger.v1_credential, lan, {}, false},
      {"relay proof", relayed.device_id(), good_proof, relay, relayed.grant_id, true},
      {"relay proof on a direct connection", relayed.device_id(), good_proof, lan, relayed.grant_id,
       false},
      {"relay proof for another route", relayed.device_id(), proof(random_id(), expiry, relayed),
       relay, relayed.grant_id, false},
      {"relay proof with another expiry", relayed.device_id(), proof(route, expiry + 1, relayed),
       relay, relayed.grant_id, false},
      {"expired relay proof",
       relayed.device_id(),
       proof(route, past, relayed),
       Peer::relayed(binding(computer_id(), relayed.grant_id, route, past)),
       {},
       false},
      {"relay proof from another key", relayed.device_id(), forged_proof, relay, {}, false},
      {"relay proof with a forged signature",
       relayed.device_id(),
       forged_signature,
       relay,
       {},
       false},
      {"relay proof for another computer",
       relayed.device_id(),
       relayed.relay_proof(random_id(), kEpoch, route, expiry),
       relay,
       {},
       false},
      {"relay proof on a binding without grant", relayed.device_id(), good_proof,
       Peer::relayed(std::make_shared<const orbivel_relay_grants::Binding>([&] {
         // The binding is const, so a copy is changed. The proof still identifies the device, but
         // a binding that names no grant must not admit it.
         auto b = *binding(computer_id(), relayed.grant_id, route, expiry);
         b.grant_id.reset();
         return b;
       }())),
       relayed.grant_id, false},
      {"relay proof of a local grant", v2.device_id(),
       v2.relay_proof(computer_id(), kEpoch, route, expiry),
       Peer::relayed(binding(computer_id(), v2.grant_id, route, expiry)), v2.grant_id, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(access->authorize(row.device_id, row.token), row.authorized) << row.name;
    EXPECT_EQ(access->admits(row.device_id, row.token, row.peer), row.admitted) << row.name;
    // The callback's value is not checked; what counts is that with_peer yields a value in exactly
    // the cases that admits accepts.
    auto ran = access->with_peer(row.device_id, row.token, row.peer,
                                 []() -> support::Expected<int, Error> { return 7; });
    EXPECT_EQ(ran.has_value(), row.admitted) << row.name;
    if (!ran) {
      // Each refused case must give the same message, so the reason for a refusal does not show.
      EXPECT_EQ(ran.error().message, "unauthorized") << row.name;
    }
  }
}

TEST_F(AdmissionTest, RelayProofsNeedALinkedComputer) {
  // Before any snapshot the table knows no registration to check a proof against.
  orbivel_agent::testing::TempDir other;
  // This table has a computer id of its own, so binding and proof below must be made with that id
  // and not with the fixture's.
  auto unlinked = Access::open(other / "agent.access.json").value();
  const std::string computer = *unlinked->summary()["computer_id"].if_string();
  // The grant is approved here with the right hash, so the refusal cannot be put down to an
  // unknown device.
  ASSERT_TRUE(unlinked->approve(Grant{relayed.grant_id, "Phone", relayed.v2_hash(), false}));
  const auto peer = Peer::relayed(binding(computer, relayed.grant_id, route, expiry));
  const std::string token = relayed.relay_proof(computer, kEpoch, route, expiry);
  EXPECT_FALSE(unlinked->admits(relayed.device_id(), token, peer));

  // Once the account removed the computer, no proof is good any more.
  const std::string good = proof(route, expiry, relayed);
  const auto here = Peer::relayed(binding(computer_id(), relayed.grant_id, route, expiry));
  // The same token and peer must work first; otherwise the refusal after the removal would prove
  // nothing.
  ASSERT_TRUE(access->admits(relayed.device_id(), good, here));
  // Revision 2 follows the constructor's revision 1. The grant comes revoked in the same snapshot
  // that removes the computer.
  ASSERT_TRUE(access->apply_hosted(
      kEpoch, 2, {testing::hosted_grant(relayed.grant_id, relayed.v2_hash(), 2, true)}, true));
  EXPECT_FALSE(access->admits(relayed.device_id(), good, here));
}

TEST_F(AdmissionTest, OwnerTokenOnlyFromLoopback) {
  EXPECT_TRUE(access->owner(access->owner_token(), true));
  EXPECT_FALSE(access->owner(access->owner_token(), false));
  // The two tokens are not interchangeable: the local token is no owner token, and the table above
  // shows the reverse.
  EXPECT_FALSE(access->owner(access->local_token(), true));
  EXPECT_FALSE(access->owner(access->owner_token().substr(1), true));
}

// Revoking one grant must end both is_current and admission for that device while the owner stays
// current.
TEST_F(AdmissionTest, ARevokedDeviceIsNoLongerCurrentNorAdmitted) {
  EXPECT_TRUE(access->is_current(kOwnerCredential));
  EXPECT_TRUE(access->is_current(v1.grant_id));
  // A grant id that was never approved is not current either, so is_current does more than look
  // for a revocation.
  EXPECT_FALSE(access->is_current(stranger.grant_id));
  ASSERT_TRUE(access->revoke(v1.grant_id));
  EXPECT_FALSE(access->is_current(v1.grant_id));
  EXPECT_EQ(access->authorize(v1.device_id(), v1.v1_credential), std::nullopt);
  EXPECT_FALSE(access->admits(v1.device_id(), v1.v1_credential, Peer::direct(false)));
  EXPECT_TRUE(access->is_current(kOwnerCredential));
}

// The table is the hub's authorizer: a Hello is welcomed while the grant stands.
TEST_F(AdmissionTest, TheHubWelcomesADeviceUntilItsGrantIsRevoked) {
  namespace hub = agent_protocol_core::multi::hub;
  namespace rpc = agent_protocol_contracts::rpc;
  // The hub shares the fixture's table, so a revocation made through access below reaches the hub
  // without any further call.
  hub::SessionHub session_hub(std::make_shared<hub::testing::MemoryEventStore>(),
                              agent_protocol_core::protocol::capabilities::default_agent(), access);
  rpc::Envelope hello;
  hello.protocol_major = 3;
  hello.protocol_minor = 1;
  // The Hello repeats the envelope's protocol version, and its last field is the same device id
  // that is passed to handle.
  hello.body = rpc::Hello{3, 1, v2.v2_credential, "phone", v2.device_id()};
  const auto replies = session_hub.handle(v2.device_id(), hello);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rpc::Welcome>(*replies[0].body));
  // Checked before the revocation, so that the false below is a change and not the starting state.
  EXPECT_TRUE(session_hub.is_authenticated(v2.device_id()));

  ASSERT_TRUE(access->revoke(v2.grant_id));
  // No message passes between the revocation and this check, so a session that was already
  // welcomed loses its standing at once.
  EXPECT_FALSE(session_hub.is_authenticated(v2.device_id()));
  // The Hello that was welcomed before now gets no reply at all, not even an error.
  EXPECT_TRUE(session_hub.handle(v2.device_id(), hello).empty());
}

}  // namespace
}  // namespace orbivel_agent::access
