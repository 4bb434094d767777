/*
 * Stores records as text in the credential store, one entry per key, and reads the saved computers
 * back. Entry names start with a hash of the account id, which keeps the accounts of one store
 * apart. all() starts from the index of ids, so a record the index does not name is not seen.
 * Reads, writes and removals open the entry first and fail if that does not succeed.
 */
#include "computers/vault.hpp"

#include "account/account.hpp"
#include "blocking.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::computers {
namespace {

namespace json = support::json;
using support::unexpected;

}  // namespace

std::optional<std::string> RecordCodec<std::vector<std::string>>::encode(
    const std::vector<std::string>& ids) {
  std::string out;
  json::TextWriter w(out);
  w.begin_array();
  for (const std::string& id : ids) w.string(id);
  w.end_array();
  if (!w.ok()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> RecordCodec<std::vector<std::string>>::decode(
    std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json::Value& item : *parsed->if_array()) {
    const std::string* id = item.if_string();
    // One item that is not a string rejects the whole list.
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// A plain string is stored as a quoted JSON string, so decode() refuses raw text.
std::optional<std::string> RecordCodec<std::string>::encode(const std::string& text) {
  std::string out;
  if (!json::write_string(text, out)) return std::nullopt;
  return out;
}

std::optional<std::string> RecordCodec<std::string>::decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return *parsed->if_string();
}

support::Result<Vault> Vault::current(account::CredentialStore& store) {
  auto id = account::local_account_id(store);
  if (!id) return unexpected(std::move(id).error());
  return Vault(store, *id);
}

// Keeps a pointer to the store, which must outlive the vault.
Vault::Vault(account::CredentialStore& store, std::string_view account_id)
    : store_(&store), prefix_(support::encoding::sha256_hex(account_id)) {}

// The name is the 64 hex digits of the hash, a colon and the key, so the account id itself does
// not appear in it.
account::EntryName Vault::entry(std::string_view key) const {
  return {std::string(kVaultService), prefix_ + ":" + std::string(key)};
}

// An error means the store could not be used; success with an empty optional means there is no
// such entry.
support::Result<std::optional<std::string>> Vault::read_text(std::string_view key) {
  const account::EntryName name = entry(key);
  if (!store_->open(name)) return fail("computers.vault_unavailable", kVaultUnopenable);
  auto secret = store_->read(name);
  if (!secret) return fail("computers.vault_locked", kVaultLocked);
  return std::move(*secret);
}

support::Result<void> Vault::write_text(std::string_view key, std::string_view text) {
  // Counted in bytes before the store is touched; a text of exactly kMaxRecordBytes passes.
  if (text.size() > kMaxRecordBytes) return fail("computers.too_large", kRecordTooLarge);
  const account::EntryName name = entry(key);
  if (!store_->open(name)) return fail("computers.vault_unavailable", kVaultUnopenable);
  if (!store_->write(name, text)) return fail("computers.save_failed", kRecordNotSaved);
  return {};
}

support::Result<void> Vault::remove(std::string_view key) {
  const account::EntryName name = entry(key);
  if (!store_->open(name)) return fail("computers.vault_unavailable", kVaultUnopenable);
  if (!store_->remove(name)) return fail("computers.forget_failed", kRecordNotRemoved);
  return {};
}

support::Result<std::vector<SavedComputer>> Vault::all() {
  auto index = read<std::vector<std::string>>(kIndexKey);
  if (!index) return unexpected(std::move(index).error());
  std::vector<SavedComputer> computers;
  // No index yet means nothing was saved, which is an empty list and not a failure.
  if (!*index) return computers;
  if ((*index)->size() > kMaxSavedComputers) return fail("computers.unreadable", kIndexInvalid);
  for (const std::string& id : **index) {
    auto text = read_text(id);
    if (!text) return unexpected(std::move(text).error());
    // An id without a record is passed over, but a record that cannot be decoded fails the whole
    // list. The commands rebuild the index from this list, so skipping such a record would drop
    // its id at the next new save.
    if (!*text) continue;
    auto computer = decode_saved(**text);
    if (!computer) return fail("computers.unreadable", kVaultUnreadable);
    computers.push_back(std::move(*computer));
  }
  return computers;
}

}  // namespace orbivel_desktop::computers
