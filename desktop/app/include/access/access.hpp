// Device access requests of this desktop: the saved outgoing request and its guarded vault
// access, the account's computer list, the exchange with the control plane (run by the client
// library's step machine, its effects carried out here), the import of an approved grant as a
// saved computer, and the work of the page's five access commands.
//
// The device grant credential of a request stays in the vault and in saved computers; nothing
// handed to the page carries it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "computers/blocking.hpp"
#include "computers/vault.hpp"
#include "libclient/access_exchange.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::computers::access {

namespace json = support::json;

inline constexpr std::string_view kAccessIndexKey = "access-index";
inline constexpr std::string_view kRequestPrefix = "request:";
inline constexpr std::string_view kInstallationKey = "installation";
inline constexpr std::size_t kMaxRequests = 24;
inline constexpr std::size_t kMaxComputerEntries = 256;
inline constexpr std::size_t kMaxEndpoints = 16;

inline constexpr std::string_view kInvalidIdentity = "Invalid computer or request identity.";
inline constexpr std::string_view kReadAccountFailed = "Could not read account.";
inline constexpr std::string_view kAccountChanged = "Your Orbivel account changed.";
inline constexpr std::string_view kVaultBroken = "Could not access saved computers.";
inline constexpr std::string_view kInvalidResponse = "Invalid account access response.";
inline constexpr std::string_view kInvalidList = "Invalid computer list.";
inline constexpr std::string_view kInvalidMetadata = "Invalid computer connection metadata.";
inline constexpr std::string_view kInvalidIndex = "Invalid saved request index.";
inline constexpr std::string_view kTooManyRequests =
    "Finish or dismiss an existing access request first.";
inline constexpr std::string_view kGrantFailed = "Could not create device grant.";
inline constexpr std::string_view kRequestGone = "Request no longer exists.";
inline constexpr std::string_view kComputerGone = "Computer no longer exists.";
inline constexpr std::string_view kAgentTooOld =
    "Update and link the Agent before requesting access.";
inline constexpr std::string_view kRefreshHint =
    "Refresh to check this saved request\u2019s status.";
inline constexpr std::string_view kInvalidBody = "Invalid saved request body.";
inline constexpr std::string_view kInvalidExpiry = "Invalid saved request expiry.";
inline constexpr std::string_view kInvalidMethod = "Invalid access HTTP method.";
inline constexpr std::string_view kInvalidHttpBody = "Invalid access HTTP body.";
inline constexpr std::string_view kInvalidEndpoints = "Invalid endpoints.";
inline constexpr std::string_view kInvalidEndpoint = "Invalid endpoint.";
inline constexpr std::string_view kInvalidSaved = "Invalid saved computer.";
inline constexpr std::string_view kImportTooLarge =
    "Computer credentials exceed system credential store limits.";
inline constexpr std::string_view kDefaultDeviceName = "Orbivel Desktop";

// One saved outgoing access request; its members are written in this order.
struct Pending {
  json::Value computer;  // the target as pending_computer projected it
  json::Value body;      // the request body posted to the control plane
  std::string token;     // the device grant credential: never leaves the desktop's records
  json::Value view;      // null until the exchange saves one
  std::optional<std::string> profile_id;
  bool cancel_requested = false;
  bool missing = false;
};

inline std::string request_key(std::string_view id) {
  return std::string(kRequestPrefix) + std::string(id);
}

// --- Helpers ----------------------------------------------------------------------------------

// The text when it is exactly the canonical form of a UUID other than the nil one.
Result<std::string> id(std::string_view text);
Result<std::string> string(const json::Value& object, std::string_view key);
Result<void> validate_computer(const json::Value& entry);
json::Value pending_computer(const json::Value& entry);

boost::asio::awaitable<Result<std::string>> account_id(account::AccountState& state);

// Runs blocking `work` on the vault of `account_id`, under the account lock, after checking
// that this account is still the signed-in one.
template <typename T, typename Work>
boost::asio::awaitable<Result<T>> vault(account::AccountState& state, std::string account_id,
                                        Work work) {
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("computers.vault_unavailable", kVaultBroken);
  auto current = account::local_account_id(*state.environment().store);
  if (!current) co_return support::unexpected(std::move(current).error());
  if (*current != account_id) co_return fail("account.changed", kAccountChanged);
  co_return co_await blocking<T>(
      state, std::move(work),
      support::Error("computers.vault_unavailable", std::string(kVaultBroken)));
}

boost::asio::awaitable<Result<json::Value>> hosted(
    account::AccountState& state, std::string account_id, account::hosted::Method method,
    std::string path, std::optional<json::Value> body = std::nullopt,
    std::optional<std::string> idempotency_key = std::nullopt);

// The account's computer entries, each one checked.
boost::asio::awaitable<Result<std::vector<json::Value>>> registry(account::AccountState& state,
                                                                  std::string account_id);

// --- The exchange and the import -------------------------------------------------------------

Result<libclient::access_exchange::AccessExchangeRecord> exchange_record(
    const Pending& request, std::string_view account_id, std::string_view environment);

boost::asio::awaitable<Result<libclient::access_exchange::AccessExchangeResult>> exchange(
    account::AccountState& state, std::string account_id, Pending request,
    libclient::access_exchange::AccessExchangeAction action);

// The saved computer's id that now holds the request's credential.
boost::asio::awaitable<Result<std::string>> import_profile(account::AccountState& state,
                                                           std::string account_id,
                                                           const Pending& request);

// --- The commands ----------------------------------------------------------------------------

// The page's form of a request: never its credential.
json::Value summary(const Pending& request, std::string_view state);

// The device name from COMPUTERNAME or HOSTNAME as requests carry it.
std::string device_name();

boost::asio::awaitable<Result<json::Value>> request(account::AccountState& state,
                                                    std::string computer_id);
boost::asio::awaitable<Result<json::Value>> status(account::AccountState& state,
                                                   std::string request_id);
boost::asio::awaitable<Result<void>> keep(account::AccountState& state, std::string request_id);
boost::asio::awaitable<Result<void>> cancel(account::AccountState& state, std::string request_id,
                                            bool dismiss);
boost::asio::awaitable<Result<json::Value>> saved_requests(account::AccountState& state);

}  // namespace orbivel_desktop::computers::access

namespace orbivel_desktop::computers {
template <>
struct RecordCodec<access::Pending> {
  static std::optional<std::string> encode(const access::Pending& request);
  static std::optional<access::Pending> decode(std::string_view text);
};
}  // namespace orbivel_desktop::computers
