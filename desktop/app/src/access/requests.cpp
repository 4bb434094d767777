// The page's access-request commands: ask a computer of the account for access, follow the
// request, keep or cancel it, and list the saved ones.
#include <cstdlib>

#include "access/access.hpp"
#include "relay_grants/grant_key.hpp"
#include "support/crypto/random.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_desktop::computers::access {
namespace {

namespace ax = libclient::access_exchange;
using support::unexpected;

// An absent index yields an empty list, so a vault with no requests yet is not an error. Exactly
// kMaxRequests ids are accepted; one more is refused, which stops request_work and saved_requests
// before they walk the list.
Result<std::vector<std::string>> read_index(Vault& v) {
  auto index = v.read<std::vector<std::string>>(kAccessIndexKey);
  if (!index) return unexpected(std::move(index).error());
  auto ids = index->value_or(std::vector<std::string>{});
  if (ids.size() > kMaxRequests) return fail("access.invalid_saved_request", kInvalidIndex);
  return ids;
}

// Read work: the saved request of this id.
auto read_work(std::shared_ptr<account::CredentialStore> store, std::string request_id) {
  // The closure owns the store pointer and the id, so it can run after the caller's arguments are
  // gone.
  return [store = std::move(store), request_id = std::move(request_id)]() -> Result<Pending> {
    auto v = Vault::current(*store);
    if (!v) return unexpected(std::move(v).error());
    auto record = v->read<Pending>(request_key(request_id));
    if (!record) return unexpected(std::move(record).error());
    // The read has two layers: the outer result reports a vault failure, the inner optional an
    // absent record. Only the second becomes access.request_gone.
    if (!*record) return fail("access.request_gone", kRequestGone);
    return std::move(**record);
  };
}

// An absent member and a member that holds null come out the same. The comparison in status relies
// on this: a key that both computers lack counts as equal.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* m = object.find(key);
  return m ? *m : json::Value(nullptr);
}

bool is_target(const Pending& request, std::string_view computer_id) {
  const json::Value* id = request.computer.find("computer_id");
  return id && id->if_string() && *id->if_string() == computer_id;
}

// Makes at most one saved request per computer: a record that already targets computer_id is
// returned unchanged, with its old ids and credential. The caller holds access_lock, which keeps
// two calls from both finding nothing and both saving.
Result<Pending> request_work(account::CredentialStore& store, const std::string& computer_id,
                             const json::Value& computer) {
  auto v = Vault::current(store);
  if (!v) return unexpected(std::move(v).error());
  auto index = read_index(*v);
  if (!index) return unexpected(std::move(index).error());
  for (const std::string& id : *index) {
    auto record = v->read<Pending>(request_key(id));
    if (!record) return unexpected(std::move(record).error());
    // An indexed id without a record is passed over here, yet it still counts towards the limit
    // below.
    if (*record && is_target(**record, computer_id)) return std::move(**record);
  }
  // Checked after the search, so a full index still returns the request already saved for this
  // computer and refuses only a new one.
  if (index->size() >= kMaxRequests) return fail("access.too_many_requests", kTooManyRequests);

  // The installation id is made once and then reused by later requests from the same vault. It is
  // stored before the request that carries it, so a failure further down leaves it in place for
  // the next try.
  auto installation = v->read<std::string>(kInstallationKey);
  if (!installation) return unexpected(std::move(installation).error());
  std::string installation_id;
  if (*installation) {
    installation_id = **installation;
  } else {
    auto made = support::crypto::random_uuid();
    if (!made) return fail("access.grant_failed", kGrantFailed);
    installation_id = made->to_string();
    if (auto w = v->write(kInstallationKey, installation_id); !w) return unexpected(w.error());
  }
  auto grant = support::crypto::random_uuid();
  // The second id is drawn only if the first succeeded; otherwise the failure is copied, and the
  // single check below covers all three random values.
  auto request_id = grant ? support::crypto::random_uuid() : grant;
  auto seed = support::crypto::random_bytes(32);
  if (!grant || !request_id || !seed) return fail("access.grant_failed", kGrantFailed);
  // The 32 seed bytes become 64 hex digits after the prefix and the grant id. This text is the
  // secret itself: it goes into pending.token, while the body carries only its commitment.
  const std::string credential =
      "qzg2." + grant->to_string() + "." +
      support::encoding::hex_encode(support::encoding::ByteView(seed->data(), seed->size()));
  auto hash = orbivel_relay_grants::commitment(credential);
  if (!hash) return fail("access.grant_failed", kGrantFailed);

  Pending pending;
  pending.computer = computer;
  pending.body =
      json::Object{{"request_id", request_id->to_string()},
                   {"registration_epoch", member_or_null(computer, "registration_epoch")},
                   {"installation_id", installation_id},
                   {"grant_id", grant->to_string()},
                   {"credential_hash", *hash},
                   {"device_name", device_name()},
                   {"fingerprint", member_or_null(computer, "fingerprint")}};
  pending.token = credential;
  const std::string key = request_key(request_id->to_string());
  // The record is written before the index names it. If the index write fails, the record is
  // removed again as far as possible, and the caller gets the index error whatever the removal
  // returned.
  if (auto w = v->write(key, pending); !w) return unexpected(w.error());
  index->push_back(request_id->to_string());
  if (auto w = v->write(kAccessIndexKey, *index); !w) {
    (void)v->remove(key);
    return unexpected(w.error());
  }
  return pending;
}

// Takes the request by value and updates that copy from the answer, so the summary shows the fresh
// profile and cancel flag while the caller's object keeps its old values. The outcome's code
// replaces the empty one that summary puts in.
boost::asio::awaitable<Result<json::Value>> status_of(account::AccountState& state,
                                                      const std::string& account_id,
                                                      Pending request) {
  auto outcome = co_await exchange(state, account_id, request, ax::AccessExchangeAction::refresh);
  if (!outcome) co_return unexpected(std::move(outcome).error());
  request.profile_id = outcome->record.profile_id;
  request.cancel_requested = outcome->record.cancel_requested;
  json::Value object = summary(request, outcome->state);
  object["code"] = outcome->code;
  co_return object;
}

// Unset and badly encoded variables both give nothing. A variable set to an empty string is
// returned as such, and device_name then uses the default.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !support::encoding::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Shared body of keep and cancel. The id is checked before the lock is awaited, and the guard
// lives until the coroutine ends, so the read and the exchange happen under one hold of
// access_lock. The exchange's record is dropped; the page learns only success or the error.
boost::asio::awaitable<Result<void>> run_action(account::AccountState& state,
                                                std::string request_id,
                                                ax::AccessExchangeAction action) {
  auto checked = id(request_id);
  if (!checked) co_return unexpected(std::move(checked).error());
  auto guard = co_await state.access_lock.lock();
  if (!guard) co_return fail("computers.vault_unavailable", kVaultBroken);
  auto account = co_await account_id(state);
  if (!account) co_return unexpected(std::move(account).error());
  auto request =
      co_await vault<Pending>(state, *account, read_work(state.environment().store, *checked));
  if (!request) co_return unexpected(std::move(request).error());
  auto outcome = co_await exchange(state, *account, std::move(*request), action);
  if (!outcome) co_return unexpected(std::move(outcome).error());
  co_return Result<void>{};
}

}  // namespace

// Builds the page's view from chosen members. The token and the credential hash are left out on
// purpose of keeping them from the page, so a new member here must not expose them. The code
// starts empty; callers add a code or an error afterwards.
json::Value summary(const Pending& request, std::string_view state) {
  return json::Object{
      {"requestId", member_or_null(request.body, "request_id")},
      {"computerId", member_or_null(request.computer, "computer_id")},
      {"name", member_or_null(request.computer, "name")},
      {"grantId", member_or_null(request.body, "grant_id")},
      {"registrationEpoch", member_or_null(request.body, "registration_epoch")},
      {"profileId", request.profile_id ? json::Value(*request.profile_id) : json::Value(nullptr)},
      {"cancelRequested", request.cancel_requested},
      {"state", std::string(state)},
      {"code", ""}};
}

// Keeps at most 24 Unicode scalars, not bytes: 24 two-byte letters give 48 bytes. Cutting by
// scalar means a character is not split at the limit.
std::string device_name() {
  auto name = environment_text("COMPUTERNAME");
  if (!name) name = environment_text("HOSTNAME");
  if (!name) return std::string(kDefaultDeviceName);
  std::string kept;
  std::size_t count = 0;
  bool only_space = true;
  for (std::size_t i = 0; i < name->size() && count < 24;) {
    const std::size_t start = i;
    // The loop header has no step, so progress depends on next_scalar moving i past what it read.
    auto scalar = support::encoding::next_scalar(*name, i);
    if (!scalar) continue;
    // Control characters are dropped without being counted: "PC", a bell and "-1" give "PC-1" with
    // a count of 4.
    if (*scalar <= 0x1F || (*scalar >= 0x7F && *scalar <= 0x9F)) continue;
    kept.append(*name, start, i - start);
    ++count;
    only_space = only_space && support::encoding::is_unicode_white_space(*scalar);
  }
  if (kept.empty() || only_space) return std::string(kDefaultDeviceName);
  return kept;
}

// Checks the computer against the registry first, and only then touches the vault, so a missing or
// unsuitable computer leaves no saved request. The lock is held through the first exchange.
boost::asio::awaitable<Result<json::Value>> request(account::AccountState& state,
                                                    std::string computer_id) {
  auto checked = id(computer_id);
  if (!checked) co_return unexpected(std::move(checked).error());
  auto guard = co_await state.access_lock.lock();
  if (!guard) co_return fail("computers.vault_unavailable", kVaultBroken);
  auto account = co_await account_id(state);
  if (!account) co_return unexpected(std::move(account).error());
  auto entries = co_await registry(state, *account);
  if (!entries) co_return unexpected(std::move(entries).error());
  // Points into entries, which must stay alive and unchanged until pending_computer has read the
  // target.
  const json::Value* target = nullptr;
  for (const json::Value& entry : *entries) {
    const json::Value* id_value = entry.find("computer_id");
    if (id_value && id_value->if_string() && *id_value->if_string() == *checked) {
      target = &entry;
      break;
    }
  }
  if (!target) co_return fail("computers.not_found", kComputerGone);
  const json::Value* state_value = target->find("state");
  const json::Value* version = target->find("account_access_version");
  // The version must be an unsigned number equal to 1. A missing member, a string or a 2 ends in
  // the same error as a computer that is not active.
  if (!state_value || !state_value->if_string() || *state_value->if_string() != "active" ||
      !version || !version->if_u64() || *version->if_u64() != 1) {
    co_return fail("access.agent_too_old", kAgentTooOld);
  }
  const json::Value computer = pending_computer(*target);
  auto work = [store = state.environment().store, computer_id = *checked, computer]() {
    return request_work(*store, computer_id, computer);
  };
  auto saved = co_await vault<Pending>(state, *account, std::move(work));
  if (!saved) co_return unexpected(std::move(saved).error());
  // The request is already saved here. If this exchange fails, this function returns the error
  // without taking the record back, so a retry can pick it up through request_work.
  co_return co_await status_of(state, *account, std::move(*saved));
}

// Once the saved request is read, a failed exchange is still a successful result: an "unavailable"
// summary with the error text. Failures before that point are returned as errors.
boost::asio::awaitable<Result<json::Value>> status(account::AccountState& state,
                                                   std::string request_id) {
  auto checked = id(request_id);
  if (!checked) co_return unexpected(std::move(checked).error());
  auto guard = co_await state.access_lock.lock();
  if (!guard) co_return fail("computers.vault_unavailable", kVaultBroken);
  auto account = co_await account_id(state);
  if (!account) co_return unexpected(std::move(account).error());
  auto request =
      co_await vault<Pending>(state, *account, read_work(state.environment().store, *checked));
  if (!request) co_return unexpected(std::move(request).error());
  // The registry only freshens the computer's details. If it cannot be fetched, the saved details
  // are used and the call goes on.
  if (auto entries = co_await registry(state, *account)) {
    for (const json::Value& entry : *entries) {
      bool same = true;
      // All three members must match. A computer with the same id but another epoch or fingerprint
      // is therefore not taken for the one the request was made for.
      for (std::string_view key : {"computer_id", "registration_epoch", "fingerprint"}) {
        same = same && member_or_null(entry, key) == member_or_null(request->computer, key);
      }
      if (same) {
        // Changes only the copy in memory; nothing here writes it back to the vault.
        request->computer = pending_computer(entry);
        break;
      }
    }
  }
  // Passes a copy, because the fallback summary below still needs the request.
  auto answered = co_await status_of(state, *account, *request);
  if (answered) co_return std::move(*answered);
  json::Value object = summary(*request, "unavailable");
  object["error"] = answered.error().message;
  co_return object;
}

boost::asio::awaitable<Result<void>> keep(account::AccountState& state, std::string request_id) {
  co_return co_await run_action(state, std::move(request_id), ax::AccessExchangeAction::keep);
}

boost::asio::awaitable<Result<void>> cancel(account::AccountState& state, std::string request_id,
                                            bool dismiss) {
  co_return co_await run_action(
      state, std::move(request_id),
      dismiss ? ax::AccessExchangeAction::dismiss : ax::AccessExchangeAction::cancel);
}

// Lists what the vault holds without asking the service, which is why each entry is marked
// "unavailable" with a hint to refresh. Unlike the other commands it does not take access_lock.
boost::asio::awaitable<Result<json::Value>> saved_requests(account::AccountState& state) {
  auto account = co_await account_id(state);
  if (!account) co_return unexpected(std::move(account).error());
  auto work = [store = state.environment().store]() -> Result<json::Value> {
    auto v = Vault::current(*store);
    if (!v) return unexpected(std::move(v).error());
    auto index = read_index(*v);
    if (!index) return unexpected(std::move(index).error());
    json::Array list;
    for (const std::string& id : *index) {
      auto record = v->read<Pending>(request_key(id));
      // One record that cannot be read fails the whole list, while an absent record is merely
      // skipped.
      if (!record) return unexpected(std::move(record).error());
      if (!*record) continue;
      json::Value object = summary(**record, "unavailable");
      object["error"] = std::string(kRefreshHint);
      list.push_back(std::move(object));
    }
    return json::Value(std::move(list));
  };
  co_return co_await vault<json::Value>(state, *account, std::move(work));
}

}  // namespace orbivel_desktop::computers::access
