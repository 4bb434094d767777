/*
 * Reads a whole regular file into memory, refusing one larger than the caller's bound. The type
 * check and the mode repair act on the open descriptor rather than the path, so they concern the
 * same file that is then read.
 */
#include "support/files/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files/unique_fd.hpp"
#include "system_error.hpp"

namespace support::files {

Expected<std::string, Error> read_bounded(const std::filesystem::path& path, std::size_t bound,
                                          ModeRepair repair) {
  // O_NOFOLLOW refuses a final symbolic link; O_NONBLOCK keeps a FIFO from blocking the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    int code = errno;
    if (code == ELOOP) {
      return unexpected(Error{Error::Kind::not_regular_file, code, "not a regular file"});
    }
    return unexpected(system_error(code, "open", path));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(system_error(errno, "inspect", path));
  if (!S_ISREG(info.st_mode)) {
    return unexpected(Error{Error::Kind::not_regular_file, 0, "not a regular file"});
  }
  // The mask drops the file type bits: 0100644 becomes 0644, which differs from 0600 and is
  // repaired.
  if (repair == ModeRepair::make_private && (info.st_mode & 07777) != 0600 &&
      ::fchmod(fd.get(), 0600) != 0) {
    return unexpected(system_error(errno, "set mode of", path));
  }

  std::string contents;
  // The extra byte tells a full file from an oversized one: with a bound of 10, a 10-byte file
  // fills 10 and passes, while a longer one fills 11 and is refused.
  contents.resize(bound + 1);
  std::size_t filled = 0;
  while (filled < contents.size()) {
    ssize_t n = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_error(errno, "read", path));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > bound) return unexpected(Error{Error::Kind::too_large, 0, "file is too large"});
  contents.resize(filled);
  return contents;
}

}  // namespace support::files
