// The per-account store of everything the desktop keeps about other computers: one credential
// store entry per record, named by a digest of the signed-in account's id and the record's key.
//
// Blocking, uncached and unlocked: every call speaks to the store, so callers run it on the
// blocking worker pool and serialise read-modify-write sequences themselves (the account lock).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/credential_store.hpp"
#include "computers/saved_computer.hpp"
#include "support/error.hpp"

namespace orbivel_desktop::computers {

inline constexpr std::string_view kVaultService = "orbivel-computers-production";
inline constexpr std::string_view kIndexKey = "index";
inline constexpr std::string_view kRoutesPrefix = "routes:";
// The credential store's practical limit for one secret.
inline constexpr std::size_t kMaxRecordBytes = 2500;
inline constexpr std::size_t kMaxSavedComputers = 24;

inline constexpr std::string_view kVaultUnopenable = "Could not open saved computers.";
inline constexpr std::string_view kVaultLocked =
    "Unlock your system credential store to access saved computers.";
inline constexpr std::string_view kVaultUnreadable = "Saved computer data could not be read.";
inline constexpr std::string_view kIndexInvalid = "Invalid saved computer index.";
inline constexpr std::string_view kRecordUnencodable = "Could not save computer.";
inline constexpr std::string_view kRecordTooLarge =
    "Computer record exceeds the system credential store limit.";
inline constexpr std::string_view kRecordNotSaved =
    "Could not save computer in the system credential store.";
inline constexpr std::string_view kRecordNotRemoved =
    "Could not forget computer in the system credential store.";

// How each record type is written and read back; one specialisation per type the vault stores.
template <typename Record>
struct RecordCodec;

template <>
struct RecordCodec<std::vector<std::string>> {
  static std::optional<std::string> encode(const std::vector<std::string>& ids);
  static std::optional<std::vector<std::string>> decode(std::string_view text);
};

template <>
struct RecordCodec<std::string> {
  static std::optional<std::string> encode(const std::string& text);
  static std::optional<std::string> decode(std::string_view text);
};

template <>
struct RecordCodec<SavedComputer> {
  static std::optional<std::string> encode(const SavedComputer& c) { return encode_saved(c); }
  static std::optional<SavedComputer> decode(std::string_view text) { return decode_saved(text); }
};

class Vault {
 public:
  // The vault of the signed-in account: "Sign in to Orbivel first." when none is saved, other
  // failures of reading the account as they come.
  static support::Result<Vault> current(account::CredentialStore& store);
  // The vault of a known account id, hashed exactly as given.
  Vault(account::CredentialStore& store, std::string_view account_id);

  // 64 lowercase hexadecimal digits: SHA-256 of the account id.
  const std::string& prefix() const { return prefix_; }
  account::EntryName entry(std::string_view key) const;

  // The stored text; nothing when the entry does not exist.
  support::Result<std::optional<std::string>> read_text(std::string_view key);
  // Refuses a text over the size limit before the store is touched.
  support::Result<void> write_text(std::string_view key, std::string_view text);
  // Removing an absent entry succeeds.
  support::Result<void> remove(std::string_view key);

  template <typename Record>
  support::Result<std::optional<Record>> read(std::string_view key) {
    auto text = read_text(key);
    if (!text) return support::unexpected(std::move(text).error());
    if (!*text) return std::optional<Record>();
    auto record = RecordCodec<Record>::decode(**text);
    if (!record) return support::fail("computers.unreadable", std::string(kVaultUnreadable));
    return std::optional<Record>(std::move(*record));
  }

  template <typename Record>
  support::Result<void> write(std::string_view key, const Record& record) {
    auto text = RecordCodec<Record>::encode(record);
    if (!text) return support::fail("computers.save_failed", std::string(kRecordUnencodable));
    return write_text(key, *text);
  }

  // The saved computers in index order, or one failure and no partial list. Ids of the index
  // whose entry is gone are skipped.
  support::Result<std::vector<SavedComputer>> all();

 private:
  account::CredentialStore* store_;
  std::string prefix_;
};

inline std::string routes_key(std::string_view id) {
  return std::string(kRoutesPrefix) + std::string(id);
}

}  // namespace orbivel_desktop::computers
