// What counts as installed, the listings, and resolving a provider to a leased version.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/archive/validate_files.hpp"
#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "orbivel_adapter_manager/manager/manager.hpp"
#include "orbivel_adapter_manager/payload/cache.hpp"
#include "support/encoding/utf8.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_adapter_manager::manager {
namespace {

Expected<void> must_be_directory(const std::filesystem::path& path, const char* message) {
  auto status = fs_util::own_status(path);
  SUPPORT_RETURN_IF_ERROR(status);
  if (!S_ISDIR(status->st_mode)) return fail(message);
  return {};
}


}  // namespace

// Decides whether a version counts as installed by checking the whole of it: names, directories,
// receipt, host, identity, files and runtime. install, installed, unavailable and resolve_version
// all rely on the answer, so a check added here affects each of them.
Expected<catalog::Package> Manager::read_package(const std::string& provider,
                                                 const std::string& version) const {
  // Both names become path components below, so they are checked before any path is built from
  // them.
  auto safe = catalog::safe_component(provider);
  SUPPORT_RETURN_IF_ERROR(safe);
  safe = catalog::safe_component(version);
  SUPPORT_RETURN_IF_ERROR(safe);
  const std::filesystem::path provider_dir = packages_dir() / provider;
  auto ok = must_be_directory(provider_dir, "provider store must be a directory");
  SUPPORT_RETURN_IF_ERROR(ok);
  const std::filesystem::path dir = provider_dir / version;
  ok = must_be_directory(dir, "installed package must be a directory");
  SUPPORT_RETURN_IF_ERROR(ok);

  const std::filesystem::path receipt = dir / ".package.json";
  // O_NOFOLLOW makes the open fail when the receipt itself is a symbolic link.
  int fd = ::open(receipt.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return support::unexpected(fs_util::system_error("open", receipt, errno));
  support::files::UniqueFd owned(fd);
  auto package = catalog::read_package_file(fd, catalog::kMaxReceiptBytes);
  if (!package) return fail("invalid package receipt", std::move(package).error());
  auto compatible = package->compatible(host_);
  SUPPORT_RETURN_IF_ERROR(compatible);
  // Ties the receipt to its location: a receipt for version 1.0 found in a directory named 2.0 is
  // refused.
  if (package->id != provider || package->version != version) {
    return fail("package receipt identity mismatch");
  }
  auto files = archive::validate_files(*package, dir);
  SUPPORT_RETURN_IF_ERROR(files);
  // The resulting path is not used here; the call is made because it fails when the prepared
  // runtime is missing or damaged.
  auto runtime_root = payload::root(*package, dir, runtimes_dir());
  SUPPORT_RETURN_IF_ERROR(runtime_root);
  return package;
}

Expected<std::vector<InstalledPackage>> Manager::installed() const {
  // Held for the whole listing, so the lease flags of all entries belong to one moment. It is also
  // why in_use_locked is called below: in_use would try to lock the same mutex again.
  support::MutexLock lock(leases_->mutex());
  std::vector<InstalledPackage> out;
  auto providers = fs_util::entry_names(packages_dir());
  SUPPORT_RETURN_IF_ERROR(providers);
  for (const std::string& provider : *providers) {
    const std::filesystem::path provider_dir = packages_dir() / provider;
    auto status = fs_util::own_status(provider_dir);
    SUPPORT_RETURN_IF_ERROR(status);
    // A stray entry at the provider level fails the whole listing, whereas one at the version
    // level is skipped.
    if (!S_ISDIR(status->st_mode)) return fail("invalid provider store entry");
    if (!support::encoding::is_valid_utf8(provider)) return fail("invalid provider directory");
    auto versions = fs_util::entry_names(provider_dir);
    SUPPORT_RETURN_IF_ERROR(versions);
    for (const std::string& version : *versions) {
      if (!support::encoding::is_valid_utf8(version)) return fail("invalid version directory");
      auto package = read_package(provider, version);
      if (!package) continue;  // not installed: a stray file, a half-written or damaged version
      auto selected = state_.current.find(provider);
      const bool current = selected != state_.current.end() && selected->second == version;
      out.push_back(InstalledPackage{std::move(*package), current,
                                     leases_->in_use_locked(provider, version)});
    }
  }
  // Raw byte order of id, then version: not semantic-version order.
  std::stable_sort(out.begin(), out.end(),
                   [](const InstalledPackage& a, const InstalledPackage& b) {
                     // For one id, 1.10.0 sorts before 1.9.0, since the first differing bytes are
                     // 1 and 9.
                     if (a.package.id != b.package.id) return a.package.id < b.package.id;
                     return a.package.version < b.package.version;
                   });
  return out;
}

std::vector<const catalog::Package*> Manager::available() const {
  return catalog_.available(host_);
}

// Reports selections that state_ still names but read_package rejects for whatever reason, be it a
// removed directory or a damaged runtime.
std::vector<UnavailablePackage> Manager::unavailable() const {
  std::vector<UnavailablePackage> out;
  for (const auto& [provider, version] : state_.current) {
    if (!read_package(provider, version)) out.push_back(UnavailablePackage{provider, version});
  }
  return out;
}

Expected<std::shared_ptr<PackageLease>> Manager::resolve(const std::string& provider) const {
  auto selected = state_.current.find(provider);
  if (selected == state_.current.end()) return fail("provider not installed");
  return resolve_version(provider, selected->second);
}

// Turns an installed version into a lease holding what is needed to start the adapter. The
// environment passes the runtime path under the variable the package names.
Expected<std::shared_ptr<PackageLease>> Manager::resolve_version(const std::string& provider,
                                                                 const std::string& version) const {
  auto package = read_package(provider, version);
  SUPPORT_RETURN_IF_ERROR(package);
  const std::filesystem::path dir = packages_dir() / provider / version;
  auto runtime_root = payload::root(*package, dir, runtimes_dir());
  SUPPORT_RETURN_IF_ERROR(runtime_root);
  const std::string runtime_executable = (*runtime_root / package->runtime.executable).string();
  // Handed to the adapter as is: a path that is not UTF-8 is refused, never made lossy.
  if (!support::encoding::is_valid_utf8(runtime_executable)) {
    return fail("runtime path must be UTF-8");
  }
  // The executable path, arguments and environment are taken from the package before it is moved
  // into the lease.
  std::filesystem::path executable = dir / package->entrypoint.executable;
  std::vector<std::string> args = package->entrypoint.args;
  std::map<std::string, std::string> environment{
      {package->runtime.environment_variable, runtime_executable}};
  // Counts the lease before the object exists; its destructor gives the count back. leases_ and
  // lock_ are shared with it, so the table and the store lock last as long as the lease, even past
  // the Manager.
  leases_->acquire(provider, version);
  return std::make_shared<PackageLease>(std::move(*package), std::move(executable), std::move(args),
                                        std::move(environment), dir, std::move(*runtime_root),
                                        leases_, lock_);
}

}  // namespace orbivel_adapter_manager::manager
