/*
 * Holds credentials in a map in memory and can be told to fail chosen operations. Each method
 * takes the mutex for its own duration, so single calls are atomic but a read followed by a write
 * is not. Faults set through set_faults affect the store operations, while secret and plant reach
 * the entries directly.
 */
#include "account/credential_store.hpp"

namespace orbivel_desktop::account {

support::Expected<void, StoreError> MemoryCredentialStore::open(const EntryName&) {
  support::MutexLock lock(mutex_);
  if (faults_.open) return support::unexpected(StoreError{"store unreachable"});
  return {};
}

support::Expected<std::optional<std::string>, StoreError> MemoryCredentialStore::read(
    const EntryName& name) {
  support::MutexLock lock(mutex_);
  if (faults_.read) return support::unexpected(StoreError{"store locked"});
  auto it = entries_.find(name);
  // An absent entry is a success with an empty optional; only a fault gives an error.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

support::Expected<void, StoreError> MemoryCredentialStore::write(const EntryName& name,
                                                                 std::string_view secret) {
  support::MutexLock lock(mutex_);
  // A refused write returns before the map and the counter change, so writes() counts successful
  // writes only.
  if (faults_.write) return support::unexpected(StoreError{"write refused"});
  entries_[name] = std::string(secret);
  ++writes_;
  return {};
}

support::Expected<void, StoreError> MemoryCredentialStore::remove(const EntryName& name) {
  support::MutexLock lock(mutex_);
  if (faults_.remove) return support::unexpected(StoreError{"remove refused"});
  // Removing an absent entry also succeeds.
  entries_.erase(name);
  return {};
}

// Replaces the whole set, so faults left out of the new value are switched off.
void MemoryCredentialStore::set_faults(Faults faults) {
  support::MutexLock lock(mutex_);
  faults_ = faults;
}

std::optional<std::string> MemoryCredentialStore::secret(const EntryName& name) const {
  support::MutexLock lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Bypasses the write fault and is not counted in writes().
void MemoryCredentialStore::plant(const EntryName& name, std::string secret) {
  support::MutexLock lock(mutex_);
  entries_[name] = std::move(secret);
}

std::size_t MemoryCredentialStore::writes() const {
  support::MutexLock lock(mutex_);
  return writes_;
}

}  // namespace orbivel_desktop::account
