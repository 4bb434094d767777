// Browser sign-in end to end: the browser stand-in follows the authorization address to the
// loopback listener, the code is traded at the identity provider and the hosted login over real
// TLS, and the account lands in the credential store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sign_in_rig.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/base64.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::account {
namespace {

namespace json = support::json;
using orbivel_fakes::Reply;
using testing::Connection;
using testing::SignInRig;
using testing::Visit;

// Both constants keep the trailing CRLF because status_line returns it too, so a comparison covers
// the whole status line and not just its start.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kRefused = "HTTP/1.1 400 Bad Request\r\n";

// Holds for 32 bytes in unpadded base64url: 256 bits at 6 bits a character need 43 characters.
// Padded text would have 44 and fail the size check. A SHA-256 digest is also 32 bytes, so the
// same check serves for the code challenge.
bool is_base64url_secret(const std::string& text) {
  auto bytes = support::encoding::base64url_decode(text);
  return text.size() == 43 && bytes && bytes->size() == 32;
}

// Cuts after the first CRLF and keeps it. In a reply with no CRLF, npos + 2 wraps round to 1, so
// at most one character comes back and the comparison with either constant fails.
std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n") + 2);
}

// A request line of exactly `size` bytes, line feed included, carrying `query`.
std::string line_of_size(const std::string& query, std::size_t size) {
  // The filler goes into a separate `pad` member at the end, so `query` stays intact at the front
  // of the line however long the line gets.
  std::string head = "GET /auth/callback?" + query + "&pad=";
  const std::string tail = " HTTP/1.1\n";
  // `size` must be at least the length of the fixed parts, or the unsigned subtraction wraps. With
  // the query "code=c" the head is 30 bytes and the tail 10, so a size of 100 gives 60 bytes of
  // filler.
  head.append(size - head.size() - tail.size(), 'x');
  return head + tail;
}

struct SignIn : ::testing::Test, SignInRig {
  // The store's count runs from its construction and is compared with zero, not with an earlier
  // reading. Call this only in a test that has saved nothing so far.
  void expect_nothing_kept() {
    EXPECT_EQ(store->writes(), 0u);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(shown.empty());
    // The result is a temporary that ends with the expression. It must not keep the lock, because
    // the test of abandoned waits signs in again on the same state after this check.
    EXPECT_TRUE(state->account_lock.try_lock()) << "the lock was left held";
    EXPECT_FALSE(state->pending.slot);
  }
};

TEST_F(SignIn, TheBrowserRoundTripSavesAnnouncesAndShows) {
  for (const std::string mode : {"sign-in", "sign-up"}) {
    SCOPED_TRACE(mode);
    // Read afresh in each round, because both modes run on the same state: the first round goes
    // from 0 to 1 and the second from 1 to 2.
    const std::uint64_t generation = state->generation.load();
    auto account = sign_in("computer-a", mode);
    ASSERT_TRUE(account) << failure_text(account.error());
    // Comparing the text rather than single members also proves that the page is given nothing
    // else, such as a token.
    EXPECT_EQ(json::to_text(*account), R"({"accountId":"acct_0001","email":"user@example.test"})");
    EXPECT_EQ(state->generation.load(), generation + 1);

    const Visit visit = browser.visits().back();
    std::vector<std::string> names;
    for (const auto& [name, value] : visit.query) names.push_back(name);
    // The names are compared as an ordered list, so an added, missing, repeated or moved parameter
    // fails here even if the values checked below are right.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type",
                                               "provider", "state", "code_challenge",
                                               "code_challenge_method", "screen_hint"}));
    EXPECT_TRUE(visit.url.starts_with("https://127.0.0.1:" + std::to_string(stand_in.plane.port()) +
                                      "/idp/authorize?"));
    EXPECT_EQ(visit.member("client_id"), stand_in.plane.identity_client_id());
    // The rig asks for port 0, so the system chooses the number. The redirect address can
    // therefore only be formed once the listener is bound, and it must name the port the browser
    // really reaches.
    EXPECT_EQ(visit.member("redirect_uri"), redirect_address(visit.port));
    EXPECT_EQ(visit.member("response_type"), "code");
    EXPECT_EQ(visit.member("provider"), "authkit");
    EXPECT_TRUE(is_base64url_secret(visit.member("state")));
    EXPECT_TRUE(is_base64url_secret(visit.member("code_challenge")));
    EXPECT_EQ(visit.member("code_challenge_method"), "S256");
    EXPECT_EQ(visit.member("screen_hint"), mode);
    EXPECT_EQ(status_line(browser.replies().back()), kOk);

    // The code grant: JSON, its four members in order, no redirect address; the provider
    // checked the verifier against the challenge it was shown.
    const auto grant = seen("/idp/token").back();
    auto body = json::parse(grant.body);
    ASSERT_TRUE(body);
    // The verifier is different in each attempt, so it is read out of the body and put back into
    // the expected text. That comparison then proves the members, their order and the code, but
    // nothing about the verifier itself.
    const std::string verifier = *body->find("code_verifier")->if_string();
    EXPECT_EQ(grant.body, R"({"client_id":"client_orbivel_test","code":")" + visit.code +
                              R"(","code_verifier":")" + verifier +
                              R"(","grant_type":"authorization_code"})");
    // This ties the verifier to the attempt: hashing the value sent to the token endpoint must
    // give the challenge that was in the browser's address.
    EXPECT_EQ(code_challenge(verifier), visit.member("code_challenge"));
    // The state travels through the browser in the open, so a verifier equal to it would be
    // disclosed before the code is traded.
    EXPECT_NE(verifier, visit.member("state"));

    auto saved = stored();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->account, (Account{"acct_0001", "user@example.test"}));
    EXPECT_FALSE(saved->refresh_token.empty());
    EXPECT_FALSE(saved->session_token.empty());
    EXPECT_GT(saved->expires_at, hosted::now());
    EXPECT_FALSE(saved->refresh_pending);
    EXPECT_EQ(saved->configuration.token_endpoint, stand_in.plane.identity_token_endpoint());
    // Signing in obtains the session without using it, in either round. Its first use is the
    // hosted request after the loop.
    EXPECT_EQ(stand_in.plane.accepted_sessions().size(), 0u);
  }
  // The originating window, computer-a, is left out because it gets the result as its return
  // value. The other two labels are told once in each round, which makes four entries for two
  // sign-ins.
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "main desktop-account-changed null", "computer-b desktop-account-changed null",
                "main desktop-account-changed null", "computer-b desktop-account-changed null"}));
  EXPECT_EQ(shown, (std::vector<std::string>{"computer-a", "computer-a"}));
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(state->pending.slot);

  // The saved session is good at the control plane.
  auto me = runtime.run(state->hosted_request("acct_0001", hosted::Method::get, "/api/v1/me"));
  EXPECT_TRUE(me);
}

// Requests that are not this attempt's answer get the refusal page and the wait goes on; the
// answer that follows still signs in.
TEST_F(SignIn, StrayRequestsAreRefusedAndTheWaitGoesOn) {
  // The connections are made in this order and the good answer has to be last, since accepting it
  // ends the wait. Before it come a wrong path, a foreign state, the right state given twice, a
  // state one character short, silence, and an overlong line without a state.
  browser.set_script([](const Visit& v) {
    const std::string state = v.member("state");
    return std::vector<Connection>{
        {"GET /favicon.ico HTTP/1.1\r\n\r\n"},
        {"GET /auth/callback?code=c&state=other HTTP/1.1\r\n\r\n"},
        {"GET /auth/callback?code=c&state=" + state + "&state=" + state + " HTTP/1.1\r\n\r\n"},
        {"GET /auth/callback?code=c&state=" + state.substr(1) + " HTTP/1.1\r\n\r\n"},
        {""},  // connects and says nothing: dropped after the read limit
        {line_of_size("code=c", kMaxRequestLine + 1)},
        {"GET /auth/callback?code=" + v.code + "&state=" + state, true},  // no line feed
    };
  });
  auto account = sign_in();
  ASSERT_TRUE(account) << failure_text(account.error());
  const auto replies = browser.replies();
  ASSERT_EQ(replies.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    // The whole reply is compared, so each kind of stray gets the same bytes and cannot tell which
    // check it failed. The length is part of the text: the sentence has 71 bytes, so a new wording
    // needs a new number here.
    EXPECT_EQ(replies[i],
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 71\r\nCache-Control: no-store\r\n"
              "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
              "Connection: close\r\n\r\n"
              "This sign-in response was not accepted. Return to Orbivel to try again.")
        << i;
  }
  // The seventh request has neither a line feed nor an HTTP version, and its code and state are
  // still enough to be accepted.
  EXPECT_EQ(replies[6],
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 51\r\nCache-Control: no-store\r\n"
            "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
            "Connection: close\r\n\r\nReturning to Orbivel. Finish signing in in the app.");
  // The idle peer held the listener for its whole read limit before it was refused.
  const auto durations = browser.durations();
  ASSERT_EQ(durations.size(), 7u);
  // Index 4 is the silent connection. Only a lower bound is checked, so a loaded machine cannot
  // fail it, and the 100 ms allow for the browser's own timing falling slightly short of the
  // limit.
  EXPECT_GE(durations[4], settings.read_limit - std::chrono::milliseconds(100));
  EXPECT_TRUE(logs.empty());
}

// This attempt's answer ends the wait whatever else it carries: refused, it ends the sign-in.
TEST_F(SignIn, ARefusedAnswerEndsTheSignInAsCallback) {
  struct Case {
    const char* name;
    // A function rather than a string, because the state and the code exist only once the browser
    // has visited the authorization address.
    std::function<std::string(const Visit&)> request;
    std::string reply;
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {"error member",
       [](const Visit& v) {
         // The code and state are both right here, so the error member alone is enough to refuse
         // the answer.
         return "GET /auth/callback?error=access_denied&code=" + v.code +
                "&state=" + v.member("state") + " HTTP/1.1\r\n\r\n";
       },
       kRefused, false},
      {"no code",
       [](const Visit& v) {
         // The request stops after its first line, without the blank line that ends HTTP headers.
         // The listener has to decide from the request line alone.
         return "GET /auth/callback?state=" + v.member("state") + " HTTP/1.1\r\n";
       },
       kRefused, false},
      {"two codes",
       [](const Visit& v) {
         // Both codes are the same valid one, so it is the repetition that is refused and not a
         // conflict between values.
         return "GET /auth/callback?code=" + v.code + "&code=" + v.code +
                "&state=" + v.member("state") + " HTTP/1.1\r\n";
       },
       kRefused, false},
      {"code of 4097 bytes",
       [](const Visit& v) {
         // The whole line is 24 + 4097 + 7 + 43 + 11 = 4182 bytes, far below the line limit, so
         // the refusal comes from the length of the code.
         return "GET /auth/callback?code=" + std::string(4097, 'c') +
                "&state=" + v.member("state") + " HTTP/1.1\r\n";
       },
       kRefused, false},
      {"POST",
       [](const Visit& v) {
         return "POST /auth/callback?code=" + v.code + "&state=" + v.member("state") +
                " HTTP/1.1\r\n";
       },
       kRefused, false},
      {"line of 8193 bytes",
       [](const Visit& v) {
         // Unlike the overlong stray in the test above, this line carries the attempt's state near
         // its front. It therefore counts as the attempt's answer and ends the sign-in instead of
         // letting the wait go on.
         return line_of_size("code=" + v.code + "&state=" + v.member("state"), kMaxRequestLine + 1);
       },
       kRefused, false},
      {"line of 8192 bytes",
       [](const Visit& v) {
         // One byte less than the case before and accepted, which fixes the limit as inclusive. It
         // also shows that an unknown member such as `pad` does no harm.
         return line_of_size("code=" + v.code + "&state=" + v.member("state"), kMaxRequestLine);
       },
       kOk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    browser.set_script([&c](const Visit& v) { return std::vector<Connection>{{c.request(v)}}; });
    auto account = sign_in();
    EXPECT_EQ(account.has_value(), c.signed_in);
    if (!c.signed_in) {
      ASSERT_FALSE(account);
      EXPECT_EQ(failure_text(account.error()), "callback");
      EXPECT_EQ(logs,
                (std::vector<std::string>{"account.sign_in stage=callback category=Callback"}));
    }
    // The browser gets its page in the refused cases too, so the sign-in must send the reply
    // before it gives up the connection.
    EXPECT_EQ(status_line(browser.replies().back()), c.reply);
  }
}

// Failures before the browser opens and after it answered: the page's text, the log line, and
// nothing saved, announced or shown.
TEST_F(SignIn, EachFailureHasItsCategoryStageAndLogLine) {
  const std::string port = std::to_string(stand_in.plane.port());
  const std::string idp = "https://127.0.0.1:" + port + "/idp";
  // Builds a configuration that is valid apart from the endpoints passed in, so each case that
  // uses it differs from a working one in a single point.
  const auto config = [&](std::string authorize, std::string token) {
    json::Value v;
    v["client_id"] = stand_in.plane.identity_client_id();
    v["authorization_endpoint"] = std::move(authorize);
    v["token_endpoint"] = std::move(token);
    return Reply{200, json::to_text(v)};
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    std::string log;
    bool browser_opened;
  };
  // The cases follow the course of a sign-in: configuration, endpoint checks, browser, token,
  // login. The last member says whether the provider had already issued a code when the failure
  // came.
  const std::vector<Case> cases = {
      {"configuration refused",
       [&] {
         // Nothing in the loop clears a scripted reply, and later cases rely on a normal
         // configuration, so each reply has to be used up by its own case. A case that never asks
         // for its scripted path would pass the reply on to the next.
         stand_in.plane.script("/api/v1/auth/config", Reply{503, ""});
       },
       "service", "account.sign_in stage=configuration_status category=Service", false},
      {"configuration without an endpoint",
       [&] {
         stand_in.plane.script("/api/v1/auth/config", Reply{200, R"({"client_id":"c"})"});
       },
       "service", "account.sign_in stage=configuration_response category=Service", false},
      {"configuration with trailing bytes",
       [&] {
         // The body is a complete, valid configuration followed by one byte, so only a parser that
         // insists on the end of the input refuses it.
         auto r = config(idp + "/authorize", idp + "/token");
         r.body += "x";
         stand_in.plane.script("/api/v1/auth/config", r);
       },
       "service", "account.sign_in stage=configuration_response category=Service", false},
      {"configuration too slow",
       [&] {
         state = std::make_unique<AccountState>(
             AccountEnvironment{store, runtime.blocking.get_executor(), [&] {
                                  auto s = stand_in.settings();
                                  // The reply is held back for 3 s against a total limit of 200
                                  // ms. Its content is valid, so only the delay can make the case
                                  // fail.
                                  s.total_limit = std::chrono::milliseconds(200);
                                  return s;
                                }()});
         Reply r = config(idp + "/authorize", idp + "/token");
         r.delay = std::chrono::seconds(3);
         stand_in.plane.script("/api/v1/auth/config", r);
       },
       "network", "account.sign_in stage=configuration category=Network timeout=true connect=false",
       false},
      {"control plane unreachable",
       [&] {
         auto s = stand_in.settings();
         // Relies on nothing listening on port 1 of the loopback address: the connection is
         // refused at once, which gives connect=true and timeout=false, the reverse of the slow
         // case.
         s.base_url = "https://127.0.0.1:1/control-plane";
         state = std::make_unique<AccountState>(
             AccountEnvironment{store, runtime.blocking.get_executor(), s});
       },
       "network", "account.sign_in stage=configuration category=Network timeout=false connect=true",
       false},
      {"token endpoint over http",
       [&] {
         // Only the scheme differs from the working endpoint. The check comes before the browser
         // opens, so no code is ever issued that would have to travel unencrypted.
         stand_in.plane.script(
             "/api/v1/auth/config",
             config(idp + "/authorize", "http://127.0.0.1:" + port + "/idp/token"));
       },
       "service", "account.sign_in stage=token_endpoint category=Service", false},
      {"token endpoint with a query",
       [&] {
         stand_in.plane.script("/api/v1/auth/config",
                               config(idp + "/authorize", idp + "/token?a=b"));
       },
       "service", "account.sign_in stage=token_endpoint category=Service", false},
      {"authorization endpoint with a fragment",
       [&] {
         // The request's parameters are added to this address as a query. Behind a fragment they
         // would never reach the server, as a browser does not send that part.
         stand_in.plane.script("/api/v1/auth/config", config(idp + "/authorize#f", idp + "/token"));
       },
       "service", "account.sign_in stage=authorization category=Service", false},
      {"authorization endpoint with a user",
       [&] {
         stand_in.plane.script("/api/v1/auth/config",
                               config("https://u@127.0.0.1/authorize", idp + "/token"));
       },
       "service", "account.sign_in stage=authorization category=Service", false},
      {"no opener", [&] { browser.refuse_to_open(); }, "browser",
       "account.sign_in stage=browser category=Browser", false},
      {"token 429",
       [&] {
         // Statuses from the token endpoint fall into two groups: 429 and 503 become "service",
         // while 400 and 401 become "response". The login cases below split the same way, with 500
         // against 403.
         stand_in.plane.script("/idp/token", Reply{429, "{}"});
       },
       "service", "account.sign_in stage=token status=Some(429)", true},
      {"token 503",
       [&] {
         stand_in.plane.script("/idp/token", Reply{503, "{}"});
       },
       "service", "account.sign_in stage=token status=Some(503)", true},
      {"token 400",
       [&] {
         stand_in.plane.script("/idp/token", Reply{400, "{}"});
       },
       "response", "account.sign_in stage=token status=Some(400)", true},
      {"token 401",
       [&] {
         stand_in.plane.script("/idp/token", Reply{401, "{}"});
       },
       "response", "account.sign_in stage=token status=Some(401)", true},
      {"token without refresh token",
       [&] {
         stand_in.plane.script("/idp/token",
                               Reply{200, R"({"access_token":"a","user":{"email":"e"}})"});
       },
       "service", "account.sign_in stage=token_response category=Service", true},
      {"token with an empty refresh token",
       [&] {
         // An empty refresh token has to be refused as well as a missing one, so a check for the
         // member's presence is not enough.
         stand_in.plane.script("/idp/token", Reply{200, R"({"access_token":"a","refresh_token":"",)"
                                                        R"("user":{"email":"e"}})"});
       },
       "service", "account.sign_in stage=token_response category=Service", true},
      {"login 500",
       [&] {
         stand_in.plane.script("/api/v1/auth/login", Reply{500, "{}"});
       },
       "service", "account.sign_in stage=account status=Some(500)", true},
      {"login 403",
       [&] {
         stand_in.plane.script("/api/v1/auth/login", Reply{403, "{}"});
       },
       "response", "account.sign_in stage=account status=Some(403)", true},
      {"login with an empty account id",
       [&] {
         stand_in.plane.script(
             "/api/v1/auth/login",
             Reply{200, R"({"account_id":"","auth_session_token":"s","expires_at":1})"});
       },
       "service", "account.sign_in stage=account_response category=Service", true},
      {"login with an empty session",
       [&] {
         stand_in.plane.script(
             "/api/v1/auth/login",
             Reply{200, R"({"account_id":"a","auth_session_token":"","expires_at":1})"});
       },
       "service", "account.sign_in stage=account_response category=Service", true},
      {"login with a fractional expiry",
       [&] {
         // The expiry has to be a whole number: 1.5 is refused rather than rounded.
         stand_in.plane.script(
             "/api/v1/auth/login",
             Reply{200, R"({"account_id":"a","auth_session_token":"s","expires_at":1.5})"});
       },
       "service", "account.sign_in stage=account_response category=Service", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::size_t visits_before = browser.visits().size();
    logs.clear();
    auto account = sign_in();
    ASSERT_FALSE(account);
    EXPECT_EQ(failure_text(account.error()), c.text);
    EXPECT_EQ(logs, std::vector<std::string>{c.log});
    const auto visits = browser.visits();
    // A new visit alone is not enough, since the code is filled in only when the provider has
    // issued one. Both conditions together mean that the browser got through the authorization
    // step.
    const bool followed = visits.size() > visits_before && !visits.back().code.empty();
    EXPECT_EQ(followed, c.browser_opened);
    // For the login cases this is the strictest point: the provider's tokens are already in hand,
    // and still nothing may be written until the login answer has been accepted.
    expect_nothing_kept();
    // Back to a working stand-in for the next case.
    state = std::make_unique<AccountState>(
        AccountEnvironment{store, runtime.blocking.get_executor(), stand_in.settings()});
    // Undoes refuse_to_open, just as the new state above drops the short time limit and the
    // unreachable address. Without both, one case's arrangement would decide the next one's
    // result.
    browser.reset();
  }
}

// On the listener's own port, as the program signs in. Run alone, by its own CTest entry that
// holds the port's lock; the other tests take any free port.
TEST_F(SignIn, DISABLED_OnTheFixedPort) {
  // Replaces the rig's port 0 with the defaults. It has to happen before sign_in, because host()
  // copies the settings at each call.
  settings = SignInSettings{};
  ASSERT_EQ(settings.port, 43109);
  auto account = sign_in();
  ASSERT_TRUE(account) << failure_text(account.error());
  EXPECT_EQ(browser.visits().back().member("redirect_uri"), "http://127.0.0.1:43109/auth/callback");
}

TEST_F(SignIn, ABusyPortOpensNoBrowser) {
  // The context is never run: the acceptor's constructor already binds and listens, and that is
  // enough to occupy the port for as long as `taken` lives.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  settings.port = taken.local_endpoint().port();
  auto account = sign_in();
  ASSERT_FALSE(account);
  EXPECT_EQ(failure_text(account.error()), "callback_busy");
  EXPECT_EQ(logs, std::vector<std::string>{
                      "account.sign_in stage=callback_listener category=CallbackBusy"});
  // The listener has to be bound before the browser is opened, otherwise the user would sign in
  // with no one there to take the answer.
  EXPECT_TRUE(browser.visits().empty());
  expect_nothing_kept();
}

TEST_F(SignIn, AModeItDoesNotTakeChangesNothing) {
  // Modes are matched exactly: a missing hyphen, a capital letter, an empty text and a trailing
  // space are each refused.
  for (const std::string mode : {"signin", "Sign-in", "", "sign-in "}) {
    SCOPED_TRACE(mode);
    logs.clear();
    auto account = sign_in("main", mode);
    ASSERT_FALSE(account);
    EXPECT_EQ(failure_text(account.error()), "unknown");
    EXPECT_EQ(logs, std::vector<std::string>{"account.sign_in stage=action category=Unknown"});
  }
  // The mode is checked before anything else happens: the generation has not moved, and the
  // configuration was not even asked for.
  EXPECT_EQ(state->generation.load(), 0u);
  EXPECT_TRUE(seen("/api/v1/auth/config").empty());
  expect_nothing_kept();
}

// Other account work (a hosted request, the computer's registration) holds the saved account
// for a moment: the sign-in waits for it rather than saying a sign-in is already open.
TEST_F(SignIn, OtherAccountWorkIsWaitedFor) {
  auto held = state->account_lock.try_lock();
  ASSERT_TRUE(held);
  // Starts empty so that a coroutine that never ran can be told apart from one that read
  // generation 0.
  std::optional<std::uint64_t> generation_at_release;
  // Started before the sign-in and posted behind its start: it lets go once the sign-in waits.
  boost::asio::co_spawn(
      runtime.io,
      [&]() -> boost::asio::awaitable<void> {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        generation_at_release = state->generation.load();
        held->release();
      },
      boost::asio::detached);
  auto account = sign_in();
  ASSERT_TRUE(account) << failure_text(account.error());
  // A 0 here and a 1 below show that the sign-in moves the generation only after it has the lock,
  // not while it waits for it.
  EXPECT_EQ(generation_at_release, std::optional<std::uint64_t>(0));
  EXPECT_EQ(state->generation.load(), 1u);
  EXPECT_TRUE(logs.empty());
}

// While one sign-in waits for the browser: a second one is refused at once, a cancel from
// another window changes nothing, and the first still completes.
TEST_F(SignIn, ASecondSignInAndAForeignCancelLeaveTheWaitingOneAlone) {
  std::optional<support::Expected<json::Value, SignInFailure>> second;
  // The hook runs on the browser's thread before any answer is sent, so the first sign-in is
  // certainly waiting, and blocking here does not hold up the runtime that has to serve both
  // calls.
  browser.before_script([&](const Visit&) {
    // The refusal has to come without waiting for the lock. The first sign-in can finish only
    // after this hook returns, so a second one that queued behind it would block both until the
    // time limit.
    second = run_from_outside(signing_in("computer-b", "sign-in"));
    run_from_outside(state->cancel_window("computer-b"));
  });
  auto first = sign_in("main");
  ASSERT_TRUE(first) << failure_text(first.error());
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(failure_text(second->error()), "in_progress");
  EXPECT_TRUE(logs.empty());
  // Only the first sign-in moved the generation. The refused one must not, or the attempt still
  // under way could look outdated.
  EXPECT_EQ(state->generation.load(), 1u);
  EXPECT_EQ(shown, std::vector<std::string>{"main"});
}

// Abandoned while waiting - by its window (the page's cancel, a reload, a closed window), by the
// quit or by the time limit: nothing is saved, and the port is free at once.
TEST_F(SignIn, AbandonedWhileWaitingSavesNothingAndFreesThePort) {
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<void>()> cancel;  // none: the time limit runs out
    std::string text;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"its window", [&] { return state->cancel_window("main"); }, "cancelled", {}},
      {"the quit", [&] { return state->cancel_pending(); }, "cancelled", {}},
      {"the time limit",
       nullptr,
       "timeout",
       {"account.sign_in stage=browser_wait category=Timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Long enough for the browser to be reached on a loaded machine first.
    settings.limit = c.cancel ? std::chrono::seconds(60) : std::chrono::seconds(3);
    browser.before_script([&](const Visit&) {
      if (c.cancel) run_from_outside(c.cancel());
    });
    // The browser visits the address but never connects back, so only the cancel or the time limit
    // can end the wait.
    browser.set_script([](const Visit&) { return std::vector<Connection>{}; });
    auto account = sign_in("main");
    ASSERT_FALSE(account);
    EXPECT_EQ(failure_text(account.error()), c.text);
    EXPECT_EQ(logs, c.log);
    expect_nothing_kept();

    const auto visits = browser.visits();
    ASSERT_FALSE(visits.empty());
    const Visit visit = visits.back();
    boost::asio::io_context io;
    // Opened and bound by hand because the constructor that takes an endpoint turns on address
    // reuse by default. A plain bind is the stricter test of whether the port has been given up.
    boost::asio::ip::tcp::acceptor again(io);
    boost::system::error_code ec;
    again.open(boost::asio::ip::tcp::v4());
    again.bind({boost::asio::ip::address_v4::loopback(), visit.port}, ec);
    EXPECT_FALSE(ec) << "the listener's port is still taken: " << ec.message();
  }
}

TEST_F(SignIn, AnUnsavableAccountIsAStorageFailure) {
  // An account is saved before the fault is set, so the test can show that a failed write leaves
  // the earlier account as it was.
  ASSERT_TRUE(save(*store, testing::sample_account()));
  const std::size_t writes = store->writes();
  store->set_faults({.write = true});
  auto account = sign_in();
  ASSERT_FALSE(account);
  EXPECT_EQ(failure_text(account.error()), "storage");
  EXPECT_EQ(logs, std::vector<std::string>{"account.sign_in stage=storage category=Storage"});
  // Compared with the earlier count rather than zero, because the sample account has already been
  // written.
  EXPECT_EQ(store->writes(), writes);
  EXPECT_EQ(*stored(), testing::sample_account());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(shown.empty());
}

// No secret of an attempt - state, verifier, code, the provider's tokens, the session - is in
// any log line or event, whether the attempt ended well or failed late.
TEST_F(SignIn, NoSecretReachesALogLineOrAnEvent) {
  ASSERT_TRUE(sign_in());
  stand_in.plane.script("/api/v1/auth/login", Reply{500, "{}"});
  ASSERT_FALSE(sign_in());
  browser.set_script([](const Visit& v) {
    return std::vector<Connection>{{"GET /auth/callback?error=x&code=" + v.code +
                                    "&state=" + v.member("state") + " HTTP/1.1\r\n"}};
  });
  ASSERT_FALSE(sign_in());
  // One line each for the login failure and the refused callback, and none for the success. It
  // also makes sure that the search below has something to look through.
  ASSERT_EQ(logs.size(), 2u);

  std::vector<std::string> secrets;
  for (const Visit& v : browser.visits()) {
    secrets.push_back(v.member("state"));
    secrets.push_back(v.member("code_challenge"));
    secrets.push_back(v.code);
  }
  for (const auto& r : stand_in.plane.requests()) {
    // Requests without a JSON object as their body are skipped. The others supply the verifier and
    // whatever else the program sent to the provider and the login.
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) continue;
    for (const auto& [key, value] : *body->if_object()) {
      if (value.if_string() && key != "client_id" && key != "grant_type") {
        secrets.push_back(*value.if_string());
      }
    }
  }
  // Only the first of the three attempts succeeded, so the tokens read here are from that one.
  const SavedAccount saved = *stored();
  secrets.push_back(saved.refresh_token);
  secrets.push_back(saved.session_token);
  // Three visits give nine entries and the saved account two, so eleven come without any request
  // body. Asking for twelve proves that the bodies were searched as well.
  ASSERT_GE(secrets.size(), 12u);
  std::vector<std::string> said = logs;
  said.insert(said.end(), events.begin(), events.end());
  for (const std::string& secret : secrets) {
    // An empty text is found at position 0 of any line and a very short one may turn up by chance,
    // so a value that was never filled in is reported here and not as a leak.
    ASSERT_GE(secret.size(), 8u);
    for (const std::string& line : said) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace orbivel_desktop::account
