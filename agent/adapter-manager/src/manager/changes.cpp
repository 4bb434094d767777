// The writing side: current selections, removal, clean-up and catalog replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "orbivel_adapter_manager/manager/manager.hpp"
#include "orbivel_adapter_manager/payload/cache.hpp"
#include "orbivel_adapter_manager/payload/staging.hpp"
#include "support/crypto/random.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_adapter_manager::manager {

// Replaces current.json as a whole: the new state is written to a temporary file, synced and
// renamed over the old one. Until the rename succeeds, both the old file and state_ stay as they
// were, and a failure removes the temporary file.
Expected<void> Manager::save_current(std::map<std::string, std::string> current) {
  State next{1, std::move(current)};
  auto temporary = fs_util::temporary_file(root_);
  SUPPORT_RETURN_IF_ERROR(temporary);
  support::files::UniqueFd& fd = temporary->first;
  const std::filesystem::path& path = temporary->second;
  const std::string text = support::json::write_text(next);
  auto result = [&]() -> Expected<void> {
    auto written = fs_util::write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size(), path);
    SUPPORT_RETURN_IF_ERROR(written);
    // Syncing before the rename keeps a crash from leaving the new name on a file whose contents
    // never reached the disk.
    if (::fsync(fd.get()) != 0)
      return support::unexpected(fs_util::system_error("sync", path, errno));
    const std::filesystem::path target = root_ / "current.json";
    if (::rename(path.c_str(), target.c_str()) != 0) {
      return fail("save current adapter versions", fs_util::system_error("rename", path, errno));
    }
    return {};
  }();
  if (!result) {
    ::unlink(path.c_str());
    return result;
  }
  // Memory follows the disk only after the rename, so state_ never holds a selection that failed
  // to save.
  state_ = std::move(next);
  (void)sync_directory(root_);  // best effort: the rename itself has happened
  return {};
}

// Both names become path components, so they are checked before any path is built; a name such as
// ".." or one with a slash stops here. A version in use is refused before anything is changed.
Expected<void> Manager::remove(const std::string& provider, const std::string& version) {
  auto safe = catalog::safe_component(provider);
  SUPPORT_RETURN_IF_ERROR(safe);
  safe = catalog::safe_component(version);
  SUPPORT_RETURN_IF_ERROR(safe);
  const std::filesystem::path provider_dir = packages_dir() / provider;
  auto status = fs_util::own_status(provider_dir);
  SUPPORT_RETURN_IF_ERROR(status);
  if (!S_ISDIR(status->st_mode)) return fail("provider store must be a directory");
  const std::filesystem::path dir = provider_dir / version;
  status = fs_util::own_status(dir);
  SUPPORT_RETURN_IF_ERROR(status);
  if (!S_ISDIR(status->st_mode)) return fail("installed package must be a directory");
  if (leases_->in_use(provider, version)) return fail("adapter version is in use");

  auto selected = state_.current.find(provider);
  if (selected != state_.current.end() && selected->second == version) {
    auto next = state_.current;
    next.erase(provider);
    // The selection is dropped before the files. If the deletion then fails, the version is merely
    // unselected, whereas the other order could leave current.json naming a deleted package.
    auto saved = save_current(std::move(next));
    SUPPORT_RETURN_IF_ERROR(saved);
  }
  auto removed = fs_util::remove_all(dir);
  if (!removed) return fail("remove adapter version", std::move(removed).error());
  return {};
}

// Works in two passes: it removes versions that are neither current nor in use, then deletes
// cached runtimes that no remaining version refers to. The result lists the removed packages only,
// not the runtimes.
Expected<std::vector<std::pair<std::string, std::string>>> Manager::cleanup() {
  auto listing = installed();
  SUPPORT_RETURN_IF_ERROR(listing);
  std::vector<std::pair<std::string, std::string>> removed;
  for (const InstalledPackage& entry : *listing) {
    if (entry.current || entry.in_use) continue;
    // remove checks for use again, so a version leased since the listing was made ends the
    // clean-up with an error. Versions deleted before that stay deleted.
    auto ok = remove(entry.package.id, entry.package.version);
    SUPPORT_RETURN_IF_ERROR(ok);
    removed.emplace_back(entry.package.id, entry.package.version);
  }

  // Runtimes are dropped only when every remaining version could be read: a version that
  // cannot may still need its runtime.
  std::set<std::string> referred;
  auto providers = fs_util::entry_names(packages_dir());
  SUPPORT_RETURN_IF_ERROR(providers);
  for (const std::string& provider : *providers) {
    const std::filesystem::path provider_dir = packages_dir() / provider;
    auto status = fs_util::own_status(provider_dir);
    SUPPORT_RETURN_IF_ERROR(status);
    if (!S_ISDIR(status->st_mode)) return fail("invalid provider store entry");
    auto versions = fs_util::entry_names(provider_dir);
    SUPPORT_RETURN_IF_ERROR(versions);
    for (const std::string& version : *versions) {
      status = fs_util::own_status(provider_dir / version);
      SUPPORT_RETURN_IF_ERROR(status);
      if (!S_ISDIR(status->st_mode)) return fail("invalid package store entry");
      if (!support::encoding::is_valid_utf8(provider)) return fail("invalid provider directory");
      if (!support::encoding::is_valid_utf8(version)) return fail("invalid version directory");
      // An unreadable package ends the clean-up as a success with every runtime kept, since its
      // runtime key cannot be trusted to be known.
      if (!read_package(provider, version)) return removed;
      auto key = payload::referenced_key(provider_dir / version);
      if (!key) return removed;
      // The outer result tells whether the reference could be read, the inner one whether the
      // package refers to a runtime at all.
      if (*key) referred.insert(**key);
    }
  }
  auto runtimes = fs_util::entry_names(runtimes_dir());
  SUPPORT_RETURN_IF_ERROR(runtimes);
  for (const std::string& key : *runtimes) {
    auto status = fs_util::own_status(runtimes_dir() / key);
    SUPPORT_RETURN_IF_ERROR(status);
    if (!S_ISDIR(status->st_mode)) return fail("invalid runtime cache entry");
    // Cache entries are named by 64 hex digits. Anything else stops the pass with an error instead
    // of being deleted as unreferenced.
    if (!support::encoding::is_valid_utf8(key) || !catalog::is_hex_of_length(key, 64)) {
      return fail("invalid runtime cache key");
    }
    if (!referred.contains(key)) {
      auto gone = fs_util::remove_all(runtimes_dir() / key);
      SUPPORT_RETURN_IF_ERROR(gone);
    }
  }
  return removed;
}

// Collects the runtime keys that leased versions refer to. One unreadable reference fails the
// whole call, so a caller never gets a set that is silently short of a key.
Expected<std::set<std::string>> Manager::protected_runtime_keys() const {
  // Held until return, so the leases cannot change while their references are being read.
  support::MutexLock lock(leases_->mutex());
  std::set<std::string> keys;
  for (const auto& [provider, version] : leases_->leased_locked()) {
    auto key = payload::referenced_key(packages_dir() / provider / version);
    SUPPORT_RETURN_IF_ERROR(key);
    if (*key) keys.insert(**key);
  }
  return keys;
}

// The new catalog is validated before the assignment, so an invalid one leaves the present catalog
// in place.
Expected<void> Manager::replace_catalog(catalog::Catalog catalog) {
  auto valid = catalog.validate();
  SUPPORT_RETURN_IF_ERROR(valid);
  catalog_ = std::move(catalog);
  return {};
}

}  // namespace orbivel_adapter_manager::manager
