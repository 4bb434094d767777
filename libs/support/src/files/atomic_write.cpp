/*
 * Puts new contents in a file so that readers of its name never see them half written. The bytes
 * go to a uniquely named temporary in the target's own directory, are synced, and are then moved
 * onto the target, after which the directory is synced too. If writing or moving fails, the
 * temporary is unlinked and the target keeps what it had.
 */
#include "support/files/atomic_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files/directory.hpp"
#include "support/files/unique_fd.hpp"
#include "support/files/unique_file.hpp"
#include "system_error.hpp"

namespace support::files {
namespace {

Expected<void, Error> write_all(int fd, std::string_view contents,
                                const std::filesystem::path& temporary) {
  // A write may take fewer bytes than asked, so the view drops what was written and the loop goes
  // on with the rest.
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_error(errno, "write", temporary));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the rename, so that after a crash the target's name does not lead to contents
  // that never reached the disk.
  if (::fsync(fd) != 0) return unexpected(system_error(errno, "sync", temporary));
  return {};
}

// Moves `temporary` onto `target` without ever replacing an existing target.
int rename_no_replace(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // Only these two codes lead to the fallback; EEXIST, for one, goes straight back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link fails with EEXIST just the same.
  if (::link(temporary.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

Expected<void, Error> publish(int fd, const std::filesystem::path& temporary,
                              const std::filesystem::path& target, std::string_view contents,
                              Replace replace) {
  if (auto written = write_all(fd, contents, temporary); !written) return written;
  if (replace == Replace::existing) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      return unexpected(system_error(errno, "rename onto", target));
    }
  } else if (int code = rename_no_replace(temporary, target); code != 0) {
    return unexpected(system_error(code, "rename onto", target));
  }
  return {};
}

}  // namespace

Expected<void, Error> write_private_file(const std::filesystem::path& target,
                                         std::string_view contents, const WriteOptions& options) {
  std::filesystem::path directory = target.parent_path();
  // A bare name such as "a.json" has an empty parent path and is refused, while "./a.json" passes.
  if (directory.empty()) {
    return unexpected(Error{Error::Kind::missing_directory, 0, "missing directory"});
  }
  if (contents.size() > options.max_bytes) {
    return unexpected(Error{Error::Kind::too_large, 0, "record is too large"});
  }

  auto created = create_unique_file(directory, UniqueName{.prefix = ".tmp"});
  if (!created) return unexpected(std::move(created).error());
  UniqueFd file = std::move(created->fd);
  const std::filesystem::path temporary = std::move(created->path);
  auto published = publish(file.get(), temporary, target, contents, options.replace);
  if (!published) {
    ::unlink(temporary.c_str());
    return published;
  }
  // The target already has its new contents here, so an error from closing or syncing does not
  // mean the old ones are still in place.
  if (file.close() != 0) return unexpected(system_error(errno, "close", target));
  return sync_directory(directory);
}

}  // namespace support::files
