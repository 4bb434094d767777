/*
 * Makes a new directory with a random name under a given parent, and deletes it with all its
 * contents when the owning object is destroyed.
 */
#include "orbivel_adapter_manager/payload/staging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "../archive/fs_util.hpp"
#include "support/crypto/random.hpp"

namespace orbivel_adapter_manager::payload {

Expected<StagingDirectory> StagingDirectory::create(const std::filesystem::path& parent) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto bytes = support::crypto::random_bytes(6);
    if (!bytes) return fail(bytes.error().message);
    std::string name = ".tmp";
    for (std::uint8_t b : *bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
    const std::filesystem::path path = parent / name;
    if (::mkdir(path.c_str(), 0777) == 0) return StagingDirectory(path);
    // Only a name already taken is worth another try. mkdir tests and claims the name in one step,
    // so two processes cannot both get it.
    if (errno != EEXIST) return support::unexpected(fs_util::system_error("create", path, errno));
  }
  return fail("too many temporary directories");
}

StagingDirectory::~StagingDirectory() {
  if (path_.empty()) return;
  // Removal errors are dropped, since a destructor has no way to return them.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace orbivel_adapter_manager::payload
