// The signed-in hosted account as this machine keeps it: one compact JSON text in one entry of
// the system credential store.
//
// The text has a fixed layout (members in declaration order, every member always written), so it
// is written by hand rather than from a sorted value. Reading is strict about what it needs and
// lenient about what it does not: unknown members are skipped at every level, a repeated member,
// a member of the wrong type or an expiry outside the signed 64-bit range refuses the whole text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbivel_desktop::account {

// What the page is shown of the account; also the `account` member of the stored text.
struct Account {
  std::string account_id;  // written as "accountId", the page's form
  std::string email;
  friend bool operator==(const Account&, const Account&) = default;
};

// The identity provider as the control plane named it at sign-in. The endpoints are checked
// each time they are used (hosted::endpoint), not when the record is read.
struct Configuration {
  std::string client_id;
  std::string authorization_endpoint;
  std::string token_endpoint;
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

struct SavedAccount {
  Account account;
  std::string refresh_token;    // empty once the session was given up
  std::string session_token;    // empty while a renewal is under way and once given up
  std::int64_t expires_at = 0;  // Unix milliseconds; 0 without a session
  Configuration configuration;
  bool refresh_pending = false;  // a refresh started whose new refresh token is not yet stored
  friend bool operator==(const SavedAccount&, const SavedAccount&) = default;
};

// The stored text; nothing when a text member is not valid UTF-8 (JSON cannot carry it).
std::optional<std::string> encode_saved_account(const SavedAccount& account);
// Nothing when the text breaks the reading rules.
std::optional<SavedAccount> decode_saved_account(std::string_view text);

}  // namespace orbivel_desktop::account
