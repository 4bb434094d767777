// The saved account's text, its entry in the credential store, the restore command, the change
// announcement, the identity endpoint check and the route builders.
#include <gtest/gtest.h>

#include "account/account.hpp"
#include "account/routes.hpp"
#include "fixtures.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::account {
namespace {

using testing::sample_account;

// Fixes the stored form of the account and the outcomes of the functions around it. Encoding and
// decoding are compared as text; save, load, clear and local_account_id are then run on a
// MemoryCredentialStore, where plant puts raw text in past the encoder and set_faults makes a
// chosen operation fail. Failures are compared by their exact sentence, since that is how the
// callers tell them apart here. The rest covers restore, broadcast_change and the checks that
// decide which addresses and ids are let through.
const EntryName kEntry{"orbivel-account-production", "account"};

// The text is compared byte for byte, so a change in key order, spacing or escaping shows up here.
TEST(SavedAccountText, IsCompactInDeclaredOrderAndRoundTrips) {
  SavedAccount a = sample_account();
  a.expires_at = -5;
  a.refresh_pending = true;
  // Quote, backslash and newline have to be escaped; the two bytes of the accented letter are
  // valid UTF-8 and stay as they are.
  a.account.email = "quote\"back\\slash\n\xc3\xa9";
  EXPECT_EQ(*encode_saved_account(a),
            R"({"account":{"accountId":"acct_0001","email":"quote\"back\\slash\n)"
            "\xc3\xa9"
            R"("},"refresh_token":"rt_old","session_token":"st_old","expires_at":-5,)"
            R"("configuration":{"client_id":"client_orbivel_test",)"
            R"("authorization_endpoint":"https://id.example.test/authorize",)"
            R"("token_endpoint":"https://id.example.test/token"},"refresh_pending":true})");

  MemoryCredentialStore store;
  ASSERT_TRUE(save(store, a));
  EXPECT_EQ(store.secret(kEntry), encode_saved_account(a));
  auto loaded = load(store);
  // Two levels: the outer one says whether the store could be read, the inner one whether anything
  // was saved.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, a);
}

TEST(SavedAccountText, ReadingIsLenientWhereAllowed) {
  // Unknown keys are passed over at the top level, in account and in configuration, so an entry
  // with additional fields still loads.
  const std::string base =
      R"({"account":{"accountId":"a","email":"e","x":1},"refresh_token":"r",)"
      R"("session_token":"s","expires_at":9223372036854775807,"other":[1,{"y":2}],)"
      R"("configuration":{"client_id":"c","authorization_endpoint":"x","token_endpoint":"y",)"
      R"("extra":null}})";
  auto a = decode_saved_account(base + " \n");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->refresh_pending);  // absent reads as false
  // The largest 64-bit value has to come back exactly, which a detour through double would not
  // allow.
  EXPECT_EQ(a->expires_at, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(a->account, (Account{"a", "e"}));
}

TEST(SavedAccountText, UnreadableTexts) {
  const std::string good = *encode_saved_account(sample_account());
  // Changes the first match in a valid text, so a case differs from a good entry in one place. If
  // the text to replace is missing, std::string::replace throws, and an outdated case cannot pass
  // unnoticed.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The expiry must be a plain integer: 1e12 is refused although its value is whole, and
  // 9223372036854775808 is one too large. Repeated keys are refused rather than letting one of
  // them win. The configuration case cuts everything from that key on and closes the object again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fractional expiry", replace("1900000000000", "1.5")},
      {"expiry with exponent", replace("1900000000000", "1e12")},
      {"expiry beyond i64", replace("1900000000000", "9223372036854775808")},
      {"expiry as text", replace("1900000000000", "\"1\"")},
      {"account without email", replace(R"(,"email":"user@example.test")", "")},
      {"repeated session token",
       replace(R"("session_token":"st_old",)", R"("session_token":"st_old","session_token":"x",)")},
      {"repeated key inside configuration",
       replace(R"("client_id":"client_orbivel_test",)",
               R"("client_id":"client_orbivel_test","client_id":"y",)")},
      {"trailing text", good + "x"},
      {"second value", good + "{}"},
      {"pending as text", replace("\"refresh_pending\":false", "\"refresh_pending\":\"no\"")},
      {"null token", replace(R"("refresh_token":"rt_old")", R"("refresh_token":null)")},
      {"account as array", replace(R"({"accountId":"acct_0001","email":"user@example.test"})",
                                   R"(["acct_0001","user@example.test"])")},
      {"missing configuration", replace(good.substr(good.find(",\"configuration\"")), "}")},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode_saved_account(text));
    MemoryCredentialStore store;
    // save could not produce these texts, so they are put in directly.
    store.plant(kEntry, text);
    auto loaded = load(store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, kUnreadable);
    // Only removal leaves the unreadable state.
    ASSERT_TRUE(clear(store));
    EXPECT_FALSE(store.secret(kEntry));
  }
}

TEST(AccountEntry, FailureSentences) {
  MemoryCredentialStore store;
  // Nothing saved.
  auto none = load(store);
  ASSERT_TRUE(none);
  // Nothing saved is a successful load with an empty result; local_account_id is what turns it
  // into a sentence.
  EXPECT_FALSE(*none);
  EXPECT_EQ(local_account_id(store).error().message, kSignInFirst);
  // Clearing an empty store succeeds, so signing out twice is no error.
  EXPECT_TRUE(clear(store));

  ASSERT_TRUE(save(store, sample_account()));
  EXPECT_EQ(*local_account_id(store), "acct_0001");

  store.set_faults({.read = true});
  EXPECT_EQ(load(store).error().message, kStoreLocked);
  EXPECT_EQ(local_account_id(store).error().message, kStoreLocked);

  store.set_faults({.remove = true});
  EXPECT_EQ(clear(store).error().message, kNotRemoved);
  // A failed removal must not be taken for a sign-out: the secret is still there.
  EXPECT_TRUE(store.secret(kEntry));  // kept

  store.set_faults({.write = true});
  EXPECT_EQ(save(store, sample_account()).error().message, kNotSaved);

  // When the store does not open at all, the three operations share one sentence instead of their
  // own.
  store.set_faults({.open = true});
  EXPECT_EQ(load(store).error().message, kStoreUnopenable);
  EXPECT_EQ(save(store, sample_account()).error().message, kStoreUnopenable);
  EXPECT_EQ(clear(store).error().message, kStoreUnopenable);

  store.set_faults({});
  SavedAccount bad = sample_account();
  // The byte 0xff does not occur in UTF-8, so the account cannot be encoded and the save fails
  // although the store has no fault set.
  bad.account.email = "\xff";
  EXPECT_EQ(save(store, bad).error().message, kUnencodable);

  // A secret that is not UTF-8 counts as an unreadable store, not as a damaged account.
  store.plant(kEntry, "\xff\xfe");
  EXPECT_EQ(load(store).error().message, kStoreLocked);
}

TEST(AccountRestore, GivesTheAccountOnlyAndHoldsTheLock) {
  testing::Runtime runtime;
  auto store = std::make_shared<MemoryCredentialStore>();
  AccountState state({store, runtime.blocking.get_executor(), {}});

  auto none = runtime.run(restore(state));
  ASSERT_TRUE(none);
  // No account is answered with a JSON null, not with an error.
  EXPECT_TRUE(none->is_null());

  ASSERT_TRUE(save(*store, sample_account()));
  auto some = runtime.run(restore(state));
  ASSERT_TRUE(some);
  // The tokens and the configuration are left out of what restore gives back.
  EXPECT_EQ(support::json::to_text(*some),
            R"({"accountId":"acct_0001","email":"user@example.test"})");

  store->plant(kEntry, "{");
  EXPECT_EQ(runtime.run(restore(state)).error().message, kUnreadable);
  store->set_faults({.read = true});
  EXPECT_EQ(runtime.run(restore(state)).error().message, kStoreLocked);

  // Restore waits for account_lock: with the lock held it does not finish.
  store->set_faults({});
  auto held = state.account_lock.try_lock();
  ASSERT_TRUE(held);
  // Set by the completion handler, so it turns true only when restore has run to its end.
  bool finished = false;
  boost::asio::co_spawn(runtime.io, restore(state),
                        [&](std::exception_ptr, auto) { finished = true; });
  runtime.io.restart();
  // Reading the store goes through the blocking pool, so the loop is given 50 ms; a single poll
  // could return before an unlocked restore had finished and prove nothing.
  runtime.io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(finished);
  held->release();
  runtime.io.restart();
  // Besides the check, this lets the coroutine end before state and finished, which it refers to,
  // leave scope.
  runtime.io.run();
  EXPECT_TRUE(finished);
}

// Turns each event into one line of label, event and payload, so a test can compare receivers,
// order and content at once.
class RecordingWindows : public WindowHost {
 public:
  explicit RecordingWindows(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  std::vector<std::string> window_labels() override { return labels_; }
  void send_event(const std::string& label, std::string_view event,
                  const support::json::Value& payload) override {
    sent.push_back(label + " " + std::string(event) + " " + support::json::to_text(payload));
  }
  std::vector<std::string> sent;

 private:
  std::vector<std::string> labels_;
};

TEST(AccountBroadcast, ReachesEveryWindowButTheOrigin) {
  RecordingWindows only({"main"});
  broadcast_change(only, "main");
  EXPECT_TRUE(only.sent.empty());

  RecordingWindows three({"main", "connect-1", "connect-2"});
  broadcast_change(three, "connect-1");
  // The order of the labels is kept, and the payload is null: a window learns that the account
  // changed but not what it is now.
  EXPECT_EQ(three.sent, (std::vector<std::string>{"main desktop-account-changed null",
                                                  "connect-2 desktop-account-changed null"}));
}

TEST(IdentityEndpoint, OnlyPlainHttpsAddresses) {
  EXPECT_TRUE(hosted::endpoint("https://id.example.test/oauth/token"));
  // A numeric host and a port are fine; scheme, user info, query and fragment are what is checked.
  EXPECT_TRUE(hosted::endpoint("https://127.0.0.1:8443/token"));
  // The first two do not parse as absolute addresses and get the configuration sentence. The
  // others parse but break a rule, among them a bare question mark with an empty query after it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/relative", "Invalid identity configuration."},
      {"not an address", "Invalid identity configuration."},
      {"http://id.example.test/token", "Identity service requires a secure connection."},
      {"https:///token", "Identity service requires a secure connection."},
      {"https://user@id.example.test/token", "Identity service requires a secure connection."},
      {"https://u:p@id.example.test/token", "Identity service requires a secure connection."},
      {"https://id.example.test/token?", "Identity service requires a secure connection."},
      {"https://id.example.test/token?a=b", "Identity service requires a secure connection."},
      {"https://id.example.test/token#f", "Identity service requires a secure connection."},
  };
  for (const auto& [text, sentence] : refused) {
    SCOPED_TRACE(text);
    auto checked = hosted::endpoint(text);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, sentence);
  }
}

TEST(Routes, IdsGoInOnlyInCanonicalForm) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(*routes::computer_relay(id), "/api/v1/computers/" + id + "/relay");
  EXPECT_EQ(*routes::computer_device(id, id), "/api/v1/computers/" + id + "/devices/" + id);
  EXPECT_EQ(*routes::access_request(id), "/api/v1/access-requests/" + id);
  // Enrollment ids are not UUIDs: letters, digits, underscore and hyphen pass here, while a slash
  // or an empty id is refused below.
  EXPECT_EQ(*routes::enrollment_approval("enr_12-ab"),
            "/api/v1/computers/enrollments/enr_12-ab/approve");
  // The same id in capitals is refused rather than converted, so one computer has one path.
  EXPECT_FALSE(routes::computer_relay("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // Put in as it stands, this would climb out of the access-requests path.
  EXPECT_FALSE(routes::access_request("../me"));
  EXPECT_FALSE(routes::computer_devices(id + "?x"));
  EXPECT_FALSE(routes::enrollment_approval("a/b"));
  EXPECT_FALSE(routes::enrollment_approval(""));
}

}  // namespace
}  // namespace orbivel_desktop::account
