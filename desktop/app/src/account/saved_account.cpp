/*
 * Converts a saved account to JSON text and back. encode_saved_account writes the members in a
 * fixed nesting, with "account" and "configuration" as inner objects, and decode_saved_account
 * looks them up by the same names. The two must change together: a name altered on one side makes
 * existing text unreadable.
 */
#include "account/saved_account.hpp"

#include "json_members.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::account {
namespace {

namespace json = support::json;

// `out` is written only on success, so a failed lookup leaves the field as it was.
bool take_string(const json::Value& object, std::string_view key, std::string& out) {
  const std::string* member = string_member(object, key);
  if (!member) return false;
  out = *member;
  return true;
}

bool take_i64(const json::Value& object, std::string_view key, std::int64_t& out) {
  auto member = i64_member(object, key);
  if (!member) return false;
  out = *member;
  return true;
}

}  // namespace

std::optional<std::string> encode_saved_account(const SavedAccount& a) {
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  w.key("account");
  w.begin_object();
  w.key("accountId");
  w.string(a.account.account_id);
  w.key("email");
  w.string(a.account.email);
  w.end_object();
  w.key("refresh_token");
  w.string(a.refresh_token);
  w.key("session_token");
  w.string(a.session_token);
  w.key("expires_at");
  w.number(a.expires_at);
  w.key("configuration");
  w.begin_object();
  w.key("client_id");
  w.string(a.configuration.client_id);
  w.key("authorization_endpoint");
  w.string(a.configuration.authorization_endpoint);
  w.key("token_endpoint");
  w.string(a.configuration.token_endpoint);
  w.end_object();
  w.key("refresh_pending");
  w.boolean(a.refresh_pending);
  w.end_object();
  // The writer's state is asked once, after the last member, and a failed write gives no text
  // instead of a partial one.
  if (!w.ok()) return std::nullopt;
  return out;
}

std::optional<SavedAccount> decode_saved_account(std::string_view text) {
  // The parser refuses repeated keys at any depth and anything but white space after the value.
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& root = *parsed;
  SavedAccount a;
  const json::Value* account = root.find("account");
  const json::Value* configuration = root.find("configuration");
  if (!account || !account->is_object() || !configuration || !configuration->is_object()) {
    return std::nullopt;
  }
  // The chain stops at the first member that is missing or of the wrong type. Fields filled by
  // then are dropped with the local `a`, so no half-read account gets out.
  if (!take_string(*account, "accountId", a.account.account_id) ||
      !take_string(*account, "email", a.account.email) ||
      !take_string(root, "refresh_token", a.refresh_token) ||
      !take_string(root, "session_token", a.session_token) ||
      !take_i64(root, "expires_at", a.expires_at) ||
      !take_string(*configuration, "client_id", a.configuration.client_id) ||
      !take_string(*configuration, "authorization_endpoint",
                   a.configuration.authorization_endpoint) ||
      !take_string(*configuration, "token_endpoint", a.configuration.token_endpoint)) {
    return std::nullopt;
  }
  // This member may be absent, and the field then keeps its default. If it is present it must be a
  // boolean; another type refuses the whole text.
  if (const json::Value* pending = root.find("refresh_pending")) {
    if (!pending->if_bool()) return std::nullopt;
    a.refresh_pending = *pending->if_bool();
  }
  return a;
}

}  // namespace orbivel_desktop::account
