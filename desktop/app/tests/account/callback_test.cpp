// The sign-in's pure pieces: the authorization address, the PKCE challenge and the judgement of
// one callback request line.
#include <gtest/gtest.h>

#include "account/sign_in.hpp"

namespace orbivel_desktop::account {
namespace {

// Checks the sign-in's functions without any network or browser. The address test compares a whole
// authorization URL and then tries endpoints that must be refused; the secrets test checks length,
// alphabet and freshness. The callback table puts each request line to both callback() and
// answers(), because the code a line yields and whether it ends the wait are separate verdicts.
const Configuration kConfiguration{"client one", "https://id.example.test/oauth/authorize",
                                   "https://id.example.test/oauth/token"};

TEST(SignInAddress, EightMembersInOrderFormEncoded) {
  // The verifier and challenge of RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The inputs are chosen to show form encoding: the space in "client one" becomes "+", the "~" in
  // the state becomes "%7E", and "_" stays as it is.
  auto address = authorization(kConfiguration, "st_~ate", verifier, "sign-up",
                               redirect_address(kCallbackPort));
  ASSERT_TRUE(address);
  EXPECT_EQ(*address,
            "https://id.example.test/oauth/authorize?client_id=client+one"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A43109%2Fauth%2Fcallback&response_type=code"
            "&provider=authkit&state=st_%7Eate"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256&screen_hint=sign-up");

  // One reason for refusal each: plain http, a query already present, a fragment, user
  // information, and no scheme.
  for (const char* endpoint :
       {"http://id.example.test/a", "https://id.example.test/a?x=1", "https://id.example.test/a#f",
        "https://u:p@id.example.test/a", "id.example.test/a"}) {
    Configuration bad = kConfiguration;
    bad.authorization_endpoint = endpoint;
    EXPECT_FALSE(authorization(bad, "s", verifier, "sign-in", redirect_address(1))) << endpoint;
  }
}

TEST(SignInSecrets, AreFreshAndOfTheirLength) {
  auto a = random_secret();
  auto b = random_secret();
  ASSERT_TRUE(a && b);
  // In this alphabet a character carries 6 bits, so 32 bytes, or 256 bits, take 43 characters
  // without padding. That is also the shortest verifier PKCE allows.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(CallbackLine, JudgedAgainstTheAttemptsState) {
  const std::string state = "expected-state";
  // Three outcomes occur: a code that ends the wait, no code but the wait ends, and no code with
  // the wait going on. The state decides between the last two: a line on the right path with
  // exactly one matching state ends the wait even when its method or code is refused, while a
  // missing, wrong or repeated state leaves the attempt waiting.
  struct Case {
    std::string line;
    std::optional<std::string> code;  // what is accepted
    bool answer;                      // whether it ends the wait
  };
  // Values are compared after decoding, so "expected%2Dstate" matches and "a+b%2Fc" yields "a
  // b/c". A code of 4096 characters is accepted and one of 4097 is not. The near misses
  // "expected-stat" and "expected-statf" cover a state one character short and one that differs
  // only in its last character.
  const std::vector<Case> cases = {
      {"GET /auth/callback?code=abc&state=expected-state HTTP/1.1\r\n", "abc", true},
      {"GET /auth/callback?state=expected-state&code=abc", "abc", true},
      {"GET\t/auth/callback?code=abc&state=expected-state\tHTTP/1.1", "abc", true},
      {"GET /auth/callback?&&code=a+b%2Fc&state=expected-state&extra", "a b/c", true},
      // Not an address: no browser sends a broken escape.
      {"GET /auth/callback?code=%zz&state=expected-state HTTP/1.1", std::nullopt, false},
      {"GET /auth/callback?code=" + std::string(4096, 'c') + "&state=expected-state",
       std::string(4096, 'c'), true},
      {"GET /auth/callback?code=" + std::string(4097, 'c') + "&state=expected-state", std::nullopt,
       true},
      {"GET /auth/callback?code=&state=expected-state", std::nullopt, true},
      {"GET /auth/callback?state=expected-state", std::nullopt, true},
      {"GET /auth/callback?code=a&code=a&state=expected-state", std::nullopt, true},
      {"GET /auth/callback?code=a&error=&state=expected-state", std::nullopt, true},
      {"POST /auth/callback?code=a&state=expected-state HTTP/1.1", std::nullopt, true},
      {"get /auth/callback?code=a&state=expected-state HTTP/1.1", std::nullopt, true},
      {"GET /auth/callback?code=a&state=expected-stat", std::nullopt, false},
      {"GET /auth/callback?code=a&state=expected-statf", std::nullopt, false},
      {"GET /auth/callback?code=a&state=expected-state&state=expected-state", std::nullopt, false},
      {"GET /auth/callback?code=a&state=expected%2Dstate", "a", true},
      {"GET /auth/callback?code=a", std::nullopt, false},
      {"GET /auth/callback/?code=a&state=expected-state", std::nullopt, false},
      {"GET /auth/callbackx?code=a&state=expected-state", std::nullopt, false},
      {"GET /favicon.ico HTTP/1.1", std::nullopt, false},
      {"GET /auth/callback?code=a&state=expected-state#frag", "a", true},
      {"GET", std::nullopt, false},
      {"", std::nullopt, false},
      {"GET x/auth/callback?code=a&state=expected-state", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because two of the lines carry codes of over four thousand.
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(callback(c.line, state), c.code);
    EXPECT_EQ(answers(c.line, state), c.answer);
  }
}

}  // namespace
}  // namespace orbivel_desktop::account
