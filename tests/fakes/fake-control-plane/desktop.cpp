/*
 * Plays the identity provider and the session side of the control plane for a desktop client. An
 * authorization code with its verifier, or a refresh token, buys an access token and a new refresh
 * token; login trades the access token for a session, whose token then authorizes requests until
 * it expires. All of it lives in memory under mutex_, which the public methods take and the
 * helpers tokens_reply and new_session expect to be held already.
 */
#include "desktop.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_fakes {
namespace {

namespace json = support::json;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The prefix tells the kinds of token apart in a test's output; 16 random bytes follow as 32 hex
// digits.
std::string random_token(std::string_view prefix) {
  static const char digits[] = "0123456789abcdef";
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  std::string out(prefix);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Unpadded URL-safe base64 of SHA-256: the S256 code challenge of a verifier.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char encoded[64];
  // The 32 bytes of the digest become 44 characters, the last one padding, so 43 remain. The call
  // also writes a closing zero byte, which it does not count, and 64 bytes hold it all.
  const int n = EVP_EncodeBlock(encoded, digest, sizeof digest);
  std::string out(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->if_string() ? *m->if_string() : std::string();
}

Reply json_reply(const json::Value& v, std::uint16_t status = 200) {
  return Reply{status, json::to_text(v)};
}

Reply error_reply(std::uint16_t status, std::string code) {
  json::Value v;
  v["error"] = std::move(code);
  return json_reply(v, status);
}

}  // namespace

// Returns nothing for a path it does not serve, which lets the caller go on to its own routes.
std::optional<Reply> DesktopModel::answer(const Request& r) {
  const std::string_view path = r.path;
  if (path == "/idp/token") return token(r);
  if (path == "/api/v1/auth/login") return login(r);
  if (path == "/api/v1/auth/config") {
    json::Value v;
    v["client_id"] = client_id();
    v["authorization_endpoint"] = origin_ + "/idp/authorize";
    v["token_endpoint"] = token_endpoint();
    return json_reply(v);
  }
  if (path == "/api/v1/me") {
    // The account as it stands now, so a test can move it under a live session.
    if (!authorized(r)) return error_reply(401, "unauthorized");
    std::lock_guard lock(mutex_);
    json::Value v;
    v["account_id"] = account_id_;
    return json_reply(v);
  }
  return std::nullopt;
}

Reply DesktopModel::token(const Request& r) {
  auto body = json::parse(r.body);
  if (r.method != "POST" || !body || !body->is_object()) return error_reply(400, "invalid_request");
  std::lock_guard lock(mutex_);
  if (text(*body, "client_id") != client_id()) return error_reply(400, "invalid_client");
  const std::string grant = text(*body, "grant_type");
  if (grant == "refresh_token") {
    // Rotating: a refresh token is good once; a reused one is refused like an unknown one.
    if (refresh_tokens_.erase(text(*body, "refresh_token")) == 0) {
      return error_reply(400, "invalid_grant");
    }
    return tokens_reply();
  }
  if (grant == "authorization_code") {
    auto code = codes_.find(text(*body, "code"));
    if (code == codes_.end()) return error_reply(400, "invalid_grant");
    const std::string challenge = code->second;
    // The code is used up before the verifier is checked, so a wrong verifier spends it and a
    // second try with the right one fails too.
    codes_.erase(code);
    if (s256(text(*body, "code_verifier")) != challenge) return error_reply(400, "invalid_grant");
    return tokens_reply();
  }
  return error_reply(400, "unsupported_grant_type");
}

// Issues a fresh pair and records both tokens so that token and login will accept them. The caller
// holds the mutex.
Reply DesktopModel::tokens_reply() {
  const std::string refresh = random_token("rt_");
  const std::string access = random_token("at_");
  refresh_tokens_.insert(refresh);
  access_tokens_.insert(access);
  json::Value v;
  v["access_token"] = access;
  v["refresh_token"] = refresh;
  v["user"]["email"] = email_;
  return json_reply(v);
}

Reply DesktopModel::login(const Request& r) {
  auto body = json::parse(r.body);
  if (r.method != "POST" || !body || !body->is_object()) return error_reply(400, "invalid_request");
  std::lock_guard lock(mutex_);
  // Erasing is the check: an access token buys one session, and a second login with it gets 401.
  if (access_tokens_.erase(text(*body, "credential")) == 0) return error_reply(401, "unauthorized");
  const std::string session = new_session();
  json::Value v;
  v["account_id"] = account_id_;
  v["auth_session_token"] = session;
  v["expires_at"] = sessions_[session].expires_at;
  return json_reply(v);
}

// The session keeps the account and lifetime in force when it starts; later changes to either do
// not reach it. The caller holds the mutex.
std::string DesktopModel::new_session() {
  const std::string session = random_token("st_");
  sessions_[session] = Session{wall_ms() + session_lifetime_.count(), account_id_};
  return session;
}

// Gives the account the session was started for, or nothing. A session is already refused in the
// millisecond its expiry names.
std::optional<std::string> DesktopModel::authorized(const Request& r) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!std::string_view(r.authorization).starts_with(kBearer)) return std::nullopt;
  const std::string token = r.authorization.substr(kBearer.size());
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(token);
  if (session == sessions_.end() || session->second.expires_at <= wall_ms()) return std::nullopt;
  // One entry per accepted request, so a token used three times appears three times.
  accepted_.push_back(token);
  return session->second.account_id;
}

void DesktopModel::set_account(std::string account_id, std::string email) {
  std::lock_guard lock(mutex_);
  account_id_ = std::move(account_id);
  email_ = std::move(email);
}

void DesktopModel::set_session_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mutex_);
  session_lifetime_ = lifetime;
}

// Puts a client straight into the signed-in state, with tokens as good as those from the full
// exchange.
DesktopSignIn DesktopModel::sign_in() {
  std::lock_guard lock(mutex_);
  DesktopSignIn result;
  result.refresh_token = random_token("rt_");
  refresh_tokens_.insert(result.refresh_token);
  result.session_token = new_session();
  result.expires_at = sessions_[result.session_token].expires_at;
  return result;
}

// The challenge is stored with the code; token later hashes the client's verifier and compares the
// two.
std::string DesktopModel::issue_code(std::string code_challenge) {
  std::lock_guard lock(mutex_);
  const std::string code = random_token("code_");
  codes_[code] = std::move(code_challenge);
  return code;
}

// Refresh tokens stay valid, so a client whose session is refused can still obtain a new one.
void DesktopModel::revoke_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::vector<std::string> DesktopModel::accepted_sessions() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

}  // namespace orbivel_fakes
