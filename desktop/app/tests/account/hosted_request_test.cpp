// hosted_request end to end: real TLS on 127.0.0.1 to the control-plane stand-in and the
// identity provider beside it, the account in an in-memory credential store.
#include <gtest/gtest.h>

#include <thread>

#include "account/account.hpp"
#include "account/routes.hpp"
#include "fixtures.hpp"
#include "support/encoding/uuid.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::account::hosted {
namespace {

namespace json = support::json;
using orbivel_fakes::Reply;

const EntryName kEntry{"orbivel-account-production", "account"};

// The order of the members matters: state is built from runtime, stand_in and store, so it comes
// last, and it is destroyed first, while the executor and the servers still exist.
struct RequestRig {
  testing::Runtime runtime;
  testing::TlsControlPlane stand_in;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<AccountState> state = make_state(stand_in.settings());

  // Settings are handed over when the state is built, so a case that changes a limit, address or
  // authority replaces the state. The store is shared, and a seeded account survives the swap.
  std::unique_ptr<AccountState> make_state(Settings settings) {
    return std::make_unique<AccountState>(
        AccountEnvironment{store, runtime.blocking.get_executor(), std::move(settings)});
  }
  // The ASSERT returns from seed alone: a failed save is reported, but the calling test carries
  // on.
  void seed(const SavedAccount& a) { ASSERT_TRUE(save(*store, a)); }
  // Dereferences both the secret and the decoded account unchecked, so a readable entry must
  // already be in the store.
  SavedAccount stored() const { return *decode_saved_account(*store->secret(kEntry)); }
  // Names acct_0001 as the expected account; a test for another id has to call hosted_request
  // itself.
  support::Expected<json::Value, Error> request(Method method, std::string path,
                                                std::optional<json::Value> body = std::nullopt,
                                                std::optional<std::string> key = std::nullopt) {
    return runtime.run(state->hosted_request("acct_0001", method, std::move(path), std::move(body),
                                             std::move(key)));
  }
  // Keeps the recorded order, so for one path the index is the number of the send.
  std::vector<orbivel_fakes::Request> seen(std::string_view path) const {
    std::vector<orbivel_fakes::Request> out;
    for (auto& r : stand_in.plane.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

// A new fixture object per test brings new servers, an empty store and a new state.
struct HostedRequest : ::testing::Test, RequestRig {};

// With the expiry long past, renewal comes before the first send: refresh at /idp/token, login at
// the control plane, then the request itself with the new session.
TEST_F(HostedRequest, LapsedSessionRenewsThroughBothServices) {
  SavedAccount a = stand_in.signed_in();
  const std::string first_refresh = a.refresh_token;
  a.expires_at = 1;  // lapsed
  seed(a);
  auto me = request(Method::get, "/api/v1/me", std::nullopt, "dropped-for-get");
  ASSERT_TRUE(me) << me.error().sentence();
  EXPECT_EQ(json::to_text(*me), R"({"account_id":"acct_0001"})");

  const auto token_requests = seen("/idp/token");
  ASSERT_EQ(token_requests.size(), 1u);
  // The refresh grant carries its proof in the body, client id and refresh token, and no bearer.
  EXPECT_EQ(token_requests[0].authorization, "");
  EXPECT_EQ(token_requests[0].body, R"({"client_id":"client_orbivel_test","grant_type":)"
                                    R"("refresh_token","refresh_token":")" +
                                        first_refresh + "\"}");
  ASSERT_EQ(seen("/api/v1/auth/login").size(), 1u);
  EXPECT_EQ(seen("/api/v1/auth/login")[0].authorization, "");
  const auto me_requests = seen("/api/v1/me");
  ASSERT_EQ(me_requests.size(), 1u);
  EXPECT_EQ(me_requests[0].idempotency_key, "");  // none for GET, even when the caller gave one
  SavedAccount renewed = stored();
  // The bearer sent is compared with the store, which shows that the session in use is also the
  // one saved.
  EXPECT_EQ(me_requests[0].authorization, "Bearer " + renewed.session_token);
  EXPECT_NE(renewed.refresh_token, first_refresh);
  EXPECT_FALSE(renewed.refresh_pending);
  EXPECT_GT(renewed.expires_at, now());

  // The fresh session is used as it is the next time.
  ASSERT_TRUE(request(Method::get, "/api/v1/me"));
  EXPECT_EQ(seen("/idp/token").size(), 1u);
}

// The session looks fresh by its expiry, so the first send goes out with it and it takes the 401
// to start a renewal.
TEST_F(HostedRequest, UnauthorizedRenewsOnceAndResendsTheSameKey) {
  seed(stand_in.signed_in());
  const std::string path = *routes::enrollment_approval("enr_1");
  stand_in.plane.revoke_sessions();  // the stored session is refused: 401
  json::Value body;
  body["user_code"] = "ABCD-EFGH";
  body["binding_digest"] = "00";
  ASSERT_TRUE(request(Method::post, path, body));
  const auto sends = seen(path);
  ASSERT_EQ(sends.size(), 2u);
  // The caller gave no key, so one was made for the POST. Both sends must share it: a new key on
  // the resend would make one approval look like two.
  EXPECT_EQ(sends[0].idempotency_key, sends[1].idempotency_key);
  auto key = support::encoding::Uuid::parse(sends[0].idempotency_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->version(), 4);
  EXPECT_TRUE(support::encoding::is_canonical_uuid(sends[0].idempotency_key));
  // user_code was set first but binding_digest comes first in the text: the keys are written in
  // sorted order, whatever the order of insertion.
  EXPECT_EQ(sends[1].body, R"({"binding_digest":"00","user_code":"ABCD-EFGH"})");
  EXPECT_EQ(sends[1].method, "POST");
  EXPECT_NE(sends[0].authorization, sends[1].authorization);

  // The caller's key is sent as given; a 401 after the renewal is final and gives the session up.
  stand_in.plane.script(path, Reply{401, "{}"});
  // Two refusals are needed, one for the first send and one for the resend; with a single one the
  // resend would succeed as it did above.
  stand_in.plane.script(path, Reply{401, "{}"});
  EXPECT_EQ(request(Method::post, path, body, "caller-key").error().kind,
            ErrorKind::SignInRequired);
  const auto later = seen(path);
  // Two sends from the first request and two from this one, hence the indexes 2 and 3 below. The
  // token count likewise goes from 1 to 2.
  ASSERT_EQ(later.size(), 4u);
  EXPECT_EQ(later[2].idempotency_key, "caller-key");
  EXPECT_EQ(later[3].idempotency_key, "caller-key");
  EXPECT_EQ(seen("/idp/token").size(), 2u);
  SavedAccount given_up = stored();
  EXPECT_EQ(given_up.refresh_token, "");
  EXPECT_EQ(given_up.session_token, "");
  EXPECT_EQ(given_up.expires_at, 0);
  // Giving up empties the tokens and the expiry; the entry itself stays and still names the
  // account.
  EXPECT_EQ(given_up.account.account_id, "acct_0001");
}

TEST_F(HostedRequest, ErrorKindsFromTheStandIn) {
  // arrange gets both the rig and the account, as some failures come from a server or a setting
  // and others from what was saved.
  struct Case {
    const char* name;
    std::function<void(RequestRig&, SavedAccount&)> arrange;
    Error expected;
  };
  // 65,535 letters and the two quotes around them make 65,537 bytes, one more than the largest
  // body accepted in BodyAtTheLimitAndEmptyReplies.
  const std::string big(65'537 - 2, 'x');
  const std::vector<Case> cases = {
      {"503",
       [](auto& t, auto&) {
         t.stand_in.plane.script("/api/v1/me", Reply{503, "{}"});
       },
       {ErrorKind::Unavailable, 0}},
      {"slower than the total limit",
       [](auto& t, auto&) {
         Settings s = t.stand_in.settings();
         // The reply is held for 3000 ms, ten times this limit, so a slow machine does not blur
         // the outcome.
         s.total_limit = std::chrono::milliseconds(300);
         t.state = t.make_state(s);
         t.stand_in.plane.script("/api/v1/me",
                                 Reply{200, "{}", false, {}, std::chrono::milliseconds(3000)});
       },
       {ErrorKind::Unavailable, 0}},
      {"65,537 byte body",
       [&](auto& t, auto&) {
         t.stand_in.plane.script("/api/v1/me", Reply{200, "\"" + big + "\""});
       },
       {ErrorKind::InvalidResponse, 0}},
      {"65,537 byte body without a length",
       [&](auto& t, auto&) {
         // With no length announced, the limit can only be kept by counting the bytes as they
         // arrive.
         t.stand_in.plane.script("/api/v1/me", Reply{200, "\"" + big + "\"", true});
       },
       {ErrorKind::InvalidResponse, 0}},
      {"body broken off",
       [](auto& t, auto&) {
         // A transfer that ends early is Unavailable, whereas a complete body that does not parse,
         // as in the next case, is InvalidResponse.
         t.stand_in.plane.script("/api/v1/me", Reply{200, "{}", false, 100});
       },
       {ErrorKind::Unavailable, 0}},
      {"not JSON",
       [](auto& t, auto&) {
         t.stand_in.plane.script("/api/v1/me", Reply{200, "{x"});
       },
       {ErrorKind::InvalidResponse, 0}},
      {"403",
       [](auto& t, auto&) {
         // Rejected carries the HTTP status; the other kinds in this table carry 0.
         t.stand_in.plane.script("/api/v1/me", Reply{403, "{}"});
       },
       {ErrorKind::Rejected, 403}},
      {"redirect not followed",
       [](auto& t, auto&) {
         t.stand_in.plane.script("/api/v1/me", Reply{302, ""});
       },
       {ErrorKind::Rejected, 302}},
      {"token endpoint 400",
       [](auto& t, auto& a) {
         // An expiry of 0 forces a renewal; with a fresh session the token endpoint would not be
         // asked at all. The later renewal cases do the same.
         a.expires_at = 0;
         t.stand_in.plane.script("/idp/token", Reply{400, "{}"});
       },
       {ErrorKind::SignInRequired, 0}},
      {"refresh already pending",
       [](auto&, auto& a) {
         a.expires_at = 0;
         a.refresh_pending = true;
       },
       {ErrorKind::SignInRequired, 0}},
      {"login names another account",
       [](auto& t, auto& a) {
         a.expires_at = 0;
         t.stand_in.plane.set_desktop_account("acct_other", "x@example.test");
       },
       {ErrorKind::SignInRequired, 0}},
      {"login 400",
       [](auto& t, auto& a) {
         a.expires_at = 0;
         t.stand_in.plane.script("/api/v1/auth/login", Reply{400, "{}"});
       },
       {ErrorKind::SignInRequired, 0}},
      {"token reply without user",
       [](auto& t, auto& a) {
         a.expires_at = 0;
         // The tokens alone are not enough: the saved email is taken from the user in this reply.
         t.stand_in.plane.script("/idp/token",
                                 Reply{200, R"({"access_token":"a","refresh_token":"r"})"});
       },
       {ErrorKind::InvalidResponse, 0}},
      {"plain http token endpoint",
       [](auto&, auto& a) {
         a.expires_at = 0;
         // An attempt to connect would give Unavailable, as in the next case, so InvalidResponse
         // shows that the address was refused beforehand.
         a.configuration.token_endpoint = "http://127.0.0.1:1/token";
       },
       {ErrorKind::InvalidResponse, 0}},
      {"connection refused",
       [](auto& t, auto&) {
         Settings s = t.stand_in.settings();
         s.base_url = "https://127.0.0.1:1/control-plane";
         t.state = t.make_state(s);
       },
       {ErrorKind::Unavailable, 0}},
      {"authority not trusted",
       [](auto& t, auto&) {
         Settings s = t.stand_in.settings();
         // The new authority is for the same address, so the name is no reason to fail; what is
         // missing is trust in the issuer.
         s.trust_anchors_pem = fake_catalog::make_test_authority({"127.0.0.1"}).authority_pem;
         t.state = t.make_state(s);
       },
       {ErrorKind::Unavailable, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRig t;
    SavedAccount a = t.stand_in.signed_in();
    // Must run before seed, or the changes to the account would not reach the store.
    c.arrange(t, a);
    t.seed(a);
    auto outcome = t.request(Method::get, "/api/v1/me");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected);
    SavedAccount after = t.stored();
    // Two outcomes are checked in the store: SignInRequired gives the session up, and a failure
    // with a live session leaves the entry alone. A renewal that fails in another way may stop
    // with refresh_pending stored, so neither check applies.
    if (c.expected.kind == ErrorKind::SignInRequired) {
      EXPECT_EQ(after.refresh_token, "");
      EXPECT_EQ(after.session_token, "");
      EXPECT_EQ(after.expires_at, 0);
      EXPECT_FALSE(after.refresh_pending);
    } else if (a.expires_at != 0) {
      EXPECT_EQ(after, a);  // no renewal, tokens untouched
    }
  }
}

TEST_F(HostedRequest, AccountAndStoreKindsFromTheStandIn) {
  SavedAccount a = stand_in.signed_in();
  a.expires_at = 0;
  seed(a);
  // Another account named by the caller: nothing is sent.
  EXPECT_EQ(
      runtime.run(state->hosted_request("acct_other", Method::get, "/api/v1/me")).error().kind,
      ErrorKind::AccountChanged);
  EXPECT_TRUE(stand_in.plane.requests().empty());

  // A sign-out while the identity provider holds its answer back: nothing is stored after
  // "refresh started".
  stand_in.plane.script("/idp/token",
                        Reply{200,
                              R"({"access_token":"a","refresh_token":"r","user":{"email":"e"}})",
                              false,
                              {},
                              std::chrono::seconds(3)});
  // A second thread is needed because request blocks this one. It waits until the token request
  // has arrived, then moves the generation within the 3 seconds the reply is held.
  std::thread sign_out([&] {
    if (stand_in.plane.wait_for("/idp/token", 1, std::chrono::seconds(30))) {
      state->generation.fetch_add(1);
    }
  });
  const std::size_t writes = store->writes();
  auto changed = request(Method::get, "/api/v1/me");
  sign_out.join();
  EXPECT_EQ(changed.error().kind, ErrorKind::AccountChanged);
  EXPECT_EQ(store->writes(), writes + 1);
  // The mark stays, since the refresh token has been sent and its answer was not stored.
  EXPECT_TRUE(stored().refresh_pending);
  EXPECT_EQ(seen("/api/v1/auth/login").size(), 0u);

  // The store refuses the renewal's first write.
  state = make_state(stand_in.settings());
  SavedAccount b = stand_in.signed_in();
  b.expires_at = 0;
  // Overwrites the entry left pending above, which would end in SignInRequired before any write.
  // The fault comes after, as seed itself needs to write.
  seed(b);
  store->set_faults({.write = true});
  EXPECT_EQ(request(Method::get, "/api/v1/me").error().kind, ErrorKind::CredentialStore);
  EXPECT_EQ(seen("/idp/token").size(), 1u);  // only the one above
}

TEST_F(HostedRequest, BodyAtTheLimitAndEmptyReplies) {
  seed(stand_in.signed_in());
  // 65,534 letters and two quotes are exactly 65,536 bytes, the largest body still read. The
  // parsed string has the quotes removed.
  const std::string exact(65'536 - 2, 'x');
  stand_in.plane.script("/api/v1/me", Reply{200, "\"" + exact + "\""});
  auto big = request(Method::get, "/api/v1/me");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->if_string()->size(), exact.size());
  stand_in.plane.script("/api/v1/me", Reply{204, ""});
  auto empty = request(Method::get, "/api/v1/me");
  ASSERT_TRUE(empty);
  // An empty 204 is a success with a JSON null, not a body that fails to parse.
  EXPECT_TRUE(empty->is_null());
}

// Calls response directly, without AccountState or a saved account, as there is no session yet
// during a sign-in.
TEST_F(HostedRequest, ExchangesWithoutBearerForTheSignIn) {
  auto address = control_plane_address(stand_in.settings(), routes::kAuthConfig);
  ASSERT_TRUE(address);
  auto config = runtime.run(response(stand_in.settings(), Method::get, *address, std::nullopt));
  ASSERT_TRUE(config);
  EXPECT_EQ(*config->find("token_endpoint")->if_string(), stand_in.plane.identity_token_endpoint());
  EXPECT_EQ(seen("/api/v1/auth/config").at(0).authorization, "");
}

TEST_F(HostedRequest, HostNameIsVerified) {
  testing::TlsControlPlane elsewhere({"127.0.0.2", "orbivel.example.test"});
  store->plant(kEntry, *encode_saved_account(elsewhere.signed_in()));
  state = make_state(elsewhere.settings());
  EXPECT_EQ(request(Method::get, "/api/v1/me").error().kind, ErrorKind::Unavailable);
  EXPECT_TRUE(elsewhere.plane.requests().empty());
}

TEST_F(HostedRequest, RefusedPathSendsNothingAndTakesNoLock) {
  seed(stand_in.signed_in());
  auto held = state->account_lock.try_lock();  // a request that waited for it would never end
  ASSERT_TRUE(held);
  // What is wrong in turn: version, leading slash, query, fragment, dot segment, two dots at the
  // end of a name, line feed, carriage return that could begin a header, the base address's own
  // prefix, and nothing at all.
  for (const std::string path :
       {"/api/v2/me", "api/v1/me", "/api/v1/me?x=1", "/api/v1/me#f", "/api/v1/../admin",
        "/api/v1/me..", "/api/v1/me\n", "/api/v1/me\rX: y", "/control-plane/api/v1/me", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request(Method::get, path).error().kind, ErrorKind::InvalidResponse);
  }
  EXPECT_TRUE(stand_in.plane.requests().empty());
}

}  // namespace
}  // namespace orbivel_desktop::account::hosted
