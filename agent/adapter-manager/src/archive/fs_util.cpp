/*
 * Wraps the POSIX and std::filesystem calls that the archive code needs so that failures come back
 * as Expected errors naming the operation, the path and the system's reason. Functions that open
 * files hand back a UniqueFd, which the caller then passes by raw number to write_all and
 * sync_and_chmod. The path given to those two serves only for the error text.
 */
#include "fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/crypto/random.hpp"

namespace orbivel_adapter_manager::fs_util {

Error system_error(std::string_view what, const std::filesystem::path& path, int code) {
  return Error(std::string(what) + " " + path.string() + ": " + std::strerror(code));
}

Expected<support::files::UniqueFd> create_new_file(const std::filesystem::path& path) {
  // O_EXCL turns an existing name, a symbolic link included, into an error instead of something to
  // write through. The process umask narrows the 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return support::unexpected(system_error("create", path, errno));
  return support::files::UniqueFd(fd);
}

Expected<support::files::UniqueFd> open_regular(const std::filesystem::path& path,
                                                struct stat& info) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return support::unexpected(system_error("open", path, errno));
  // Owned from here on, so the error returns below also close the descriptor.
  support::files::UniqueFd owned(fd);
  if (::fstat(fd, &info) != 0) return support::unexpected(system_error("stat", path, errno));
  // The type is taken from the open descriptor, so renaming or replacing the path after the open
  // cannot change the answer.
  if (!S_ISREG(info.st_mode)) return support::unexpected(Error("not a regular file"));
  return owned;
}

Expected<void> write_all(int fd, const std::uint8_t* data, std::size_t size,
                         const std::filesystem::path& path) {
  // A write may accept only part of the data: if 4 of 10 bytes are taken, the next round starts 4
  // bytes further on with 6 left. A signal that interrupts the call before it writes just repeats
  // it.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::unexpected(system_error("write", path, errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void> sync_and_chmod(int fd, mode_t mode, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return support::unexpected(system_error("sync", path, errno));
  if (::fchmod(fd, mode) != 0) return support::unexpected(system_error("chmod", path, errno));
  return {};
}

Expected<struct stat> own_status(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    return support::unexpected(system_error("stat", path, errno));
  }
  return info;
}

Expected<void> create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  // A directory that already exists is not an error. The error_code overload keeps ordinary
  // file-system failures from being thrown.
  std::filesystem::create_directories(path, ec);
  if (ec) return support::unexpected(system_error("create directory", path, ec.value()));
  return {};
}

Expected<void> remove_all(const std::filesystem::path& path) {
  std::error_code ec;
  // A path that does not exist counts as success, and a symbolic link is removed itself rather
  // than followed.
  std::filesystem::remove_all(path, ec);
  if (ec) return support::unexpected(system_error("remove", path, ec.value()));
  return {};
}

Expected<std::vector<std::string>> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Both the constructor and increment report through ec, so the loop tests it each round and the
  // check after the loop discards a partial list.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return support::unexpected(system_error("list", dir, ec.value()));
  return names;
}

Expected<void> write_new_file(const std::filesystem::path& path, std::string_view contents,
                              bool replace) {
  // With replace set, a missing old file is fine. The old contents are gone from here on, even if
  // a later step fails.
  if (replace && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return support::unexpected(system_error("remove", path, errno));
  }
  auto fd = create_new_file(path);
  SUPPORT_RETURN_IF_ERROR(fd);
  auto written = write_all(fd->get(), reinterpret_cast<const std::uint8_t*>(contents.data()),
                           contents.size(), path);
  SUPPORT_RETURN_IF_ERROR(written);
  if (::fsync(fd->get()) != 0) return support::unexpected(system_error("sync", path, errno));
  return {};
}

Expected<std::pair<support::files::UniqueFd, std::filesystem::path>> temporary_file(
    const std::filesystem::path& dir) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto bytes = support::crypto::random_bytes(6);
    if (!bytes) return fail(bytes.error().message);
    std::string name = ".tmp";
    // The terminating NUL is left out of the modulus, which makes it 62: byte 0 gives 'A', byte 61
    // gives '9' and byte 62 gives 'A' again.
    for (std::uint8_t b : *bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
    const std::filesystem::path path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{support::files::UniqueFd(fd), path};
    // Only a name that is already taken is worth another try with fresh random bytes; other errors
    // end the search at once.
    if (errno != EEXIST) return support::unexpected(system_error("create", path, errno));
  }
  return fail("too many temporary files");
}

}  // namespace orbivel_adapter_manager::fs_util
