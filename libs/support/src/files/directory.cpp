/*
 * Creates directories private to their owner and flushes directory entries to disk, which a rename
 * needs to survive a crash.
 */
#include "support/files/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "support/files/unique_fd.hpp"
#include "system_error.hpp"

namespace support::files {

Expected<void, Error> create_private_directory(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return unexpected(system_error(ec.value(), "create directory", directory));
  // Runs even when the directory already existed, since create_directories reports no error then;
  // parents created on the way keep their default mode.
  if (::chmod(directory.c_str(), 0700) != 0) {
    return unexpected(system_error(errno, "set mode of", directory));
  }
  return {};
}

Expected<void, Error> sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(system_error(errno, "open directory", directory));
  if (::fsync(fd.get()) != 0) return unexpected(system_error(errno, "sync directory", directory));
  return {};
}

}  // namespace support::files
