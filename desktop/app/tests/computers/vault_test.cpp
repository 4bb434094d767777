// The vault against the in-memory credential store: entry names, the size and index limits,
// missing and damaged entries, and the partition by account.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/encoding/sha256.hpp"

namespace computers = orbivel_desktop::computers;
namespace account = orbivel_desktop::account;
using computers::testing::computer;
using computers::testing::Fixture;

namespace {

// Reduces records to their ids in the order given, so that one comparison checks both membership
// and order.
std::vector<std::string> ids(const std::vector<computers::SavedComputer>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// A failed ASSERT returns only from this helper, and the calling test goes on. The index is
// written without a check on its length, which the test with 25 computers depends on.
void save_all(computers::Vault& vault, const std::vector<std::string>& index) {
  for (const auto& id : index) ASSERT_TRUE(vault.write(id, computer(id)));
  ASSERT_TRUE(vault.write(computers::kIndexKey, index));
}

}  // namespace

TEST(Vault, EntriesAreNamedByTheAccountDigestAndTheKey) {
  Fixture f("acct_0001");
  auto vault = computers::Vault::current(*f.store);
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault->write(std::string("installation"), std::string("x")));
  // The account id appears in the entry name only as its SHA-256 digest in hex, followed by a
  // colon and the key.
  const std::string user =
      support::encoding::sha256_hex(std::string_view("acct_0001")) + ":installation";
  // Values are stored as JSON, so even a plain string carries its quotes.
  EXPECT_EQ(f.store->secret({"orbivel-computers-production", user}), "\"x\"");
}

TEST(Vault, NoSavedAccountAsksToSignIn) {
  account::MemoryCredentialStore store;
  auto vault = computers::Vault::current(store);
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().message, "Sign in to Orbivel first.");
}

TEST(Vault, RecordsUpToTheLimitAreStoredAndLargerOnesLeaveTheOldValue) {
  Fixture f;
  auto vault = f.vault();
  const std::string fits(2498, 'x');  // 2,500 bytes with its quotes
  ASSERT_TRUE(vault.write(std::string("k"), fits));
  // One more character makes 2,501 bytes. The refusal comes before the store is changed, so the
  // read below still finds the earlier value.
  auto too_large = vault.write(std::string("k"), fits + "y");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "Computer record exceeds the system credential store limit.");
  EXPECT_EQ(vault.read<std::string>("k").value(), fits);
}

TEST(Vault, ListsInIndexOrderSkippingMissingRecords) {
  Fixture f;
  auto vault = f.vault();
  // A missing index means that nothing has been saved yet and gives an empty list, not an error.
  EXPECT_TRUE(vault.all().value().empty());  // no index at all

  ASSERT_TRUE(vault.write(std::string("b"), computer("b")));
  ASSERT_TRUE(vault.write(std::string("a"), computer("a")));
  // "gone" has no record and is passed over. The result follows the index, b before a, and not the
  // alphabet.
  ASSERT_TRUE(vault.write(computers::kIndexKey, std::vector<std::string>{"b", "gone", "a"}));
  EXPECT_EQ(ids(vault.all().value()), (std::vector<std::string>{"b", "a"}));
}

// The limit is enforced when listing: writing the 25th record and the longer index succeeds, and
// only all() refuses them.
TEST(Vault, IndexOf24ListsAnd25IsRefused) {
  Fixture f;
  auto vault = f.vault();
  std::vector<std::string> index;
  for (int i = 0; i < 24; ++i) index.push_back("c" + std::to_string(i));
  save_all(vault, index);
  EXPECT_EQ(vault.all().value().size(), 24u);

  index.push_back("c24");
  save_all(vault, index);
  auto listed = vault.all();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "Invalid saved computer index.");
}

TEST(Vault, DamagedValuesFailTheWholeListing) {
  // The index rows are an object instead of an array, a member that is not a string, and text that
  // does not parse. The record rows lack certPem, give computerId the wrong type, and repeat a
  // key.
  const std::pair<std::string, std::string> cases[] = {
      {"index", R"({"a":1})"},
      {"index", R"(["a",1])"},
      {"index", R"(["a"] x)"},
      {"a", R"({"id":"a","name":"n","address":"h","token":"t"})"},
      {"a", R"({"id":"a","name":"n","address":"h","token":"t","certPem":"p","computerId":7})"},
      {"a", R"({"id":"a","id":"a","name":"n","address":"h","token":"t","certPem":"p"})"},
  };
  for (const auto& [key, text] : cases) {
    SCOPED_TRACE(text);
    Fixture f;
    auto vault = f.vault();
    save_all(vault, {"a"});
    // Plants raw text over a good entry, since write() encodes its values and could not produce
    // these.
    f.store->plant(vault.entry(key), text);
    auto listed = vault.all();
    ASSERT_FALSE(listed);
    // A damaged record is not skipped as a missing one is: a single bad entry fails the list as a
    // whole.
    EXPECT_EQ(listed.error().message, "Saved computer data could not be read.");
  }
}

TEST(Vault, StoreFailuresGiveTheirSentences) {
  Fixture f;
  auto vault = f.vault();
  save_all(vault, {"a"});

  // Each call replaces the whole set of faults, so only the operation named here fails until the
  // next call.
  f.store->set_faults({.read = true});
  // The key was never written, yet the read must report the failure; otherwise a locked store
  // would look like an empty one.
  EXPECT_EQ(vault.read<std::string>("never").error().message,
            "Unlock your system credential store to access saved computers.");
  EXPECT_EQ(vault.all().error().message, "Unlock your system credential store to access saved computers.");

  f.store->set_faults({.write = true});
  EXPECT_EQ(vault.write(std::string("a"), computer("a")).error().message,
            "Could not save computer in the system credential store.");
  f.store->set_faults({.remove = true});
  EXPECT_EQ(vault.remove("a").error().message, "Could not forget computer in the system credential store.");
  f.store->set_faults({.open = true});
  EXPECT_EQ(vault.all().error().message, "Could not open saved computers.");

  f.store->set_faults({});
  // With the faults cleared, removing an absent entry succeeds, and reading one gives an empty
  // value instead of an error.
  EXPECT_TRUE(vault.remove("never"));
  EXPECT_FALSE(vault.read<std::string>("never").value().has_value());
}

TEST(Vault, AccountsSeeDisjointRecordsAndComeBackToTheirOwn) {
  Fixture f("acct_first");
  auto first = f.vault();
  save_all(first, {"a"});

  f.sign_in("acct_second");
  // The vault is obtained again after the switch, because the account is looked up when current()
  // is called.
  auto second = computers::Vault::current(*f.store).value();
  EXPECT_TRUE(second.all().value().empty());
  save_all(second, {"b"});

  f.sign_in("acct_first");
  EXPECT_EQ(ids(computers::Vault::current(*f.store).value().all().value()),
            std::vector<std::string>{"a"});
}

TEST(SavedComputer, RoundTripsInItsDeclaredOrder) {
  auto c = computer("id-1");
  c.computer_id = "cid";
  // An optional member that is set is written as its value, and one that is not set as null, so
  // both keys are present in the text.
  EXPECT_EQ(computers::encode_saved(c).value(),
            R"({"id":"id-1","name":"Studio","address":"127.0.0.1:43100","token":"token-1",)"
            R"("certPem":")" +
                std::string(64, 'a') + R"(","computerId":"cid","registrationEpoch":null})");
  // Reading the null back gives an unset member, so the decoded record equals the original.
  EXPECT_EQ(computers::decode_saved(computers::encode_saved(c).value()), c);
  // Missing optional members and members the record does not know are fine.
  auto bare = computers::decode_saved(
      R"({"id":"i","name":"n","address":"h","token":"t","certPem":"p","extra":[1]})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->computer_id);
}
