/*
 * Turns parsed JSON replies into the account's own structures, copying the members out so that the
 * result does not depend on the reply. Each reader first collects its members and builds a result
 * only if all were found, so a caller gets a whole structure or nullopt. Empty strings are not
 * refused here; the sign-in tests for those it cannot use.
 */
#include "replies.hpp"

#include "json_members.hpp"

namespace orbivel_desktop::account {

namespace json = support::json;

std::optional<Configuration> read_configuration(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const std::string* client_id = string_member(reply, "client_id");
  const std::string* authorization = string_member(reply, "authorization_endpoint");
  const std::string* token = string_member(reply, "token_endpoint");
  if (!client_id || !authorization || !token) return std::nullopt;
  return Configuration{*client_id, *authorization, *token};
}

std::optional<hosted::Tokens> read_tokens(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const std::string* access = string_member(reply, "access_token");
  const std::string* refresh = string_member(reply, "refresh_token");
  const json::Value* user = reply.find("user");
  // The email sits one level down, in "user"; if that is missing or no object, the whole reply is
  // refused.
  const std::string* email = user && user->is_object() ? string_member(*user, "email") : nullptr;
  if (!access || !refresh || !email) return std::nullopt;
  return hosted::Tokens{*access, *refresh, *email};
}

std::optional<hosted::Session> read_session(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const std::string* account_id = string_member(reply, "account_id");
  const std::string* token = string_member(reply, "auth_session_token");
  const auto expires_at = i64_member(reply, "expires_at");
  if (!account_id || !token || !expires_at) return std::nullopt;
  return hosted::Session{*account_id, *token, *expires_at};
}

}  // namespace orbivel_desktop::account
