// The desktop's side of the fake control plane and the identity provider beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_control_plane/control_plane.hpp"

namespace orbivel_fakes {

class DesktopModel {
 public:
  explicit DesktopModel(std::string origin) : origin_(std::move(origin)) {}

  // Nothing for a path the desktop does not use: the agent's model answers those.
  std::optional<Reply> answer(const Request& request);

  std::string token_endpoint() const { return origin_ + "/idp/token"; }
  std::string client_id() const { return "client_orbivel_test"; }
  void set_account(std::string account_id, std::string email);
  void set_session_lifetime(std::chrono::milliseconds lifetime);
  DesktopSignIn sign_in();
  std::string issue_code(std::string code_challenge);
  void revoke_sessions();
  std::vector<std::string> accepted_sessions() const;
  // The account of the request's live session bearer (the session is then counted as
  // accepted), or nothing.
  std::optional<std::string> authorize(const Request& request) { return authorized(request); }

 private:
  Reply token(const Request& request);
  Reply login(const Request& request);
  // The account of the request's bearer session, or nothing when it is unknown, revoked or
  // expired.
  std::optional<std::string> authorized(const Request& request);
  std::string new_session();  // under mutex_, for the current account; returns its token
  Reply tokens_reply();       // under mutex_: a new refresh and access token

  const std::string origin_;
  mutable std::mutex mutex_;
  std::string account_id_ = "acct_0001";
  std::string email_ = "user@example.test";
  std::chrono::milliseconds session_lifetime_{3'600'000};
  std::set<std::string> refresh_tokens_;      // live, each good once
  std::map<std::string, std::string> codes_;  // code -> challenge, each good once
  std::set<std::string> access_tokens_;       // each logs in once
  // A session belongs to the account that was current when it was issued, so a second
  // account signed in later sees nothing of the first.
  struct Session {
    std::int64_t expires_at = 0;
    std::string account_id;
  };
  std::map<std::string, Session> sessions_;  // by token
  std::vector<std::string> accepted_;
};

}  // namespace orbivel_fakes
