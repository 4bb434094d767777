// The account view: the account's computers from the control-plane stand-in, marked as this
// computer, a saved computer or neither, with what the account knows learnt into the vault; and
// the device grants of one account computer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "access/access.hpp"
#include "computers/fixtures.hpp"
#include "computers/route.hpp"
#include "fixtures.hpp"
#include "pairing/owner_view.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::computers::access {
namespace {

namespace asio = boost::asio;
namespace json = support::json;

// Runs account_computers, devices and revoke against scripted control-plane replies and a vault
// supplied by the fixture. The fixture saves a signed-in account first, since the calls go out in
// that account's name. A test then writes saved computers into the vault, scripts the reply for a
// path, runs the call to its end, and checks both the returned JSON and what the vault holds
// afterwards. The reply rows are built from small numbers, so an expected id can be computed again
// instead of being copied out.
std::string uuid(unsigned n) {
  char text[40];
  // The added one keeps number 0 from giving an all-zero first and last group: uuid(0) is
  // 00000001-0000-4000-8000-000000000001 and uuid(9) ends in 00000000000a. The text is 36
  // characters and a terminator, so it fits the 40-byte buffer.
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n + 1, n + 1);
  return text;
}

// Builds one row of the computer list. The epoch is numbered 1000 above the id, so a test that
// mixed up the two would fail: entry(1, ...) has the id uuid(1) and the epoch uuid(1001).
json::Value entry(unsigned n, std::string fingerprint, std::vector<std::string> endpoints = {}) {
  json::Array list;
  for (auto& e : endpoints) list.push_back(e);
  return json::Object{{"computer_id", uuid(n)},
                      {"registration_epoch", uuid(1000 + n)},
                      {"fingerprint", std::move(fingerprint)},
                      {"endpoints", std::move(list)},
                      {"name", "Computer " + std::to_string(n)},
                      {"state", "active"},
                      {"account_access_version", std::uint64_t{1}}};
}

class AccountView : public ::testing::Test {
 protected:
  AccountView() : fixture_("acct_0001", plane_.settings()) {
    // Saved before any test body runs; the account is read from this store, not passed to the
    // calls.
    EXPECT_TRUE(account::save(*fixture_.store, plane_.signed_in()));
  }

  // Has to be called before computers(), which fetches the list from this path.
  void listing(std::vector<json::Value> entries) {
    json::Array list(entries.begin(), entries.end());
    plane_.plane.script("/api/v1/computers",
                        {200, json::to_text(json::Object{{"computers", std::move(list)}})});
  }
  // Runs the account view with an agent that has no live connection, so the "local" mark can come
  // only from the fingerprint given here; nullopt plays a computer without an agent.
  OwnerResult<json::Value> computers(std::optional<std::string> local_fingerprint) {
    LocalAgent agent;
    agent.current_connection = []() -> asio::awaitable<std::optional<supervisor::AgentConnection>> {
      co_return std::nullopt;
    };
    // A coroutine lambda reads its captures from the closure object, not from its own frame, so
    // the closure must outlast the awaited call. The agent is a local of this method and lives
    // until run has returned.
    agent.paths_fingerprint = [local_fingerprint]() -> asio::awaitable<std::optional<std::string>> {
      co_return local_fingerprint;
    };
    return fixture_.run(account_computers(fixture_.state, agent));
  }
  // Collects profile_id in reply order and keeps a JSON null for an entry that matches nothing, so
  // positions still line up with the listing. The pointers are not checked: call it only on a
  // result already asserted to have succeeded.
  std::vector<json::Value> profiles(const json::Value& result) {
    std::vector<json::Value> out;
    for (const json::Value& e : *result.find("computers")->if_array()) {
      out.push_back(*e.find("profile_id"));
    }
    return out;
  }

  // Declared before fixture_ because the constructor hands plane_.settings() to it, and members
  // are initialised in declaration order.
  account::testing::TlsControlPlane plane_;
  testing::Fixture fixture_;
};

TEST_F(AccountView, EntriesAreMarkedAndTheVaultLearnsFromThem) {
  const std::string local(64, '1'), a(64, 'a'), b(64, 'b');
  auto vault = fixture_.vault();
  SavedComputer pa = testing::computer("pc-a");
  // The 64-character fingerprint text itself is put in cert_pem, and it is what ties pc-a to the
  // listing's entries for a.
  pa.cert_pem = a;
  SavedComputer pb = testing::computer("pc-b");
  pb.cert_pem = b;
  // An id already present must survive the listing, which offers uuid(3) for this fingerprint.
  pb.computer_id = "kept";
  SavedComputer pl = testing::computer("pc-l");
  pl.cert_pem = local;
  ASSERT_TRUE(vault.write("pc-a", pa));
  ASSERT_TRUE(vault.write("pc-b", pb));
  ASSERT_TRUE(vault.write("pc-l", pl));
  ASSERT_TRUE(vault.write(kIndexKey, std::vector<std::string>{"pc-a", "pc-b", "pc-l"}));

  // One entry for each outcome: this computer, two entries sharing the fingerprint of pc-a, one
  // for pc-b, and one whose fingerprint is saved nowhere and so gets a null profile.
  listing({entry(0, local), entry(1, a, {"192.168.1.5:43100"}), entry(2, a, {"10.0.0.9:1"}),
           entry(3, b, {"10.0.0.7:43100", "10.0.0.8:43100"}), entry(4, std::string(64, 'c'))});
  auto result = computers(local);
  ASSERT_TRUE(result) << result.error().chain();
  // This computer wins over the saved computer with its fingerprint; two entries of one
  // fingerprint both name the saved computer.
  EXPECT_EQ(profiles(*result),
            (std::vector<json::Value>{"local", "pc-a", "pc-a", "pc-b", nullptr}));
  EXPECT_EQ(*result->find("pending"), json::Value(json::Array{}));
  const json::Value& first = result->find("computers")->if_array()->at(1);
  EXPECT_EQ(first.find("name")->if_string()->c_str(), std::string("Computer 1"));

  auto learnt = vault.read<SavedComputer>("pc-a");
  ASSERT_TRUE(learnt && *learnt);
  EXPECT_EQ((*learnt)->computer_id, std::optional<std::string>(uuid(1)));
  EXPECT_EQ((*learnt)->registration_epoch, std::optional<std::string>(uuid(1001)));
  auto kept = vault.read<SavedComputer>("pc-b");
  EXPECT_EQ((*kept)->computer_id, std::optional<std::string>("kept"));
  // The epoch stays empty too: id and epoch are learnt together, so the epoch of uuid(3) is not
  // put beside an id it does not belong to.
  EXPECT_EQ((*kept)->registration_epoch, std::nullopt);
  auto hints_a = vault.read<RouteHints>(routes_key("pc-a"));
  ASSERT_TRUE(hints_a && *hints_a);
  EXPECT_EQ((*hints_a)->fingerprint, a);
  EXPECT_EQ((*hints_a)->addresses, std::vector<std::string>{"192.168.1.5:43100"});
  auto hints_b = vault.read<RouteHints>(routes_key("pc-b"));
  // Route hints do not depend on that: pc-b keeps its old id and still gets both addresses, in the
  // order listed.
  EXPECT_EQ((*hints_b)->addresses, (std::vector<std::string>{"10.0.0.7:43100", "10.0.0.8:43100"}));

  // Without an agent program nothing is "local", and the hints are written again each time.
  ASSERT_TRUE(vault.write(kAccessIndexKey, std::vector<std::string>{"req-1"}));
  listing({entry(0, local), entry(1, a, {"192.168.1.6:43100"})});
  auto again = computers(std::nullopt);
  ASSERT_TRUE(again) << again.error().chain();
  // Entry 0 now falls through to the saved computer with its fingerprint, pc-l, which "local" had
  // hidden in the first run.
  EXPECT_EQ(profiles(*again), (std::vector<json::Value>{"pc-l", "pc-a"}));
  EXPECT_EQ(*again->find("pending"), json::Value(json::Array{"req-1"}));
  EXPECT_EQ((*vault.read<RouteHints>(routes_key("pc-a")))->addresses,
            std::vector<std::string>{"192.168.1.6:43100"});
  EXPECT_EQ((*vault.read<SavedComputer>("pc-a"))->computer_id, std::optional<std::string>(uuid(1)));
}

TEST_F(AccountView, TheListIsBoundedAndEveryEntryChecked) {
  // Only the checked members, so that 257 entries still fit in one reply.
  const auto bare = [](unsigned n) {
    return json::Value(json::Object{{"computer_id", uuid(n)},
                                    {"registration_epoch", uuid(1000 + n)},
                                    {"fingerprint", std::string(64, 'e')},
                                    {"endpoints", json::Array{}}});
  };
  std::vector<json::Value> many;
  // 256 entries are the most that is accepted; the push below makes it 257, and the whole list is
  // refused, not cut.
  for (unsigned i = 0; i < 256; ++i) many.push_back(bare(i));
  listing(many);
  auto full = computers(std::nullopt);
  ASSERT_TRUE(full) << full.error().chain();
  EXPECT_EQ(full->find("computers")->if_array()->size(), 256u);
  many.push_back(bare(256));
  listing(many);
  EXPECT_EQ(computers(std::nullopt).error().message, "Invalid computer list.");
  // Fingerprints must be lowercase hex: the right length in capitals is still refused.
  listing({entry(0, std::string(64, 'A'))});
  EXPECT_EQ(computers(std::nullopt).error().message, "Invalid computer connection metadata.");
}

TEST_F(AccountView, DeviceGrantsOfOneComputer) {
  const std::string computer = uuid(7);
  const std::string devices_path = "/api/v1/computers/" + computer + "/devices";
  plane_.plane.script(devices_path, {200, R"({"devices":[{"grant_id":"g","name":"Phone"}]})"});
  auto listed = fixture_.run(devices(fixture_.state, computer));
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ(json::to_text(*listed), R"({"devices":[{"grant_id":"g","name":"Phone"}]})");

  // Counted before the refused call, so the comparison below shows that a grant id with capitals
  // is turned down before any request leaves.
  const std::size_t before = plane_.plane.requests().size();
  auto refused = fixture_.run(
      revoke(fixture_.state, computer, uuid(8), "ABCDEF00-0000-4000-8000-000000000001"));
  EXPECT_EQ(refused.error().message, kInvalidIdentity);
  EXPECT_EQ(plane_.plane.requests().size(), before);

  const std::string grant = uuid(9);
  plane_.plane.script(devices_path + "/" + grant, {200, "{}"});
  auto revoked = fixture_.run(revoke(fixture_.state, computer, uuid(8), grant));
  ASSERT_TRUE(revoked) << revoked.error().chain();
  auto sent = plane_.plane.requests().back();
  EXPECT_EQ(sent.method, "DELETE");
  // The body names the registration epoch, which ties the revocation to one registration of the
  // computer and not just to its id.
  EXPECT_EQ(sent.body, R"({"registration_epoch":")" + uuid(8) + "\"}");
  EXPECT_FALSE(sent.idempotency_key.empty());
}

}  // namespace
}  // namespace orbivel_desktop::computers::access
