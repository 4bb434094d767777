// A credential store in a directory, one file per entry, each replaced atomically: what a test
// uses across processes where no Secret Service runs. It keeps the real store's promise that a
// secret is either the old one or the new one, never a mixture.
#pragma once

#include <filesystem>

#include "account/credential_store.hpp"

namespace orbivel_desktop::account::testing {

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path directory)
      : directory_(std::move(directory)) {}
  support::Expected<void, StoreError> open(const EntryName& name) override;
  support::Expected<std::optional<std::string>, StoreError> read(const EntryName& name) override;
  support::Expected<void, StoreError> write(const EntryName& name,
                                            std::string_view secret) override;
  support::Expected<void, StoreError> remove(const EntryName& name) override;

 private:
  std::filesystem::path path_of(const EntryName& name) const;
  std::filesystem::path directory_;
};

}  // namespace orbivel_desktop::account::testing
