/*
 * Opens an adapter store on disk and returns a Manager that holds it. Manager::open works in a
 * fixed order: catalog check, canonical root, exclusive lock, subdirectories, staging cleanup,
 * saved state. The lock has to come before the cleanup, since emptying the staging directory would
 * destroy work in progress in another process that holds the store. The Manager is assembled after
 * the last step that can return an error. The directory sync at the end serves installation, which
 * needs its renames to be durable.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "orbivel_adapter_manager/catalog/verification_check.hpp"
#include "orbivel_adapter_manager/manager/manager.hpp"
#include "support/files/bounded_read.hpp"
#include "support/files/directory.hpp"

namespace orbivel_adapter_manager::manager {
namespace {

// The lock belongs to the open file, not to the existence of .lock, so a file left by an earlier
// run does not block a new one. LOCK_NB returns at once when another holder exists, and O_CLOEXEC
// keeps an executed program from inheriting the lock.
Expected<support::files::UniqueFd> take_lock(const std::filesystem::path& root) {
  const std::filesystem::path path = root / ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail("adapter store is already in use", fs_util::system_error("open", path, errno));
  }
  support::files::UniqueFd lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail("adapter store is already in use", fs_util::system_error("lock", path, errno));
  }
  return lock;
}

// lstat does not follow links, so a symbolic link to a directory is refused.
Expected<void> ensure_directory(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (::mkdir(path.c_str(), 0777) != 0) {
      return support::unexpected(fs_util::system_error("create", path, errno));
    }
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return fail("store directory is not a directory");
  return {};
}

Expected<void> empty_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto removed = fs_util::remove_all(it->path());
    SUPPORT_RETURN_IF_ERROR(removed);
  }
  // The loop also ends on an iteration error, so ec tells that apart from reaching the end.
  if (ec) return support::unexpected(fs_util::system_error("list", dir, ec.value()));
  return {};
}

Expected<State> read_state(const std::filesystem::path& root) {
  const std::filesystem::path path = root / "current.json";
  struct stat info;
  // A new store has no state file yet and begins with a default State.
  if (::lstat(path.c_str(), &info) != 0) return State{};
  auto text = support::files::read_bounded(path, kMaxStateBytes, support::files::ModeRepair::leave);
  if (!text && text.error().kind == support::files::Error::Kind::system) {
    return fail(text.error().message);
  }
  if (!text) return fail("invalid installed adapter state", Error(text.error().message));
  auto state = support::json::read_text<State>(*text);
  if (!state) return fail("invalid installed adapter state", Error(state.error().message()));
  if (state->schema_version != 1) return fail("unsupported installed state schema");
  // Ids and versions from this file are later joined into paths, so each must first pass as a path
  // component.
  for (const auto& [id, version] : state->current) {
    auto ok = catalog::safe_component(id);
    SUPPORT_RETURN_IF_ERROR(ok);
    ok = catalog::safe_component(version);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  return std::move(state).value();
}

}  // namespace

Expected<Manager> Manager::open(const std::filesystem::path& root, catalog::Host host,
                                catalog::Catalog catalog) {
  auto valid = catalog.validate();
  SUPPORT_RETURN_IF_ERROR(valid);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("create adapter store", fs_util::system_error("create", root, ec.value()));
  // An absolute path with links resolved keeps later operations independent of the working
  // directory.
  const std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) return support::unexpected(fs_util::system_error("resolve", root, ec.value()));
  // Set explicitly because a root that already existed may carry wider permissions.
  if (::chmod(canonical.c_str(), 0700) != 0) {
    return support::unexpected(fs_util::system_error("chmod", canonical, errno));
  }
  auto lock = take_lock(canonical);
  SUPPORT_RETURN_IF_ERROR(lock);
  for (const char* name : {"packages", ".staging", "runtimes"}) {
    auto ok = ensure_directory(canonical / name);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  auto emptied = empty_directory(canonical / ".staging");
  SUPPORT_RETURN_IF_ERROR(emptied);
  auto state = read_state(canonical);
  SUPPORT_RETURN_IF_ERROR(state);

  Manager m;
  m.catalog_ = std::move(catalog);
  m.root_ = canonical;
  m.host_ = std::move(host);
  // Shared with each lease, so the store stays locked until the Manager and its last lease are
  // gone.
  m.lock_ = std::make_shared<support::files::UniqueFd>(std::move(*lock));
  m.leases_ = std::make_shared<LeaseTable>();
  m.state_ = std::move(*state);
  return m;
}

Expected<void> Manager::verify_digest(const catalog::Verification& verification,
                                      const support::encoding::Sha256Digest& digest) const {
  return catalog::verify_digest(verification, digest, host_);
}

// fsync on a directory makes changes to its entries durable, such as a rename, which syncing the
// files inside does not cover.
Expected<void> sync_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return support::unexpected(fs_util::system_error("open", directory, errno));
  support::files::UniqueFd owned(fd);
  if (::fsync(fd) != 0) {
    return fail("persist adapter directory", fs_util::system_error("sync", directory, errno));
  }
  return {};
}

}  // namespace orbivel_adapter_manager::manager
