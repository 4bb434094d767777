// Freshness, renewal and the single resend, driven step by step through scripted storage and
// network, with a fixed clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "account/account.hpp"
#include "fixtures.hpp"

namespace orbivel_desktop::account::hosted {
namespace {

namespace json = support::json;
using testing::sample_account;

// Runs perform, renew and AccountState::execute against doubles that record each step and can make
// it fail. Recorder keeps the saved accounts; Script answers send, refresh and exchange and runs a
// hook inside each. Rig joins the two for perform and renew, which are handed the account, while
// Execute adds a real AccountState and credential store, and with them loading, the lock and
// giving up a session. Times are in milliseconds; the sample account expires at 1,900,000,000,000,
// so it is fresh at kNow.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Keeps a copy per save, so a test can look at the account as it was at that step, whatever
// happened to it later.
struct Recorder : Persistence {
  std::vector<SavedAccount> saved;
  // A refused save is not recorded, so the size of saved counts the successful ones.
  bool fail = false;
  boost::asio::awaitable<support::Expected<void, Error>> save(const SavedAccount& a) override {
    if (fail) co_return support::unexpected(Error{ErrorKind::CredentialStore, 0});
    saved.push_back(a);
    co_return support::Expected<void, Error>();
  }
};

struct Script : Network {
  // One reply is used up per send. A test must queue as many as it expects sends, since front() on
  // an empty deque is undefined.
  std::deque<support::Expected<json::Value, Error>> sends;
  // Unlike sends, tokens and session are not used up: the same answer is given at each renewal
  // until a test changes it.
  support::Expected<Tokens, Error> tokens = Tokens{"at_new", "rt_new", "new@example.test"};
  // Expires an hour after kNow, so it passes as a live session under the default clock.
  support::Expected<Session, Error> session = Session{"acct_0001", "st_new", kNow + 3'600'000};
  std::vector<std::pair<std::string, std::string>> sent;  // (path, bearer)
  std::vector<std::optional<std::string>> keys;
  int refreshes = 0;
  int exchanges = 0;
  // The hooks run after the call is recorded and before its answer is given, which is the moment
  // when a sign-out can overtake a step.
  std::function<void()> on_refresh = [] {};
  std::function<void()> on_exchange = [] {};
  std::function<void()> on_send = [] {};

  boost::asio::awaitable<support::Expected<json::Value, Error>> send(
      const Request& r, const std::string& token) override {
    sent.emplace_back(r.path, token);
    keys.push_back(r.idempotency_key);
    on_send();
    auto next = std::move(sends.front());
    sends.pop_front();
    co_return next;
  }
  boost::asio::awaitable<support::Expected<Tokens, Error>> refresh(const SavedAccount& a) override {
    // Only the sample account's token is accepted here, so a test that renews twice has to reset
    // account in between, as the first renewal leaves rt_new in it.
    EXPECT_EQ(a.refresh_token, "rt_old");
    ++refreshes;
    on_refresh();
    co_return tokens;
  }
  boost::asio::awaitable<support::Expected<Session, Error>> exchange(
      const std::string& access) override {
    // The login must use the access token just received, which ties exchange to the refresh before
    // it.
    EXPECT_EQ(access, "at_new");
    ++exchanges;
    on_exchange();
    co_return session;
  }
};

Error kind(ErrorKind k, std::uint16_t status = 0) {
  return Error{k, status};
}

json::Value ok_value() {
  json::Value v;
  v["ok"] = true;
  return v;
}

struct Rig {
  testing::Runtime runtime;
  Recorder store;
  Script net;
  SavedAccount account = sample_account();
  bool current_flag = true;
  // Captures this, so a Rig must stay where it was built. The flag is read at each call, and a
  // hook can therefore change the answer in the middle of a run.
  Current current = [this] { return current_flag; };
  Clock clock = [] { return kNow; };
  // A POST with a key, so that the tests can check that a resend repeats it.
  Request request{Method::post, "/api/v1/computers/enrollments/e1/approve", json::Value(1),
                  "key-1"};

  // account is updated in place by perform and keeps the renewed tokens for the next run.
  support::Expected<json::Value, Error> run() {
    return runtime.run(perform(store, net, account, request, current, clock));
  }
};

struct Renewal : ::testing::Test, Rig {};

TEST_F(Renewal, FreshnessEdge) {
  // A session is fresh while its expiry lies more than 30 s ahead: 30,001 ms is enough, exactly
  // 30,000 ms is not.
  account.expires_at = kNow + 30'001;
  net.sends.push_back(ok_value());
  ASSERT_TRUE(run());
  EXPECT_EQ(net.refreshes, 0);
  EXPECT_TRUE(store.saved.empty());
  EXPECT_EQ(net.sent.at(0).second, "st_old");

  account = sample_account();
  account.expires_at = kNow + 30'000;
  net.sends.push_back(ok_value());
  ASSERT_TRUE(run());
  EXPECT_EQ(net.refreshes, 1);
  EXPECT_EQ(net.sent.at(1).second, "st_new");
  // Each step stored before the next network step: refresh started, tokens received, session.
  ASSERT_EQ(store.saved.size(), 3u);
  EXPECT_TRUE(store.saved[0].refresh_pending);
  EXPECT_EQ(store.saved[0].refresh_token, "rt_old");
  EXPECT_EQ(store.saved[0].session_token, "st_old");
  // The old session goes as soon as new tokens arrive. If the program ends before the login, what
  // remains is a usable refresh token with no session and nothing pending.
  EXPECT_EQ(store.saved[1].refresh_token, "rt_new");
  EXPECT_EQ(store.saved[1].session_token, "");
  EXPECT_EQ(store.saved[1].expires_at, 0);
  EXPECT_FALSE(store.saved[1].refresh_pending);
  EXPECT_EQ(store.saved[2].session_token, "st_new");
  EXPECT_EQ(store.saved[2].expires_at, kNow + 3'600'000);
  // The email comes from the token reply and replaces the saved one.
  EXPECT_EQ(store.saved[2].account.email, "new@example.test");
  // The caller's copy and the last one stored must not drift apart.
  EXPECT_EQ(store.saved[2], account);
}

TEST_F(Renewal, EmptySessionOrSaturatingExpiryIsNotFresh) {
  // The expiry is still far off, so the missing token alone has to cause the renewal.
  account.session_token.clear();
  net.sends.push_back(ok_value());
  ASSERT_TRUE(run());
  EXPECT_EQ(net.refreshes, 1);

  // now + 30 s saturates rather than wrapping around.
  account = sample_account();
  account.expires_at = std::numeric_limits<std::int64_t>::max();
  // 10 ms before the largest value, adding 30,000 would overflow. Held at the maximum, the limit
  // equals the expiry, which is not later, so the session is renewed; a wrapped, negative limit
  // would make it look fresh.
  clock = [] { return std::numeric_limits<std::int64_t>::max() - 10; };
  net.refreshes = 0;
  net.sends.push_back(ok_value());
  // The default session would lie in the past for this clock and be refused. This one is 10 ms
  // ahead, which shows that a new session needs to be later than now but not by 30 s.
  net.session = Session{"acct_0001", "st_new", std::numeric_limits<std::int64_t>::max()};
  ASSERT_TRUE(run());
  EXPECT_EQ(net.refreshes, 1);
}

TEST_F(Renewal, OneRenewalAndOneResendOnUnauthorized) {
  // At this level a 401 from the service arrives as SignInRequired.
  net.sends.push_back(support::unexpected(kind(ErrorKind::SignInRequired)));
  net.sends.push_back(ok_value());
  ASSERT_TRUE(run());
  EXPECT_EQ(net.refreshes, 1);
  ASSERT_EQ(net.sent.size(), 2u);
  EXPECT_EQ(net.sent[0].second, "st_old");
  EXPECT_EQ(net.sent[1].second, "st_new");
  EXPECT_EQ(net.keys[0], "key-1");
  EXPECT_EQ(net.keys[1], "key-1");

  // A second 401 is final.
  account = sample_account();
  net.sent.clear();
  net.sends.push_back(support::unexpected(kind(ErrorKind::SignInRequired)));
  net.sends.push_back(support::unexpected(kind(ErrorKind::SignInRequired)));
  EXPECT_EQ(run().error(), kind(ErrorKind::SignInRequired));
  // One from the first half and one from here: refreshes is not reset, while sent was cleared.
  EXPECT_EQ(net.refreshes, 2);
  EXPECT_EQ(net.sent.size(), 2u);
}

// A renewal made before the first send uses up the single one allowed, so a 401 after it leads to
// no resend.
TEST_F(Renewal, RenewedFirstThenUnauthorizedIsFinal) {
  account.expires_at = 0;
  net.sends.push_back(support::unexpected(kind(ErrorKind::SignInRequired)));
  EXPECT_EQ(run().error(), kind(ErrorKind::SignInRequired));
  EXPECT_EQ(net.refreshes, 1);
  EXPECT_EQ(net.sent.size(), 1u);
}

// Renewal answers a 401 and nothing else. A refresh spends a token, so other refusals must leave
// the account and the store as they were.
TEST_F(Renewal, OtherRefusalsDoNotRenew) {
  for (std::uint16_t status : {403, 404, 409, 302}) {
    net.sends.push_back(support::unexpected(kind(ErrorKind::Rejected, status)));
    EXPECT_EQ(run().error(), kind(ErrorKind::Rejected, status));
  }
  net.sends.push_back(support::unexpected(kind(ErrorKind::Unavailable)));
  EXPECT_EQ(run().error(), kind(ErrorKind::Unavailable));
  EXPECT_EQ(net.refreshes, 0);
  EXPECT_TRUE(store.saved.empty());
  EXPECT_EQ(account, sample_account());
}

TEST_F(Renewal, RenewalFailures) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    Error expected;
    // Tells how far renewal got: 0 before the refresh, 1 with "refresh started" stored, 2 with the
    // new tokens stored as well.
    int stores;           // how many stores happened
    bool pending_stored;  // the last store's refresh_pending
    int refreshes;
  };
  // Once the refresh is sent, a failure leaves pending set, even when the provider was down, as
  // the token may have been spent. The last case shows the reverse: if that mark cannot be stored,
  // no refresh is sent. A session that expires exactly at kNow counts as expired.
  const std::vector<Case> cases = {
      {"no refresh token", [](Rig& t) { t.account.refresh_token.clear(); },
       kind(ErrorKind::SignInRequired), 0, false, 0},
      {"refresh already pending", [](Rig& t) { t.account.refresh_pending = true; },
       kind(ErrorKind::SignInRequired), 0, false, 0},
      {"identity provider down",
       [](Rig& t) { t.net.tokens = support::unexpected(kind(ErrorKind::Unavailable)); },
       kind(ErrorKind::Unavailable), 1, true, 1},
      {"refresh grant refused",
       [](Rig& t) { t.net.tokens = support::unexpected(kind(ErrorKind::SignInRequired)); },
       kind(ErrorKind::SignInRequired), 1, true, 1},
      {"empty access token", [](Rig& t) { t.net.tokens->access_token.clear(); },
       kind(ErrorKind::InvalidResponse), 1, true, 1},
      {"empty refresh token", [](Rig& t) { t.net.tokens->refresh_token.clear(); },
       kind(ErrorKind::InvalidResponse), 1, true, 1},
      {"login for another account", [](Rig& t) { t.net.session->account_id = "acct_other"; },
       kind(ErrorKind::SignInRequired), 2, false, 1},
      {"session already expired", [](Rig& t) { t.net.session->expires_at = kNow; },
       kind(ErrorKind::InvalidResponse), 2, false, 1},
      {"empty session token", [](Rig& t) { t.net.session->auth_session_token.clear(); },
       kind(ErrorKind::InvalidResponse), 2, false, 1},
      {"store refused", [](Rig& t) { t.store.fail = true; }, kind(ErrorKind::CredentialStore), 0,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.account.expires_at = 0;
    c.arrange(t);
    auto renewed = t.runtime.run(renew(t.store, t.net, t.account, t.current, t.clock));
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error(), c.expected);
    EXPECT_EQ(static_cast<int>(t.store.saved.size()), c.stores);
    // Nothing was stored in the cases with 0, and back() needs at least one element.
    if (c.stores > 0) {
      EXPECT_EQ(t.store.saved.back().refresh_pending, c.pending_stored);
    }
    EXPECT_EQ(t.net.refreshes, c.refreshes);
    // After "tokens received" the new refresh token stays stored without a session.
    if (c.stores == 2) {
      EXPECT_EQ(t.store.saved.back().refresh_token, "rt_new");
      EXPECT_EQ(t.store.saved.back().session_token, "");
    }
  }
}

TEST_F(Renewal, AccountChangeStopsRenewalAndNothingIsStoredAfter) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::size_t stores;
  };
  // The account is checked again after each network step, so the step during which it changed adds
  // no store: 1 has "refresh started", 2 the tokens, 3 the session. In the last case the good
  // reply is dropped too.
  const std::vector<Case> cases = {
      {"before renewal", [](Rig& t) { t.current_flag = false; }, 0},
      {"during refresh", [](Rig& t) { t.net.on_refresh = [&t] { t.current_flag = false; }; }, 1},
      {"during login", [](Rig& t) { t.net.on_exchange = [&t] { t.current_flag = false; }; }, 2},
      {"during send", [](Rig& t) { t.net.on_send = [&t] { t.current_flag = false; }; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.account.expires_at = 0;
    t.net.sends.push_back(ok_value());
    c.arrange(t);
    EXPECT_EQ(t.run().error(), kind(ErrorKind::AccountChanged));
    EXPECT_EQ(t.store.saved.size(), c.stores);
  }
}

// execute: the saved account from the store, and the session given up on SignInRequired.
struct Execute : ::testing::Test {
  testing::Runtime runtime;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  // Built from store and runtime, so it has to be declared after them.
  AccountState state{{store, runtime.blocking.get_executor(), settings()}};
  Script net;

  static Settings settings() {
    Settings s;
    // Without the fixed clock, the freshness of the sample account would depend on the day the
    // test runs.
    s.clock = [] { return kNow; };
    return s;
  }
  // keychain and request are locals, which is fine because runtime.run returns only when the
  // coroutine has ended.
  support::Expected<json::Value, Error> run(std::string account_id = "acct_0001") {
    Keychain keychain(store, runtime.blocking.get_executor());
    Request request{Method::get, "/api/v1/me", std::nullopt, std::nullopt};
    return runtime.run(
        state.execute(keychain, net, std::move(account_id), request, state.current_test()));
  }
  SavedAccount stored() {
    return *decode_saved_account(*store->secret({"orbivel-account-production", "account"}));
  }
};

TEST_F(Execute, SecondUnauthorizedGivesTheSessionUp) {
  ASSERT_TRUE(save(*store, sample_account()));
  net.sends.push_back(support::unexpected(kind(ErrorKind::SignInRequired)));
  net.sends.push_back(support::unexpected(kind(ErrorKind::SignInRequired)));
  EXPECT_EQ(run().error(), kind(ErrorKind::SignInRequired));
  SavedAccount given_up = stored();
  EXPECT_EQ(given_up.refresh_token, "");
  EXPECT_EQ(given_up.session_token, "");
  EXPECT_EQ(given_up.expires_at, 0);
  EXPECT_FALSE(given_up.refresh_pending);
  // The email is already the new one: the renewal between the two refusals succeeded and was
  // stored before the session was given up.
  EXPECT_EQ(given_up.account, (Account{"acct_0001", "new@example.test"}));
  EXPECT_EQ(given_up.configuration, sample_account().configuration);
}

TEST_F(Execute, PendingRefreshLeftBehindAsksForSignIn) {
  SavedAccount a = sample_account();
  a.expires_at = 0;
  a.refresh_pending = true;
  ASSERT_TRUE(save(*store, a));
  EXPECT_EQ(run().error(), kind(ErrorKind::SignInRequired));
  // The token is not tried a second time; the entry is emptied and the mark removed with it.
  EXPECT_EQ(net.refreshes, 0);
  EXPECT_TRUE(net.sent.empty());
  EXPECT_FALSE(stored().refresh_pending);
  EXPECT_EQ(stored().refresh_token, "");
}

TEST_F(Execute, StoreAndAccountChecks) {
  // An empty store asks for a sign-in; a store that cannot be read, or text that does not decode,
  // is a CredentialStore error instead.
  EXPECT_EQ(run().error(), kind(ErrorKind::SignInRequired));  // nothing saved
  ASSERT_TRUE(save(*store, sample_account()));
  EXPECT_EQ(run("acct_other").error(), kind(ErrorKind::AccountChanged));
  EXPECT_TRUE(net.sent.empty());
  store->set_faults({.read = true});
  EXPECT_EQ(run().error(), kind(ErrorKind::CredentialStore));
  store->plant({"orbivel-account-production", "account"}, "{}");
  store->set_faults({});
  EXPECT_EQ(run().error(), kind(ErrorKind::CredentialStore));

  // A sign-out that moved the generation while this request waited for the lock.
  ASSERT_TRUE(save(*store, sample_account()));
  const std::size_t writes = store->writes();
  // Holding the lock here makes execute stop before it reads the account.
  auto held = state.account_lock.try_lock();
  std::optional<support::Expected<json::Value, Error>> result;
  Keychain keychain(store, runtime.blocking.get_executor());
  // Must outlive the coroutine, as must keychain; the run below finishes it before either leaves
  // scope.
  Request request{Method::get, "/api/v1/me", std::nullopt, std::nullopt};
  boost::asio::co_spawn(runtime.io,
                        state.execute(keychain, net, "acct_0001", request, state.current_test()),
                        [&](std::exception_ptr, support::Expected<json::Value, Error> r) {
                          result.emplace(std::move(r));
                        });
  // An io_context that has run out of work stays stopped until restart. poll then carries the
  // coroutine as far as the lock and returns without waiting.
  runtime.io.restart();
  runtime.io.poll();
  // Has to come after current_test() was taken and before the release, so that the request finds a
  // newer generation when it gets the lock.
  state.generation.fetch_add(1);
  held->release();
  runtime.io.restart();
  runtime.io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), kind(ErrorKind::AccountChanged));
  // A request that was overtaken must not write, not even to give the session up, as the entry may
  // belong to the next sign-in.
  EXPECT_EQ(store->writes(), writes);
  EXPECT_TRUE(net.sent.empty());
}

}  // namespace
}  // namespace orbivel_desktop::account::hosted
