/*
 * Keeps each credential in its own file under one directory, which must already exist. Reading,
 * writing and removing derive the same path from the entry's name, and file errors are turned into
 * short StoreError texts.
 */
#include "file_store.hpp"

#include <cerrno>
#include <system_error>

#include "support/encoding/hex.hpp"
#include "support/files/atomic_write.hpp"
#include "support/files/bounded_read.hpp"

namespace orbivel_desktop::account::testing {

namespace files = support::files;

// Hex keeps separators and other special characters out of the file name, and "-" is no hex digit,
// so two names cannot collide: service "a" with user "b" gives "61-62".
std::filesystem::path FileCredentialStore::path_of(const EntryName& name) const {
  return directory_ / (support::encoding::hex_encode(name.service) + "-" +
                       support::encoding::hex_encode(name.user));
}

support::Expected<void, StoreError> FileCredentialStore::open(const EntryName&) {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory_, ec)) {
    return support::unexpected(StoreError{"no store directory"});
  }
  return {};
}

support::Expected<std::optional<std::string>, StoreError> FileCredentialStore::read(
    const EntryName& name) {
  auto text = files::read_bounded(path_of(name), 1 << 20, files::ModeRepair::leave);
  if (text) return std::optional<std::string>(std::move(*text));
  // A missing file is a success with no value; other failures are errors.
  if (text.error().kind == files::Error::Kind::system && text.error().code == ENOENT) {
    return std::optional<std::string>();
  }
  return support::unexpected(StoreError{"unreadable"});
}

support::Expected<void, StoreError> FileCredentialStore::write(const EntryName& name,
                                                               std::string_view secret) {
  auto written =
      files::write_private_file(path_of(name), secret, {files::Replace::existing, 1 << 20});
  if (!written) return support::unexpected(StoreError{"unwritable"});
  return {};
}

support::Expected<void, StoreError> FileCredentialStore::remove(const EntryName& name) {
  std::error_code ec;
  // Removing an absent file sets no error, so repeating a removal succeeds.
  std::filesystem::remove(path_of(name), ec);
  if (ec) return support::unexpected(StoreError{"not removed"});
  return {};
}

}  // namespace orbivel_desktop::account::testing
