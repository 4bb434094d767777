// The signed-in account on this machine: its credential-store entry, the shared state whose
// locks keep account work in order, the restore command and the change announcement.
//
// The entry operations block (they speak to the credential store); asynchronous code runs them
// on the blocking worker pool only. Every failure is one sentence for the user; none is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "account/credential_store.hpp"
#include "account/hosted.hpp"
#include "account/saved_account.hpp"
#include "support/async/lock.hpp"
#include "support/async/watch.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::account {

inline constexpr std::string_view kAccountService = "orbivel-account-production";
inline constexpr std::string_view kAccountUser = "account";
inline constexpr std::string_view kAccountChangedEvent = "desktop-account-changed";

inline constexpr std::string_view kStoreUnopenable = "Could not open the system credential store.";
inline constexpr std::string_view kStoreLocked =
    "Unlock your system credential store and try again.";
inline constexpr std::string_view kUnreadable =
    "Your saved account could not be read. Sign out and try again.";
inline constexpr std::string_view kUnencodable = "Could not save account.";
inline constexpr std::string_view kNotSaved =
    "Could not save your account in the system credential store.";
inline constexpr std::string_view kNotRemoved =
    "Could not remove your account from the system credential store.";
inline constexpr std::string_view kSignInFirst = "Sign in to Orbivel first.";
inline constexpr std::string_view kRestoreFailed = "Could not read saved account.";

// --- The entry (blocking) ----------------------------------------------------------------------

support::Result<EntryName> entry(CredentialStore& store);
// Nothing when no account is saved.
support::Result<std::optional<SavedAccount>> load(CredentialStore& store);
support::Result<void> save(CredentialStore& store, const SavedAccount& account);
// Removing an entry that does not exist succeeds.
support::Result<void> clear(CredentialStore& store);
// The id every per-account record is keyed with.
support::Result<std::string> local_account_id(CredentialStore& store);

// {"accountId", "email"}: the page's form of the account.
support::json::Value account_value(const Account& account);

// --- The windows -------------------------------------------------------------------------------

// What the account needs of the window host; the shell implements it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::vector<std::string> window_labels() = 0;
  // Delivery failures are the host's to swallow.
  virtual void send_event(const std::string& label, std::string_view event,
                          const support::json::Value& payload) = 0;
};

// Tells every window but the one the change came from that the signed-in account changed.
void broadcast_change(WindowHost& windows, std::string_view origin_label);

// --- The shared state --------------------------------------------------------------------------

// What the account state works with, given by the shell at start-up (tests give their own).
struct AccountEnvironment {
  std::shared_ptr<CredentialStore> store;
  boost::asio::any_io_executor blocking;  // the blocking worker pool
  hosted::Settings hosted;
};

// A sign-in that waits for the browser: the window it came from and how to tell it to stop.
struct PendingSignIn {
  std::string window_label;
  support::async::WatchSender<bool> cancel{false};
};

// Created empty at start-up and shared by every command for the whole run. Lock order:
// sign_in_lock, registration_lock or access_lock, then account_lock, then the update lock,
// then pairing.
class AccountState {
 public:
  explicit AccountState(AccountEnvironment environment) : environment_(std::move(environment)) {}
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  // Held by the one sign-in that may run at a time, from its start to its end.
  support::async::AsyncLock sign_in_lock;
  // Every read, write or use of the saved account and the per-account records.
  support::async::AsyncLock account_lock;
  // The pending sign-in slot: `slot` is touched only while `lock` is held, and briefly.
  struct Pending {
    support::async::AsyncLock lock;
    std::optional<PendingSignIn> slot;
  } pending;
  // Moved by sign-in and sign-out; long work compares it at each step and stops when it moved.
  std::atomic<std::uint64_t> generation{0};
  support::async::AsyncLock registration_lock;
  support::async::AsyncLock access_lock;

  const AccountEnvironment& environment() const { return environment_; }

  // The reply's JSON value (null for an empty body), or the failure. `account_id` is the id the
  // caller believes is signed in. Holds account_lock for the whole request, renewal included.
  boost::asio::awaitable<support::Expected<support::json::Value, hosted::Error>> hosted_request(
      std::string account_id, hosted::Method method, std::string path,
      std::optional<support::json::Value> body = std::nullopt,
      std::optional<std::string> idempotency_key = std::nullopt);

  // The part of hosted_request that holds the saved account.
  boost::asio::awaitable<support::Expected<support::json::Value, hosted::Error>> execute(
      hosted::Persistence& persistence, hosted::Network& network, std::string account_id,
      hosted::Request request, hosted::Current current);

  // A test of "still the account this work started under", fixed now.
  hosted::Current current_test() const;

  // Abandons the sign-in waiting for the browser if the window `label` started it (a reload,
  // a closed window, the page's cancel). Never waits for the sign-in itself.
  boost::asio::awaitable<void> cancel_window(std::string label);
  // Abandons any sign-in waiting for the browser (quit, sign-out).
  boost::asio::awaitable<void> cancel_pending();

 private:
  AccountEnvironment environment_;
};

// desktop_account_restore: the saved account's {"accountId", "email"}, null when none is saved.
boost::asio::awaitable<support::Result<support::json::Value>> restore(AccountState& state);

}  // namespace orbivel_desktop::account
