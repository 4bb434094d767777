/*
 * Checks an unpacked package directory against its description. Each required path must be a
 * regular file whose resolved location lies inside the root; then, except for Windows packages,
 * the programs to be started must carry an execute bit.
 */
#include "orbivel_adapter_manager/archive/validate_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "fs_util.hpp"

namespace orbivel_adapter_manager::archive {

Expected<void> validate_files(const catalog::Package& package, const std::filesystem::path& root) {
  for (std::string_view required : package.required_paths()) {
    const std::filesystem::path path = root / std::string(required);
    // Looks at the path itself, so a symbolic link as the last component fails the regular-file
    // test. Links in parent directories are caught by resolving the path below.
    auto status = fs_util::own_status(path);
    if (!status) return fail("required package file missing", std::move(status).error());
    if (!S_ISREG(status->st_mode)) return fail("required package resource must be a regular file");
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return support::unexpected(fs_util::system_error("resolve", path, ec.value()));
    const auto canonical_root = std::filesystem::canonical(root, ec);
    if (ec) return support::unexpected(fs_util::system_error("resolve", root, ec.value()));
    // Compares whole components, so with root /opt/pkg the path /opt/pkg2/a stops at "pkg2" and is
    // refused, which a plain string prefix test would let through.
    auto [root_end, ignored] = std::mismatch(canonical_root.begin(), canonical_root.end(),
                                             canonical.begin(), canonical.end());
    if (root_end != canonical_root.end()) return fail("package resource escaped installation");
  }
  if (package.platform.starts_with("windows-")) return {};
  std::vector<std::string_view> executables{package.entrypoint.executable};
  // A runtime that still has to be prepared is not in the package yet, so only the entrypoint is
  // checked then. Every path listed here is also in required_paths() and has passed the loop
  // above.
  if (!package.runtime.preparation) executables.push_back(package.runtime.executable);
  for (std::string_view executable : executables) {
    const std::filesystem::path path = root / std::string(executable);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      return support::unexpected(fs_util::system_error("stat", path, errno));
    }
    if ((info.st_mode & 0111) == 0) return fail("package executable is not executable");
  }
  return {};
}

}  // namespace orbivel_adapter_manager::archive
