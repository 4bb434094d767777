// Device access requests against the control plane stand-in over real TLS: create, read,
// cancel, dismiss, keep and import, the saved-request limits, a control plane that is down, and
// the page objects, which never carry the device credential.
#include <gtest/gtest.h>

#include <cstdlib>

#include "access/access.hpp"
#include "account/fixtures.hpp"
#include "computers/fixtures.hpp"
#include "computers/route.hpp"
#include "relay_grants/grant_key.hpp"
#include "support/json/write.hpp"

namespace da = orbivel_desktop::computers::access;
namespace account = orbivel_desktop::account;
namespace computers = orbivel_desktop::computers;
namespace json = support::json;
using computers::testing::Fixture;

namespace {

constexpr std::string_view kComputer = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr std::string_view kEpoch = "7c6b5a49-3827-4165-9f8e-7d6c5b4a3928";
// 64 lowercase hex digits; the helper tests below show that 63 digits or an uppercase one are
// refused.
const std::string kFingerprint(64, 'd');

struct Rig {
  account::testing::TlsControlPlane cp;
  Fixture f{"acct_0001", cp.settings()};

  Rig() {
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // setup is recorded and the test carries on.
    EXPECT_TRUE(account::save(*f.store, cp.signed_in()));
    cp.plane.register_worker(std::string(kComputer), "acct_0001", std::string(kEpoch),
                             std::string(64, 'e'), kFingerprint);
    // The order matters: the keep test expects the first address to become the saved computer's
    // address and both to be stored as route hints.
    cp.plane.set_computer_listing("Studio", {"192.168.1.20:43100", "[fe80::1]:43100"});
  }

  // Gives a null value after a failure, on which text returns "", so the checks that follow fail
  // instead of crashing.
  json::Value request() {
    auto r = f.run(da::request(f.state, std::string(kComputer)));
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : json::Value();
  }
  // A missing key, a value that is not a string and an empty string all read as "", so this cannot
  // tell them apart.
  std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->if_string() ? *m->if_string() : "";
  }
  // Unwraps twice, since the read can fail and the record can be absent. Use it where the record
  // must exist; tests for absence read the vault directly.
  da::Pending saved(const std::string& request_id) {
    return f.vault().read<da::Pending>(da::request_key(request_id)).value().value();
  }
  // An index that was never written reads as an empty list.
  std::vector<std::string> index() {
    return f.vault()
        .read<std::vector<std::string>>(da::kAccessIndexKey)
        .value()
        .value_or(std::vector<std::string>{});
  }
  // "METHOD path key" of every access request the stand-in received.
  std::vector<std::string> access_log() {
    std::vector<std::string> log;
    for (const auto& r : cp.plane.requests()) {
      if (r.path.find("access-requests") == std::string::npos) continue;
      // A request with an idempotency key gets the suffix " key", so the expected log shows that
      // creating sends one and reading does not.
      log.push_back(r.method + " " + r.path + (r.idempotency_key.empty() ? "" : " key"));
    }
    return log;
  }
};

// Searches the serialized object for the part after the credential's last dot, so a leak of the
// secret without its prefix is caught as well. The last check also rules out any field whose name
// contains "token".
void expect_no_credential(const json::Value& page_object, const std::string& credential) {
  const std::string text = json::to_text(page_object);
  EXPECT_EQ(text.find(credential.substr(credential.rfind('.') + 1)), std::string::npos) << text;
  EXPECT_EQ(text.find("qzg2."), std::string::npos) << text;
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
}

TEST(AccessRequest, PostsThenReadsAndReusesTheSavedRequestForTheSameComputer) {
  Rig rig;
  const json::Value first = rig.request();
  const std::string id = rig.text(first, "requestId");
  EXPECT_EQ(rig.text(first, "state"), "pending");
  EXPECT_EQ(rig.text(first, "code").size(), 6u);
  EXPECT_EQ(rig.text(first, "computerId"), kComputer);
  EXPECT_EQ(rig.text(first, "name"), "Studio");

  const da::Pending saved = rig.saved(id);
  // The credential is a version-2 grant key for the request's grant; only its commitment left.
  const std::string grant = rig.text(saved.body, "grant_id");
  // 106 characters: "qzg2." is 5, the grant UUID 36, the second dot 1 and the secret 64. The first
  // 42 are therefore everything before the secret.
  ASSERT_EQ(saved.token.size(), 5 + 36 + 1 + 64);
  EXPECT_EQ(saved.token.substr(0, 42), "qzg2." + grant + ".");
  // The request body carries a hash, and it must be the commitment of the very credential that was
  // saved, or the grant could not be matched to it later.
  EXPECT_EQ(rig.text(saved.body, "credential_hash"),
            orbivel_relay_grants::commitment(saved.token).value());
  expect_no_credential(first, saved.token);
  const std::string installation =
      rig.f.vault().read<std::string>(da::kInstallationKey).value().value();
  EXPECT_EQ(rig.text(saved.body, "installation_id"), installation);

  auto status = rig.f.run(da::status(rig.f.state, id));
  ASSERT_TRUE(status);
  EXPECT_EQ(rig.text(*status, "code"), rig.text(first, "code"));
  expect_no_credential(*status, saved.token);
  // Compared before the second request below, so it covers exactly one create and one read.
  EXPECT_EQ(rig.access_log(),
            (std::vector<std::string>{
                "POST /api/v1/computers/" + std::string(kComputer) + "/access-requests key",
                "GET /api/v1/access-requests/" + id}));

  // Asked again: the same request, credential and installation; nothing new is saved.
  const json::Value again = rig.request();
  EXPECT_EQ(rig.text(again, "requestId"), id);
  EXPECT_EQ(rig.saved(id).token, saved.token);
  // Still one entry: asking again for the same computer must not add a second id.
  EXPECT_EQ(rig.index(), std::vector<std::string>{id});
  EXPECT_EQ(rig.f.vault().read<std::string>(da::kInstallationKey).value().value(), installation);

  auto listed = rig.f.run(da::saved_requests(rig.f.state));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->if_array()->size(), 1u);
  const json::Value& item = (*listed->if_array())[0];
  // The list does not repeat the "pending" state and code that status returned a moment ago. It
  // shows "unavailable", an empty code and a hint to refresh.
  EXPECT_EQ(rig.text(item, "state"), "unavailable");
  EXPECT_EQ(rig.text(item, "code"), "");
  EXPECT_EQ(rig.text(item, "error"), da::kRefreshHint);
  expect_no_credential(*listed, saved.token);
}

// Walks one request through cancelling and a second through approval, import and dismissal. The
// last argument of cancel picks the action: false cancels, true dismisses.
TEST(AccessRequest, CancelKeepDismissAndImportAgainstTheStandIn) {
  Rig rig;
  const std::string id = rig.text(rig.request(), "requestId");
  // Pending: the DELETE cancels it and the saved request goes.
  auto cancelled = rig.f.run(da::cancel(rig.f.state, id, false));
  ASSERT_TRUE(cancelled) << cancelled.error().chain();
  EXPECT_TRUE(rig.index().empty());
  EXPECT_FALSE(rig.f.vault().read<da::Pending>(da::request_key(id)).value());

  // A new request, approved and ready: cancel is refused, keep imports the grant.
  const std::string next = rig.text(rig.request(), "requestId");
  // A fresh id shows that the cancelled request was really forgotten, since a saved one would have
  // been reused.
  ASSERT_NE(next, id);
  rig.cp.plane.set_access_state(next, "ready");
  auto refused = rig.f.run(da::cancel(rig.f.state, next, false));
  EXPECT_EQ(refused.error().message, libclient::access_exchange::kApprovalCompleted);
  // The refused cancel leaves its mark on the saved request, which keep has to clear again.
  EXPECT_TRUE(rig.saved(next).cancel_requested);
  // Dismissing is refused while the approved grant has not been imported. The same call succeeds
  // at the end of the test, after keep.
  auto dismiss_early = rig.f.run(da::cancel(rig.f.state, next, true));
  EXPECT_EQ(dismiss_early.error().message, libclient::access_exchange::kStillActive);
  ASSERT_TRUE(rig.f.run(da::keep(rig.f.state, next)));

  const da::Pending kept = rig.saved(next);
  ASSERT_TRUE(kept.profile_id);
  EXPECT_FALSE(kept.cancel_requested);
  auto computer = rig.f.vault().read<computers::SavedComputer>(*kept.profile_id).value();
  ASSERT_TRUE(computer);
  EXPECT_EQ(computer->token, kept.token);
  // For this computer cert_pem holds the fingerprint itself, not a PEM text, which is also how the
  // next test sets up its match.
  EXPECT_EQ(computer->cert_pem, kFingerprint);
  EXPECT_EQ(computer->address, "192.168.1.20:43100");
  EXPECT_EQ(computer->name, "Studio");
  EXPECT_EQ(computer->computer_id, std::string(kComputer));
  auto hints = rig.f.vault().read<computers::RouteHints>(computers::routes_key(computer->id));
  ASSERT_TRUE(hints && *hints);
  EXPECT_EQ((*hints)->addresses,
            (std::vector<std::string>{"192.168.1.20:43100", "[fe80::1]:43100"}));
  auto status = rig.f.run(da::status(rig.f.state, next));
  ASSERT_TRUE(status);
  // After the import, status also names the saved computer, so the page can link the request to
  // it.
  EXPECT_EQ(rig.text(*status, "profileId"), *kept.profile_id);

  // Dismissed once imported: the saved request goes, the saved computer stays.
  ASSERT_TRUE(rig.f.run(da::cancel(rig.f.state, next, true)));
  EXPECT_TRUE(rig.index().empty());
  EXPECT_TRUE(rig.f.vault().read<computers::SavedComputer>(*kept.profile_id).value());
}

// Importing into a computer that is already saved, found either by its id or by its certificate.
// Each round builds a new Rig, so nothing carries over between the two cases.
TEST(AccessRequest, ImportMatchesBySavedIdOrByCertificate) {
  for (bool by_id : {true, false}) {
    Rig rig;
    computers::SavedComputer existing = computers::testing::computer("pc");
    existing.cert_pem = kFingerprint;
    if (by_id) {
      // The id matches but the certificate differs, which must be refused: an id alone may not
      // swap the credential of a saved computer.
      existing.cert_pem = std::string(64, 'a');  // matched by id, then checked: another cert
      existing.computer_id = std::string(kComputer);
    }
    ASSERT_TRUE(rig.f.vault().write("pc", existing));
    ASSERT_TRUE(rig.f.vault().write(computers::kIndexKey, std::vector<std::string>{"pc"}));
    const std::string id = rig.text(rig.request(), "requestId");
    rig.cp.plane.set_access_state(id, "ready");
    auto kept = rig.f.run(da::keep(rig.f.state, id));
    auto after = rig.f.vault().read<computers::SavedComputer>("pc").value().value();
    if (by_id) {
      // The saved certificate does not fit the target's fingerprint: nothing written.
      EXPECT_EQ(kept.error().message, computers::kFingerprintMismatch);
      // The whole record is compared, so even a partial update before the refusal would show.
      EXPECT_EQ(after, existing);
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().chain();
    // The request points to the existing record instead of a new one.
    EXPECT_EQ(rig.saved(id).profile_id, "pc");
    EXPECT_EQ(after.token, rig.saved(id).token);
    // The credential and epoch are refreshed, but the name and address already saved win over the
    // listing's "Studio" and its endpoints.
    EXPECT_EQ(after.name, existing.name);
    EXPECT_EQ(after.address, existing.address);
    EXPECT_EQ(after.registration_epoch, std::string(kEpoch));
    // The index still holds "pc" once, so the import added no duplicate.
    EXPECT_EQ(rig.f.vault().read<std::vector<std::string>>(computers::kIndexKey).value(),
              std::vector<std::string>{"pc"});
  }
}

TEST(AccessRequest, TwentyFourSavedRequestsAreTheLimit) {
  Rig rig;
  auto vault = rig.f.vault();
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    char id[37];
    // The fixed part is 24 characters and the number is padded to 12, which with the terminator
    // fills the 37 bytes.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
    da::Pending other;
    // A different computer than kComputer, so the request below cannot reuse one of these records
    // and has to meet the limit.
    other.computer = json::Object{{"computer_id", "11111111-1111-4111-8111-111111111111"}};
    other.body = json::Object{{"request_id", std::string(id)}};
    other.token = "qzg2.x";
    ASSERT_TRUE(vault.write(da::request_key(id), other));
    ids.push_back(id);
  }
  ids.push_back("00000000-0000-4000-8000-000000000099");  // its record is gone: skipped
  // The 25 ids run from ...0001 to ...0025, followed by ...0099. Dropping the first and the last
  // leaves ...0002 to ...0025, which is 24.
  ids.erase(ids.begin());
  ids.pop_back();
  ASSERT_EQ(ids.size(), 24u);
  ASSERT_TRUE(vault.write(da::kAccessIndexKey, ids));
  auto full = rig.f.run(da::request(rig.f.state, std::string(kComputer)));
  EXPECT_EQ(full.error().message, da::kTooManyRequests);
  // The record for ...0001 is still in the vault, so the length of 25 is what makes the index
  // invalid. Listing fails as well as requesting.
  ids.push_back("00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(vault.write(da::kAccessIndexKey, ids));
  EXPECT_EQ(rig.f.run(da::request(rig.f.state, std::string(kComputer))).error().message, da::kInvalidIndex);
  EXPECT_EQ(rig.f.run(da::saved_requests(rig.f.state)).error().message, da::kInvalidIndex);
  EXPECT_TRUE(rig.cp.plane.access_request_ids().empty());
}

TEST(AccessRequest, ControlPlaneDownGivesUnavailableForStatusAndSavesNothingForRequest) {
  Rig rig;
  const std::string id = rig.text(rig.request(), "requestId");
  const da::Pending saved = rig.saved(id);

  account::hosted::Settings dead = rig.cp.settings();
  // Port 1 on the loopback address is expected to have no listener, so connecting fails quickly
  // and without leaving the machine.
  dead.base_url = "https://127.0.0.1:1/control-plane";
  Fixture down("acct_0001", dead);
  // The account is saved here too, so the failure comes from the service and not from a missing
  // sign-in.
  ASSERT_TRUE(account::save(*down.store, rig.cp.signed_in()));
  ASSERT_TRUE(down.vault().write(da::request_key(id), saved));
  ASSERT_TRUE(down.vault().write(da::kAccessIndexKey, std::vector<std::string>{id}));

  auto status = down.run(da::status(down.state, id));
  // The call succeeds and reports the outage inside the object, so the page can go on showing the
  // request.
  ASSERT_TRUE(status);
  EXPECT_EQ(rig.text(*status, "state"), "unavailable");
  EXPECT_EQ(rig.text(*status, "error"),
            "Orbivel account services are unavailable. Your saved LAN access is still available.");
  expect_no_credential(*status, saved.token);

  Fixture fresh("acct_0001", dead);
  ASSERT_TRUE(account::save(*fresh.store, rig.cp.signed_in()));
  auto made = fresh.run(da::request(fresh.state, std::string(kComputer)));
  EXPECT_EQ(made.error().message,
            "Orbivel account services are unavailable. Your saved LAN access is still available.");
  // Read directly and not through a helper with a default, because the index must be absent, not
  // merely empty.
  EXPECT_FALSE(fresh.vault().read<std::vector<std::string>>(da::kAccessIndexKey).value());
}

TEST(AccessHelpers, IdentifiersAndComputerEntries) {
  // Identifiers must be in the one canonical form. In turn these are uppercase, in braces, without
  // hyphens, with a leading space, and the nil UUID.
  for (std::string_view bad :
       {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}",
        "0f1e2d3c4b5a49788695a4b3c2d1e0f9", " 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
        "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_EQ(da::id(bad).error().message, da::kInvalidIdentity) << bad;
  }
  Fixture f;
  // The same rule seen through a public call: a bad id is refused by status as well.
  auto refused = f.run(da::status(f.state, "00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(refused.error().message, da::kInvalidIdentity);

  // Starts from a valid entry and applies one change, so each case below fails for that change
  // alone.
  auto entry = [](std::function<void(json::Value&)> change) {
    json::Value e = json::Object{{"computer_id", std::string(kComputer)},
                                 {"registration_epoch", std::string(kEpoch)},
                                 {"fingerprint", kFingerprint},
                                 {"endpoints", json::Array{"192.168.1.20:43100"}}};
    change(e);
    return e;
  };
  auto endpoint = [&](std::string text) {
    // text is captured by value, as the inner lambda is stored in a std::function.
    return entry([text](json::Value& e) { e["endpoints"] = json::Array{text}; });
  };
  EXPECT_TRUE(da::validate_computer(entry([](json::Value&) {})));
  EXPECT_TRUE(da::validate_computer(endpoint("[fe80::1]:43100")));
  // A value of the wrong type gives kInvalidResponse, a malformed id kInvalidIdentity, and a bad
  // fingerprint or endpoint kInvalidMetadata. The 17 endpoints are copies of an accepted address,
  // so it is the list that is refused. Port 0, loopback, multicast, unspecified addresses and host
  // names are refused one by one.
  const struct {
    json::Value e;
    std::string_view error;
  } cases[] = {
      {entry([](json::Value& e) { e["computer_id"] = 5; }), da::kInvalidResponse},
      {entry([](json::Value& e) { e["computer_id"] = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"; }),
       da::kInvalidIdentity},
      {entry([](json::Value& e) { e["fingerprint"] = std::string(63, 'd'); }),
       da::kInvalidMetadata},
      {entry([](json::Value& e) { e["fingerprint"] = "D" + std::string(63, 'd'); }),
       da::kInvalidMetadata},
      {entry([](json::Value& e) { e["endpoints"] = json::Array(17, "192.168.1.20:43100"); }),
       da::kInvalidMetadata},
      {endpoint("192.168.1.20:0"), da::kInvalidMetadata},
      {endpoint("127.0.0.2:43100"), da::kInvalidMetadata},
      {endpoint("[::1]:43100"), da::kInvalidMetadata},
      {endpoint("224.0.0.1:43100"), da::kInvalidMetadata},
      {endpoint("0.0.0.0:43100"), da::kInvalidMetadata},
      {endpoint("[ff02::1]:43100"), da::kInvalidMetadata},
      {endpoint("studio.local:43100"), da::kInvalidMetadata},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(da::validate_computer(c.e).error().message, c.error) << json::to_text(c.e);
  }
  const json::Value projected = da::pending_computer(entry([](json::Value&) {}));
  // The entry has no name, and the projection must carry the key with a null value instead of
  // leaving it out.
  EXPECT_TRUE(projected.find("name")->is_null());
  EXPECT_EQ(projected.if_object()->size(), 5u);
}

TEST(AccessHelpers, DeviceNameFromTheEnvironment) {
  // The 30-letter host name is cut to 24 characters, ending at "x". Blank or control-only names
  // fall back to the default. In " Studio" the tab is removed but the leading space stays, and
  // COMPUTERNAME wins over HOSTNAME.
  const struct {
    const char* computername;
    const char* hostname;
    std::string expected;
  } cases[] = {
      {nullptr, "abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
      {nullptr, nullptr, "Orbivel Desktop"},
      {"   ", nullptr, "Orbivel Desktop"},
      {"\x01\x02", nullptr, "Orbivel Desktop"},
      {" Studio\t", "other", " Studio"},
  };
  for (const auto& c : cases) {
    // A null entry has to unset the variable, or the value from the previous case would still be
    // seen.
    if (c.computername)
      setenv("COMPUTERNAME", c.computername, 1);
    else
      unsetenv("COMPUTERNAME");
    if (c.hostname)
      setenv("HOSTNAME", c.hostname, 1);
    else
      unsetenv("HOSTNAME");
    EXPECT_EQ(da::device_name(), c.expected);
  }
  // The environment belongs to the whole process, so the last case's values are cleared for tests
  // that run later.
  unsetenv("COMPUTERNAME");
  unsetenv("HOSTNAME");
}

}  // namespace
