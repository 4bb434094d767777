// The installed-adapter store: every installed version of every adapter package under one
// directory, which version of each adapter is current, and leases that mark versions in use.
//
// Layout under the root: .lock (held for the life of the store), current.json, packages/<id>/
// <version>/ (the archive's files, .package.json, .runtime.json), runtimes/<key>/, .staging/.
// One process at a time: a second open is refused. Within the process the owner serialises the
// changing operations; leases may be dropped on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/catalog/catalog.hpp"
#include "orbivel_adapter_manager/catalog/host.hpp"
#include "orbivel_adapter_manager/error.hpp"
#include "orbivel_adapter_manager/manager/download.hpp"
#include "support/encoding/sha256.hpp"
#include "support/files/unique_fd.hpp"
#include "support/json/record.hpp"
#include "support/json/value.hpp"
#include "support/mutex.hpp"

namespace orbivel_adapter_manager::manager {

// current.json: {"schema_version":1,"current":{"<id>":"<version>",...}}, keys beyond these two
// refused.
struct State {
  std::uint32_t schema_version = 1;
  std::map<std::string, std::string> current;
};
support::Expected<void, support::json::Error> json_read(const support::json::Value& v, State& out,
                                                        support::json::Reader& r);
support::json::Value json_value(const State& state);
void json_write(const State& state, support::json::TextWriter& w);
inline constexpr std::size_t kMaxStateBytes = 1'048'576;

// The progress of one installation, as the JSON value a device is shown.
struct Progress {
  enum class Phase : std::uint8_t {
    downloading,
    downloading_runtime,
    verifying,
    extracting,
    activating,
    ready
  };
  Phase phase = Phase::verifying;
  std::uint64_t downloaded = 0;  // downloading phases
  std::uint64_t total = 0;
  std::string id;  // ready
  std::string version;

  support::json::Value to_value() const;
};

// How many leases each (id, version) has; a key is present only while its count is at least 1.
class LeaseTable {
 public:
  void acquire(const std::string& id, const std::string& version);
  void release(const std::string& id, const std::string& version);
  bool in_use(const std::string& id, const std::string& version);
  std::vector<std::pair<std::string, std::string>> leased_locked() SUPPORT_REQUIRES(mutex_);

  // Held by a listing for its whole walk, so that no lease comes or goes in the middle.
  support::Mutex& mutex() SUPPORT_RETURN_CAPABILITY(mutex_) { return mutex_; }
  bool in_use_locked(const std::string& id, const std::string& version) SUPPORT_REQUIRES(mutex_);

 private:
  support::Mutex mutex_;  // lock order: a leaf (support/lock_order.hpp)
  std::map<std::pair<std::string, std::string>, std::uint64_t> counts_ SUPPORT_GUARDED_BY(mutex_);
};

// One installed version marked in use, with what a launch of it needs. Released when dropped.
class PackageLease {
 public:
  PackageLease(catalog::Package package, std::filesystem::path executable,
               std::vector<std::string> args, std::map<std::string, std::string> environment,
               std::filesystem::path package_dir, std::filesystem::path runtime_root,
               std::shared_ptr<LeaseTable> leases, std::shared_ptr<support::files::UniqueFd> lock);
  ~PackageLease();
  PackageLease(const PackageLease&) = delete;
  PackageLease& operator=(const PackageLease&) = delete;

  const catalog::Package& package() const { return package_; }
  const std::filesystem::path& executable() const { return executable_; }
  const std::vector<std::string>& args() const { return args_; }
  // Exactly one entry: the runtime's variable, naming the runtime executable's absolute path.
  const std::map<std::string, std::string>& environment() const { return environment_; }
  const std::filesystem::path& package_dir() const { return package_dir_; }
  const std::filesystem::path& runtime_root() const { return runtime_root_; }

 private:
  catalog::Package package_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> environment_;
  std::filesystem::path package_dir_;
  std::filesystem::path runtime_root_;
  std::shared_ptr<LeaseTable> leases_;
  std::shared_ptr<support::files::UniqueFd> lock_;  // keeps the store locked while leased
};

struct InstalledPackage {
  catalog::Package package;
  bool current = false;
  bool in_use = false;
};

struct UnavailablePackage {
  std::string provider;
  std::string version;
};

class Manager {
 public:
  // Validates the catalog, creates the root (made 0700) and its directories, takes the lock,
  // empties .staging and reads current.json.
  static Expected<Manager> open(const std::filesystem::path& root, catalog::Host host,
                                catalog::Catalog catalog);

  const std::filesystem::path& root() const { return root_; }
  const catalog::Host& host() const { return host_; }
  const catalog::Catalog& catalog() const { return catalog_; }
  const std::map<std::string, std::string>& current() const { return state_.current; }
  std::filesystem::path packages_dir() const { return root_ / "packages"; }
  std::filesystem::path runtimes_dir() const { return root_ / "runtimes"; }
  std::filesystem::path staging_dir() const { return root_ / ".staging"; }

  // Inventory.
  Expected<catalog::Package> read_package(const std::string& provider,
                                          const std::string& version) const;
  Expected<std::vector<InstalledPackage>> installed() const;
  std::vector<const catalog::Package*> available() const;
  std::vector<UnavailablePackage> unavailable() const;
  Expected<std::shared_ptr<PackageLease>> resolve(const std::string& provider) const;
  Expected<std::shared_ptr<PackageLease>> resolve_version(const std::string& provider,
                                                          const std::string& version) const;

  // Changes; the caller gives the store to one of these at a time.
  Expected<void> save_current(std::map<std::string, std::string> current);
  Expected<void> remove(const std::string& provider, const std::string& version);
  Expected<std::vector<std::pair<std::string, std::string>>> cleanup();
  Expected<std::set<std::string>> protected_runtime_keys() const;
  Expected<void> replace_catalog(catalog::Catalog catalog);

  // Installation. `install` downloads through `client`; `install_from_readers` takes the
  // package stream and, when the runtime needs a download, an opener that is called only when
  // that body is about to be read, so a slow package transfer cannot leave it idle.
  using ProgressCallback = std::function<void(const Progress&)>;
  using RuntimeOpener = std::function<Expected<std::unique_ptr<archive::ByteSource>>()>;
  Expected<void> install(const std::string& id, DownloadClient& client,
                         const ProgressCallback& progress);
  Expected<void> install_from_readers(const std::string& id, archive::ByteSource& package_stream,
                                      std::optional<RuntimeOpener> runtime_stream,
                                      const ProgressCallback& progress);
  // Makes the version current: "activating", the saved selection, then "ready".
  Expected<void> activate(const catalog::Package& package, const ProgressCallback& progress);

  // The digest of downloaded bytes and, when the record names one, its signature.
  Expected<void> verify_digest(const catalog::Verification& verification,
                               const support::encoding::Sha256Digest& digest) const;

  Manager(Manager&&) = default;
  Manager& operator=(Manager&&) = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

 private:
  Manager() = default;

  catalog::Catalog catalog_;
  std::filesystem::path root_;
  catalog::Host host_;
  std::shared_ptr<support::files::UniqueFd> lock_;
  std::shared_ptr<LeaseTable> leases_;
  State state_;
};

// fsync of a directory, "persist adapter directory" when the flush fails.
Expected<void> sync_directory(const std::filesystem::path& directory);

}  // namespace orbivel_adapter_manager::manager
