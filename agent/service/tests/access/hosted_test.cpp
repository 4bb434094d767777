/*
 * Applies snapshots of hosted grants to an access table and checks both the refusals and what ends
 * up on disk. A snapshot carries an epoch, a revision, its grants and an unlinked flag, and passes
 * through apply() into the table, which the tests then read back as a saved State or question with
 * credentials. Two counters run side by side: the snapshot's own revision and the table's
 * revision, which rises when something is written. Order matters within a test, since each
 * snapshot is judged against the ones accepted before it. The last two tests need no table and pin
 * the snapshot digest and the record format.
 */
#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "support/encoding/sha256.hpp"

namespace orbivel_agent::access {
namespace {

using testing::AccessTest;
using testing::DeviceKit;
using testing::hosted_grant;
using testing::kEpoch;
using testing::random_hex;
using testing::random_id;

// Adds snapshot helpers to the shared fixture, which supplies the table, its path and its
// revision.
class HostedTest : public AccessTest {
 protected:
  // Defaults to a linked computer under the usual epoch, so a test spells out only what it varies.
  // The grants are taken by value and moved on, which leaves the caller's vector intact for a
  // second call.
  support::Expected<void, Error> apply(std::uint64_t revision, std::vector<HostedGrant> grants,
                                       bool unlinked = false, std::string_view epoch = kEpoch) {
    return access->apply_hosted(epoch, revision, std::move(grants), unlinked);
  }

  // Parses the table's file afresh on each call, so assertions made through it look at what was
  // written rather than at what the open table holds in memory.
  State saved() const {
    return support::json::read_text<State>(orbivel_agent::testing::read_file(path())).value();
  }
  // Throws when the id was never saved, so a grant that should be kept as revoked cannot vanish
  // unnoticed.
  Grant grant(const std::string& id) const { return saved().grants.at(id); }

  // The whole message is compared, because several refusals differ only in their wording. A failed
  // ASSERT_FALSE returns from this helper alone; the calling test goes on.
  void expect_refused(support::Expected<void, Error> result, std::string_view message) {
    const std::uint64_t before = revision();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(revision(), before);
  }
};

// Each bad snapshot goes to the same empty table. If one of them were partly applied, the zero
// revisions checked after the loop would show it.
TEST_F(HostedTest, SnapshotsAreCheckedWholeBeforeAnythingChanges) {
  const std::string id = random_id();
  std::vector<HostedGrant> too_many;
  // One more than the 128 a snapshot may hold; each grant is valid by itself, so only the count
  // can be refused.
  for (int i = 0; i < 129; ++i) too_many.push_back(hosted_grant(random_id(), random_hex()));
  HostedGrant no_installation = hosted_grant(random_id(), random_hex());
  // The grant stays active with a valid hash, leaving the absent installation id as its one fault.
  no_installation.installation_id.reset();
  HostedGrant upper_installation = hosted_grant(random_id(), random_hex());
  for (char& c : *upper_installation.installation_id) c = static_cast<char>(std::toupper(c));

  // The epoch is an owned string because one case uses an altered copy; the name only labels a
  // failure.
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::vector<HostedGrant> grants;
    bool unlinked;
    std::string epoch;
    const char* message;
  };
  // Ids must be in lower case. Upper-casing keeps the length and the hyphens, so nothing but the
  // letter case differs.
  std::string upper_epoch(kEpoch);
  for (char& c : upper_epoch) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {"129 grants", 5, too_many, false, std::string(kEpoch), "Invalid hosted snapshot"},
      {"upper-case epoch", 5, {}, false, upper_epoch, "Invalid hosted snapshot"},
      {"revision 2^63", 1ULL << 63, {}, false, std::string(kEpoch), "Invalid hosted snapshot"},
      {"repeated grant id",
       5,
       {hosted_grant(id, random_hex()), hosted_grant(id, random_hex())},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"active without credential hash",
       5,
       {hosted_grant(random_id(), std::nullopt)},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"upper-case credential hash",
       5,
       {hosted_grant(random_id(), std::string(64, 'A'))},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"no installation id",
       5,
       {no_installation},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"upper-case installation id",
       5,
       {upper_installation},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"grant revision 0",
       5,
       {hosted_grant(random_id(), random_hex(), 0)},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"grant revision above the snapshot's",
       5,
       {hosted_grant(random_id(), random_hex(), 6)},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"name of 101 bytes",
       5,
       {hosted_grant(random_id(), random_hex(), 1, false, std::string(101, 'n'))},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"name with an override control",
       5,
       {hosted_grant(random_id(), random_hex(), 1, false, "Ph\u202Eenoh")},
       false,
       std::string(kEpoch),
       "Invalid desired grant"},
      {"removal with an active grant",
       5,
       {hosted_grant(random_id(), random_hex())},
       true,
       std::string(kEpoch),
       "Removed snapshot contains active grants"},
  };
  // Revision 5 leaves room on both sides for the grant revisions: 0 is too low, 6 is above the
  // snapshot's own, and the default of the other cases is accepted.
  for (const Case& c : cases) {
    auto result = apply(c.revision, c.grants, c.unlinked, c.epoch);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  // The table's counter and the registration's applied revision are separate, so both are checked.
  // With no snapshot accepted yet, the epoch reports 0 instead of an error.
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(access->hosted_revision(kEpoch)->applied_revision, 0u);

  // The highest revision itself is accepted, straight from 0: snapshot revisions may skip numbers,
  // and an empty snapshot is valid.
  ASSERT_TRUE(apply(kMaxHostedRevision, {}));
  EXPECT_EQ(access->hosted_revision(kEpoch)->applied_revision, kMaxHostedRevision);
}

// Ties the stored hash to the credential it was made from: the snapshot carries only v2_hash(),
// while the device presents v2_credential.
TEST_F(HostedTest, AHostedGrantAdmitsItsDevice) {
  DeviceKit phone;
  ASSERT_TRUE(apply(1, {hosted_grant(phone.grant_id, phone.v2_hash())}));
  EXPECT_TRUE(access->admits(phone.device_id(), phone.v2_credential, Peer::direct(false)));
  // Where admits() answers yes or no, authorize() names the grant the credential belongs to.
  EXPECT_EQ(access->authorize(phone.device_id(), phone.v2_credential), phone.grant_id);
}

// Follows one accepted snapshot at revision 3 and then sends the same, altered, older and foreign
// ones against it.
TEST_F(HostedTest, TheSameSnapshotTwiceChangesNothingAndOlderOnesAreStale) {
  const std::string id = random_id();
  std::vector<HostedGrant> grants = {hosted_grant(id, random_hex(), 2),
                                     hosted_grant(random_id(), random_hex(), 1)};
  ASSERT_TRUE(apply(3, grants));
  // The table counts its own writes, so snapshot revision 3 is the table's revision 1.
  EXPECT_EQ(revision(), 1u);
  // In another order it is the same snapshot.
  std::swap(grants[0], grants[1]);
  ASSERT_TRUE(apply(3, grants));
  // Still 1: the repeat was accepted without a new write, so sending a snapshot again after a lost
  // reply costs nothing.
  EXPECT_EQ(revision(), 1u);

  // Copied after the swap, so the new name is the only difference from the accepted snapshot.
  std::vector<HostedGrant> renamed = grants;
  renamed[1].name = "Renamed";
  expect_refused(apply(3, renamed), "Changed hosted snapshot at same revision");
  expect_refused(apply(2, grants), "Stale hosted snapshot");
  // Revision 4 would be new enough, but it comes under another epoch, and a higher number does not
  // let a different registration take over.
  expect_refused(apply(4, grants, false, random_id()), "Stale hosted snapshot");

  // Asking about a foreign epoch is an error, not a revision of 0, so a caller can tell a changed
  // registration from one that has applied nothing yet.
  auto other_epoch = access->hosted_revision(random_id());
  ASSERT_FALSE(other_epoch);
  EXPECT_EQ(other_epoch.error().message, "Hosted registration changed");
  EXPECT_EQ(access->hosted_revision(kEpoch)->applied_revision, 3u);
}

// Four grants cover the ways to end: kept in both snapshots, left out of the second, revoked by
// the first, and revoked by the owner in between.
TEST_F(HostedTest, RevocationsStayRevoked) {
  DeviceKit kept, dropped, revoked, owner_revoked;
  ASSERT_TRUE(apply(1, {hosted_grant(kept.grant_id, kept.v2_hash()),
                        hosted_grant(dropped.grant_id, dropped.v2_hash()),
                        hosted_grant(revoked.grant_id, revoked.v2_hash(), 1, true),
                        hosted_grant(owner_revoked.grant_id, owner_revoked.v2_hash())}));
  // This revocation is made at the table, not by a snapshot, yet the next snapshot must respect it
  // as well.
  ASSERT_TRUE(access->revoke(owner_revoked.grant_id));

  // The next snapshot drops one grant and brings the revoked ones back as active.
  ASSERT_TRUE(apply(2, {hosted_grant(kept.grant_id, kept.v2_hash()),
                        hosted_grant(revoked.grant_id, revoked.v2_hash(), 2),
                        hosted_grant(owner_revoked.grant_id, owner_revoked.v2_hash(), 2)}));
  EXPECT_FALSE(grant(kept.grant_id).revoked);
  // Leaving a grant out of a snapshot revokes it; the record is not deleted.
  EXPECT_TRUE(grant(dropped.grant_id).revoked);
  EXPECT_TRUE(grant(revoked.grant_id).revoked);
  EXPECT_TRUE(grant(owner_revoked.grant_id).revoked);
  // The dropped id also stays listed as hosted, so it is not mistaken for a local pairing.
  EXPECT_TRUE(saved().hosted->grants.contains(dropped.grant_id));
  // The credential is the right one for this grant, so it is the lasting revocation that turns the
  // device away.
  EXPECT_FALSE(access->admits(revoked.device_id(), revoked.v2_credential, Peer::direct(false)));
  EXPECT_TRUE(access->admits(kept.device_id(), kept.v2_credential, Peer::direct(false)));
}

// Uses one grant id on both sides: first paired locally, then offered by a snapshot with a
// different hash.
TEST_F(HostedTest, AHostedGrantNeverTakesOverAnActiveLocalOne) {
  DeviceKit paired;
  approve_local(paired.grant_id, paired.v1_hash());
  const std::vector<HostedGrant> snapshot = {hosted_grant(paired.grant_id, random_hex())};
  expect_refused(apply(1, snapshot), "Hosted grant collides with local pairing");
  ASSERT_TRUE(access->revoke(paired.grant_id));
  ASSERT_TRUE(apply(1, snapshot));
  // Once the local pairing is revoked the snapshot is accepted, but the id stays revoked although
  // the snapshot calls it active.
  EXPECT_TRUE(grant(paired.grant_id).revoked);
}

TEST_F(HostedTest, AnActiveHostedGrantKeepsItsCredential) {
  const std::string active = random_id();
  const std::string leaving = random_id();
  const std::string first_hash = random_hex();
  ASSERT_TRUE(apply(1, {hosted_grant(active, first_hash), hosted_grant(leaving, random_hex())}));
  // A higher grant revision does not permit a new hash while the grant stays active.
  expect_refused(apply(2, {hosted_grant(active, random_hex(), 2)}), "Hosted credential changed");
  expect_refused(apply(2, {hosted_grant(active, std::nullopt, 2, false)}), "Invalid desired grant");
  // A grant the snapshot revokes may change, or lose, its hash.
  const std::string second_hash = random_hex();
  ASSERT_TRUE(
      apply(2, {hosted_grant(active, first_hash, 2), hosted_grant(leaving, second_hash, 2, true)}));
  EXPECT_EQ(grant(leaving).credential_hash, second_hash);
  // Without a hash in the snapshot the saved one is kept, so second_hash survives. The active
  // grant stays at grant revision 2 under snapshot 3, which is allowed because it need only not
  // exceed the snapshot's.
  ASSERT_TRUE(apply(
      3, {hosted_grant(active, first_hash, 2), hosted_grant(leaving, std::nullopt, 3, true)}));
  EXPECT_EQ(grant(leaving).credential_hash, second_hash);

  const std::string arrives_revoked = random_id();
  // Here there is no earlier hash to keep, so the saved record holds 64 zeros and the field still
  // has its full length.
  ASSERT_TRUE(apply(4, {hosted_grant(arrives_revoked, std::nullopt, 4, true)}));
  EXPECT_EQ(grant(arrives_revoked).credential_hash, std::string(64, '0'));
}

// Removal is the unlinked flag on a snapshot. It reaches past the hosted grants to local pairings,
// and there is no way back through later snapshots or approvals.
TEST_F(HostedTest, RemovalRevokesEverythingForGood) {
  DeviceKit local, hosted;
  approve_local(local.grant_id, local.v1_hash());
  ASSERT_TRUE(apply(1, {hosted_grant(hosted.grant_id, hosted.v2_hash())}));
  // The hosted grant has to be sent as revoked, since a removal that still holds an active grant
  // is refused.
  ASSERT_TRUE(apply(2, {hosted_grant(hosted.grant_id, hosted.v2_hash(), 2, true)}, true));
  EXPECT_TRUE(grant(local.grant_id).revoked);
  EXPECT_TRUE(grant(hosted.grant_id).revoked);
  EXPECT_TRUE(access->hosted_revision(kEpoch)->unlinked);
  EXPECT_FALSE(access->admits(local.device_id(), local.v1_credential, Peer::direct(false)));

  // Newer and empty, but it says the computer is linked again, which a removed table does not
  // accept. The same revision with the flag set goes through next.
  expect_refused(apply(3, {}), "Stale hosted authorization");
  ASSERT_TRUE(apply(3, {}, true));
  expect_refused(access->approve(Grant{random_id(), "New phone", random_hex(), false}),
                 "Removed computer requires an explicit local identity reset");
  // A table in this state opens again.
  ASSERT_TRUE(Access::open(path()));
}

// Each round brings 64 new ids. The second drops the first 64, which become revoked but still
// count, so 64 + 64 = 128 fills the limit and one more id is refused although its snapshot holds a
// single grant.
TEST_F(HostedTest, ARegistrationSeesAtMost128HostedGrants) {
  for (std::uint64_t revision = 1; revision <= 2; ++revision) {
    std::vector<HostedGrant> grants;
    for (int i = 0; i < 64; ++i)
      grants.push_back(hosted_grant(random_id(), random_hex(), revision));
    ASSERT_TRUE(apply(revision, grants));
  }
  expect_refused(apply(3, {hosted_grant(random_id(), random_hex(), 3)}),
                 "Account device grant limit reached");
}

// Pins the exact bytes that are hashed: a JSON array of epoch, revision, grants and flag, without
// spaces. Saved digests are compared with new ones, so a change in key order or spacing would make
// an unchanged snapshot look altered.
TEST(SnapshotDigest, IsTheDigestOfTheCompactSnapshot) {
  const std::string epoch(kEpoch);
  EXPECT_EQ(snapshot_digest(epoch, 3, {}, false),
            support::encoding::sha256_hex("[\"" + epoch + "\",3,[],false]"));
  // The quotes and the newline in the name test escaping, and the absent hash tests that it is
  // written as null, not left out.
  HostedGrant quoted{"00000000-0000-4000-8000-000000000001",
                     "00000000-0000-4000-8000-000000000002",
                     "A \"phone\"\n",
                     std::nullopt,
                     true,
                     2};
  EXPECT_EQ(
      snapshot_digest(epoch, 3, {quoted}, true),
      support::encoding::sha256_hex(
          "[\"" + epoch +
          R"(",3,[{"grant_id":"00000000-0000-4000-8000-000000000001",)"
          R"("installation_id":"00000000-0000-4000-8000-000000000002","name":"A \"phone\"\n",)"
          R"("credential_hash":null,"revoked":true,"revision":2}],true])"));
}

// The first record gives one optional field as null and leaves the other out; both must read as
// absent.
TEST(HostedGrantRecord, UnknownKeysAreRefusedAndNullMeansAbsent) {
  auto read = support::json::read_text<HostedGrant>(
      R"({"grant_id":"g","installation_id":null,"name":"n","revoked":false,"revision":1})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->installation_id);
  EXPECT_FALSE(read->credential_hash);
  auto unknown = support::json::read_text<HostedGrant>(
      R"({"grant_id":"g","name":"n","revoked":false,"revision":1,"extra":1})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, support::json::ErrorKind::unknown_field);
}

}  // namespace
}  // namespace orbivel_agent::access
