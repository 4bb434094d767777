/*
 * Swaps a program file for new bytes so that its path names either the old file or the complete
 * new one. replace_executable creates a hidden sibling of the target, write_synced fills it and
 * flushes it to disk, and a rename puts it in place. The data flush has to come before the rename
 * and the directory flush after it. If a step up to the rename fails, the target stays as it was.
 */
#include "updates/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "context/errors.hpp"
#include "support/files/directory.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_desktop::updates {
namespace {

using support::unexpected;

constexpr int kTemporaryAttempts = 64;

support::Error failed(std::string_view step, const std::filesystem::path& path, int code) {
  return context::prefixed(std::string(step) + " " + path.string() + ": ",
                           context::os_error("updates.replace_failed", code));
}

std::filesystem::path temporary_for(const std::filesystem::path& target, std::mt19937_64& random) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive, so the 62 characters need 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = "." + target.filename().string() + ".update-";
  for (int i = 0; i < 8; ++i) name += kAlphabet[pick(random)];
  // A sibling shares the target's directory, which matters because rename fails across
  // filesystems.
  return target.parent_path() / name;
}

support::Result<void> write_synced(int fd, std::span<const std::uint8_t> bytes,
                                   const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(failed("write", path, errno));
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // Unlike the mode given to open, fchmod is not reduced by the umask.
  if (::fchmod(fd, 0755) != 0) return support::fail(failed("chmod", path, errno));
  if (::fsync(fd) != 0) return support::fail(failed("sync", path, errno));
  return {};
}

}  // namespace

support::Result<void> replace_executable(const std::filesystem::path& target,
                                         std::span<const std::uint8_t> bytes) {
  // A path that ends in a slash has no filename and is refused too.
  if (target.empty() || !target.has_filename()) {
    return support::fail("updates.replace_failed", "The program's file is not known.");
  }
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::mt19937_64 random(std::random_device{}());
  std::filesystem::path temporary;
  support::files::UniqueFd file;
  for (int attempt = 0; attempt < kTemporaryAttempts && file.get() < 0; ++attempt) {
    temporary = temporary_for(directory / target.filename(), random);
    // O_EXCL fails with EEXIST when the name is taken, even by a symlink, so no existing file is
    // overwritten. That error alone earns another random name.
    file = support::files::UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (file.get() < 0 && errno != EEXIST) return support::fail(failed("create", temporary, errno));
  }
  if (file.get() < 0)
    return support::fail("updates.replace_failed", "Too many temporary files exist.");

  auto written = write_synced(file.get(), bytes, temporary);
  // Closing can report a late write error, so it must succeed before the rename.
  if (written && file.close() != 0) written = support::fail(failed("close", temporary, errno));
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
    written = support::fail(failed("rename onto", target, errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The new name is an entry in the directory, which needs its own flush to survive a power loss.
  // The target already has the new bytes here, so there is no temporary file to remove.
  if (auto synced = support::files::sync_directory(directory); !synced) {
    return support::fail("updates.replace_failed", synced.error().message);
  }
  return {};
}

}  // namespace orbivel_desktop::updates
