// The system credential store as the desktop uses it: entries named by a service and a user
// name, each holding one secret text.
//
// Reading and removing tell "no such entry" apart from every other failure, because callers
// treat a missing entry as a normal state (nobody signed in) and any other failure as a store
// the user has to unlock. The production backend speaks to the Secret Service; the in-memory one
// stands in for it in tests, including the states a real keyring cannot be put in safely
// (locked, unreachable).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"
#include "support/mutex.hpp"
#include "support/thread_annotations.hpp"

namespace orbivel_desktop::account {

struct EntryName {
  std::string service;
  std::string user;
  friend auto operator<=>(const EntryName&, const EntryName&) = default;
};

// Why a store operation failed. The text is for developers only: callers show their own sentence.
struct StoreError {
  std::string detail;
};

// Blocking: call it from the blocking worker pool only.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Makes sure the store can be reached under this name.
  virtual support::Expected<void, StoreError> open(const EntryName& name) = 0;
  // The secret's bytes; nothing when there is no such entry.
  virtual support::Expected<std::optional<std::string>, StoreError> read(const EntryName& name) = 0;
  // Creates the entry or replaces its secret.
  virtual support::Expected<void, StoreError> write(const EntryName& name,
                                                    std::string_view secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual support::Expected<void, StoreError> remove(const EntryName& name) = 0;
};

// The desktop user's Secret Service (libsecret), items found again by their service and user
// attributes.
std::shared_ptr<CredentialStore> make_secret_service_store();

// An in-memory store whose operations can be made to fail.
class MemoryCredentialStore final : public CredentialStore {
 public:
  struct Faults {
    bool open = false;    // the store cannot be reached at all
    bool read = false;    // locked: reading fails other than by a missing entry
    bool write = false;   // setting a secret is refused
    bool remove = false;  // deleting is refused
  };

  support::Expected<void, StoreError> open(const EntryName& name) override;
  support::Expected<std::optional<std::string>, StoreError> read(const EntryName& name) override;
  support::Expected<void, StoreError> write(const EntryName& name,
                                            std::string_view secret) override;
  support::Expected<void, StoreError> remove(const EntryName& name) override;

  void set_faults(Faults faults);
  // Direct access, bypassing faults: what a test plants or inspects.
  std::optional<std::string> secret(const EntryName& name) const;
  void plant(const EntryName& name, std::string secret);
  // Successful writes so far, for tests that prove nothing more was stored.
  std::size_t writes() const;

 private:
  mutable support::Mutex mutex_;
  std::map<EntryName, std::string> entries_ SUPPORT_GUARDED_BY(mutex_);
  Faults faults_ SUPPORT_GUARDED_BY(mutex_);
  std::size_t writes_ SUPPORT_GUARDED_BY(mutex_) = 0;
};

}  // namespace orbivel_desktop::account
