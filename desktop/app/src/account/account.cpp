/*
 * Keeps the signed-in account in the credential store and runs account requests on its behalf. The
 * free functions open the store, then read, write or remove one encoded entry. A hosted request
 * notes the current generation, waits for account_lock, loads the account off the coroutine's
 * thread and hands it to hosted::perform, which may renew its tokens. The lock is held across that
 * whole exchange, so two requests cannot renew from the same stored tokens at once. A generation
 * change in the meantime turns the result into AccountChanged.
 */
#include "account/account.hpp"

#include <exception>

#include "support/async/offload.hpp"
#include "support/crypto/random.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_desktop::account {
namespace {

namespace json = support::json;
using support::unexpected;

hosted::Error fail(hosted::ErrorKind kind) {
  return hosted::Error{kind, 0};
}

}  // namespace

// Opens the store before giving out the name, so load, save and clear report an unreachable store
// separately from a failed operation.
support::Result<EntryName> entry(CredentialStore& store) {
  EntryName name{std::string(kAccountService), std::string(kAccountUser)};
  if (!store.open(name))
    return support::fail("account.keyring_unavailable", std::string(kStoreUnopenable));
  return name;
}

// Has three outcomes: an error, an empty optional when nobody is saved, and the account. Callers
// must test both layers.
support::Result<std::optional<SavedAccount>> load(CredentialStore& store) {
  auto name = entry(store);
  SUPPORT_RETURN_IF_ERROR(name);
  auto secret = store.read(*name);
  if (!secret) return support::fail("account.keyring_locked", std::string(kStoreLocked));
  if (!*secret) return std::optional<SavedAccount>();
  // Bytes that are not UTF-8 get the same error as a failed read, while valid text that does not
  // decode is reported as unreadable.
  if (!support::encoding::is_valid_utf8(**secret))
    return support::fail("account.keyring_locked", std::string(kStoreLocked));
  auto account = decode_saved_account(**secret);
  if (!account) return support::fail("account.unreadable", std::string(kUnreadable));
  return account;
}

// Encoding comes before the write, so an account that cannot be encoded leaves the stored entry
// untouched.
support::Result<void> save(CredentialStore& store, const SavedAccount& account) {
  auto name = entry(store);
  SUPPORT_RETURN_IF_ERROR(name);
  auto text = encode_saved_account(account);
  if (!text) return support::fail("account.not_saved", std::string(kUnencodable));
  if (!store.write(*name, *text)) return support::fail("account.not_saved", std::string(kNotSaved));
  return {};
}

support::Result<void> clear(CredentialStore& store) {
  auto name = entry(store);
  SUPPORT_RETURN_IF_ERROR(name);
  if (!store.remove(*name)) return support::fail("account.not_removed", std::string(kNotRemoved));
  return {};
}

// Turns the empty optional of load into an error, for callers that cannot go on without an
// account.
support::Result<std::string> local_account_id(CredentialStore& store) {
  auto loaded = load(store);
  SUPPORT_RETURN_IF_ERROR(loaded);
  if (!*loaded) return support::fail("account.signed_out", std::string(kSignInFirst));
  return std::move((*loaded)->account.account_id);
}

// Only the id and the email leave here; the tokens of SavedAccount are not part of Account's
// value.
json::Value account_value(const Account& account) {
  json::Value v;
  v["accountId"] = account.account_id;
  v["email"] = account.email;
  return v;
}

// The window that caused the change is skipped. The event carries null, so receivers learn that
// something changed but not what.
void broadcast_change(WindowHost& windows, std::string_view origin_label) {
  for (const std::string& label : windows.window_labels()) {
    if (label == origin_label) continue;
    windows.send_event(label, kAccountChangedEvent, json::Value(nullptr));
  }
}

// The test compares against the generation seen now: started at 4, it turns false once the counter
// reads 5. It holds this, so the AccountState must outlive it.
hosted::Current AccountState::current_test() const {
  const std::uint64_t started = generation.load();
  return [this, started] { return generation.load() == started; };
}

boost::asio::awaitable<support::Expected<json::Value, hosted::Error>> AccountState::hosted_request(
    std::string account_id, hosted::Method method, std::string path,
    std::optional<json::Value> body, std::optional<std::string> idempotency_key) {
  if (!hosted::acceptable_path(path))
    co_return unexpected(fail(hosted::ErrorKind::InvalidResponse));
  hosted::Request request{method, std::move(path), std::move(body), std::nullopt};
  // Reads get no idempotency key, and one passed in for them is ignored. For other methods the
  // caller's key wins over a new one.
  if (method != hosted::Method::get && method != hosted::Method::head) {
    if (idempotency_key) {
      request.idempotency_key = std::move(idempotency_key);
    } else {
      // Fixed before anything is sent, so the resend after a renewal repeats it.
      auto key = support::crypto::random_uuid();
      if (!key) co_return unexpected(fail(hosted::ErrorKind::Unavailable));
      request.idempotency_key = key->to_string();
    }
  }
  // Taken before execute waits for the lock, so an account change during that wait also stops the
  // request.
  hosted::Current current = current_test();
  hosted::Keychain keychain(environment_.store, environment_.blocking);
  hosted::Api api(environment_.hosted);
  co_return co_await execute(keychain, api, std::move(account_id), std::move(request),
                             std::move(current));
}

boost::asio::awaitable<support::Expected<json::Value, hosted::Error>> AccountState::execute(
    hosted::Persistence& persistence, hosted::Network& network, std::string account_id,
    hosted::Request request, hosted::Current current) {
  auto guard = co_await account_lock.lock();
  if (!guard) co_return unexpected(fail(hosted::ErrorKind::AccountChanged));
  if (!current()) co_return unexpected(fail(hosted::ErrorKind::AccountChanged));

  // Starts as an error because the result type needs a value before the try block assigns it.
  support::Result<std::optional<SavedAccount>> loaded =
      support::fail("account.unreadable", std::string(kRestoreFailed));
  try {
    // Built outside the co_await: g++ 12 destroys a closure made inside one twice.
    auto work = [store = environment_.store] { return load(*store); };
    loaded = co_await support::async::offload(environment_.blocking, std::move(work));
  } catch (const std::exception&) {
    co_return unexpected(fail(hosted::ErrorKind::CredentialStore));
  }
  if (!loaded) co_return unexpected(fail(hosted::ErrorKind::CredentialStore));
  if (!*loaded) co_return unexpected(fail(hosted::ErrorKind::SignInRequired));
  SavedAccount account = std::move(**loaded);
  // The generation alone is not enough: the stored account must also be the one the caller named,
  // or its tokens would serve a request meant for another.
  if (!current() || account.account.account_id != account_id) {
    co_return unexpected(fail(hosted::ErrorKind::AccountChanged));
  }

  auto outcome = co_await hosted::perform(persistence, network, account, request, current,
                                          environment_.hosted.clock);
  // The saved sign-in is no longer usable. The tokens are cleared but the account's id and email
  // stay saved, so it remains known. The SignInRequired outcome is still returned, unless the save
  // fails and its error replaces it.
  if (!outcome && outcome.error().kind == hosted::ErrorKind::SignInRequired) {
    if (!current()) co_return unexpected(fail(hosted::ErrorKind::AccountChanged));
    account.refresh_token.clear();
    account.session_token.clear();
    account.expires_at = 0;
    account.refresh_pending = false;
    auto stored = co_await persistence.save(account);
    if (!stored) co_return unexpected(stored.error());
  }
  co_return outcome;
}

boost::asio::awaitable<support::Result<json::Value>> restore(AccountState& state) {
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return support::fail("account.unreadable", std::string(kRestoreFailed));
  support::Result<std::optional<SavedAccount>> loaded =
      support::fail("account.unreadable", std::string(kRestoreFailed));
  try {
    auto work = [store = state.environment().store] { return load(*store); };
    loaded = co_await support::async::offload(state.environment().blocking, std::move(work));
  } catch (const std::exception&) {
    co_return support::fail("account.unreadable", std::string(kRestoreFailed));
  }
  // The lock is needed only for the load; the rest works on the local copy.
  guard->release();
  if (!loaded) co_return unexpected(std::move(loaded).error());
  // No saved account is a successful null, not an error.
  if (!*loaded) co_return json::Value(nullptr);
  co_return account_value((*loaded)->account);
}

}  // namespace orbivel_desktop::account
