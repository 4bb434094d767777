/*
 * Lists, saves and forgets the computers kept in the account's vault. Each command takes the
 * account lock first and holds it to its end, so no other holder of the lock can change the list
 * between the read and the write that depends on it. Vault work goes to the blocking pool through
 * blocking(), while checks and the certificate probe run in the coroutine between those tasks. The
 * ids stored under kIndexKey decide which records a later load can see.
 */
#include "computers/commands.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "blocking.hpp"
#include "computers/vault.hpp"
#include "support/crypto/random.hpp"

namespace orbivel_desktop::computers {
namespace {

namespace json = support::json;
using support::unexpected;

// The account id travels with the list, so the later write goes to the vault the list was read
// from.
struct Loaded {
  std::vector<SavedComputer> computers;
  std::string account_id;
};

Result<std::vector<SavedComputer>> load_all(account::CredentialStore& store) {
  auto vault = Vault::current(store);
  if (!vault) return unexpected(std::move(vault).error());
  return vault->all();
}

// The pointer leads into `computers` and is good only while that vector lives unchanged; null when
// no id matches.
const SavedComputer* find(const std::vector<SavedComputer>& computers, std::string_view id) {
  for (const SavedComputer& c : computers) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Vault::all skips an id whose record is gone, so an index rebuilt from its list drops such ids
// too.
std::vector<std::string> ids_of(const std::vector<SavedComputer>& computers) {
  std::vector<std::string> ids;
  ids.reserve(computers.size());
  for (const SavedComputer& c : computers) ids.push_back(c.id);
  return ids;
}

}  // namespace

boost::asio::awaitable<Result<json::Value>> list(account::AccountState& state) {
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("computers.unreadable", kListFailed);
  auto work = [store = state.environment().store]() -> Result<json::Value> {
    auto computers = load_all(*store);
    if (!computers) return unexpected(std::move(computers).error());
    json::Array summaries;
    for (const SavedComputer& c : *computers) summaries.push_back(c.summary());
    return json::Value(std::move(summaries));
  };
  co_return co_await blocking<json::Value>(
      state, std::move(work), support::Error("computers.unreadable", std::string(kListFailed)));
}

boost::asio::awaitable<Result<json::Value>> save(account::AccountState& state,
                                                 const InspectCertificate& inspect,
                                                 SaveRequest request) {
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("computers.unreadable", kListFailed);
  auto store = state.environment().store;

  auto load = [store]() -> Result<Loaded> {
    auto account_id = account::local_account_id(*store);
    if (!account_id) return unexpected(std::move(account_id).error());
    Vault vault(*store, *account_id);
    auto computers = vault.all();
    if (!computers) return unexpected(std::move(computers).error());
    return Loaded{std::move(*computers), std::move(*account_id)};
  };
  auto loaded = co_await blocking<Loaded>(
      state, std::move(load), support::Error("computers.unreadable", std::string(kListFailed)));
  if (!loaded) co_return unexpected(std::move(loaded).error());

  // Points into loaded->computers, so `loaded` must not be moved from or changed until the record
  // is built.
  const SavedComputer* existing = nullptr;
  // An id means an edit, no id a new computer. Only a new one meets the limit, so a full list can
  // still be edited; Vault::all refuses an index longer than this limit, so one id too many would
  // make the whole list unreadable.
  if (request.id) {
    existing = find(loaded->computers, *request.id);
    if (!existing) co_return fail("computers.not_found", kNoSuchComputer);
  } else if (loaded->computers.size() >= kMaxSavedComputers) {
    co_return fail("computers.limit_reached", kTooManyComputers);
  }

  SavedComputer record;
  record.name = trim(request.name);
  record.address = trim(request.address);
  // On an edit a missing or empty token keeps the saved one. For a new computer the token stays
  // empty and validate() refuses it.
  if (request.token && !request.token->empty()) {
    record.token = std::move(*request.token);
  } else if (existing) {
    record.token = existing->token;
  }
  // Runs before inspect, so a malformed address is never probed.
  if (auto valid = validate(record.name, record.address, record.token); !valid) {
    co_return unexpected(std::move(valid).error());
  }

  // The same address without retrust keeps the saved certificate and needs no connection. The
  // address compared is the trimmed one, so added outer spaces do not count as a move.
  if (existing && !request.retrust && record.address == existing->address) {
    record.cert_pem = existing->cert_pem;
  } else {
    // Moving a saved computer without retrust only succeeds where it shows the same certificate.
    std::optional<std::string> pin;
    if (existing && !request.retrust) pin = existing->cert_pem;
    auto presented = co_await inspect(record.address, std::move(pin));
    if (!presented) co_return unexpected(std::move(presented).error());
    record.cert_pem = std::move(*presented);
  }
  // Also covers a certificate carried over from the saved record, so a typed fingerprint is
  // compared even when nothing was probed.
  if (auto verified = verify_fingerprint(record.cert_pem, request.fingerprint); !verified) {
    co_return unexpected(std::move(verified).error());
  }

  // The request has no say in these fields. Without the copy an edit would lose computer_id and
  // registration_epoch, which the relay route is built from.
  if (existing) {
    record.id = existing->id;
    record.computer_id = existing->computer_id;
    record.registration_epoch = existing->registration_epoch;
  } else {
    auto id = support::crypto::random_uuid();
    if (!id) co_return fail("computers.save_failed", kSaveFailed);
    record.id = id->to_string();
  }
  auto encoded = encode_saved(record);
  if (!encoded) co_return fail("computers.save_failed", kSaveFailed);
  if (encoded->size() > kMaxRecordBytes)
    co_return fail("computers.too_large", kCredentialsTooLarge);

  // Only a new computer changes the index: with a and b saved, the new id c gives a, b, c. An edit
  // leaves it empty and the stored index untouched.
  std::optional<std::vector<std::string>> index;
  if (!existing) {
    index = ids_of(loaded->computers);
    index->push_back(record.id);
  }
  auto write = [store, account_id = loaded->account_id, id = record.id, text = std::move(*encoded),
                index = std::move(index)]() -> Result<bool> {
    Vault vault(*store, account_id);
    // The record goes in before the index, so a failure here leaves the index as it was.
    if (auto written = vault.write_text(id, text); !written) {
      return unexpected(std::move(written).error());
    }
    if (index) {
      if (auto listed = vault.write(kIndexKey, *index); !listed) {
        // A record the index does not name would be invisible but count against nothing;
        // take it back so a failed save leaves the vault as it was.
        (void)vault.remove(id);
        return unexpected(std::move(listed).error());
      }
    }
    return true;
  };
  auto written = co_await blocking<bool>(
      state, std::move(write), support::Error("computers.save_failed", std::string(kSaveFailed)));
  if (!written) co_return unexpected(std::move(written).error());
  co_return record.summary();
}

boost::asio::awaitable<Result<void>> forget(account::AccountState& state, std::string id) {
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("computers.forget_failed", kForgetFailed);
  auto work = [store = state.environment().store, id = std::move(id)]() -> Result<bool> {
    auto vault = Vault::current(*store);
    if (!vault) return unexpected(std::move(vault).error());
    auto computers = vault->all();
    if (!computers) return unexpected(std::move(computers).error());
    // Checked before the first removal, so an unknown id changes nothing.
    if (!find(*computers, id)) return fail("computers.not_found", kNoSuchComputer);
    // Record, route hints and index go in this order. If a later step fails, the index still names
    // the id, but Vault::all passes over an id without a record.
    if (auto removed = vault->remove(id); !removed) return unexpected(std::move(removed).error());
    if (auto removed = vault->remove(routes_key(id)); !removed) {
      return unexpected(std::move(removed).error());
    }
    std::vector<std::string> index;
    for (const SavedComputer& c : *computers) {
      if (c.id != id) index.push_back(c.id);
    }
    if (auto listed = vault->write(kIndexKey, index); !listed) {
      return unexpected(std::move(listed).error());
    }
    return true;
  };
  auto done = co_await blocking<bool>(
      state, std::move(work),
      support::Error("computers.forget_failed", std::string(kForgetFailed)));
  if (!done) co_return unexpected(std::move(done).error());
  co_return Result<void>{};
}

}  // namespace orbivel_desktop::computers
