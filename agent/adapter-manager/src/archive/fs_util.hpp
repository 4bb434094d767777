// File-system steps shared by the archive and runtime modules: files are created exclusively
// and opened without following links, and every check is made on the open descriptor.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbivel_adapter_manager/error.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_adapter_manager::fs_util {

// "<what> <path>: <strerror>" for the errno of the failed call.
Error system_error(std::string_view what, const std::filesystem::path& path, int code);

Expected<support::files::UniqueFd> create_new_file(const std::filesystem::path& path);
// Opens a regular file for reading without following a final link; `info` gets its fstat.
Expected<support::files::UniqueFd> open_regular(const std::filesystem::path& path,
                                                struct stat& info);

Expected<void> write_all(int fd, const std::uint8_t* data, std::size_t size,
                         const std::filesystem::path& path);
Expected<void> sync_and_chmod(int fd, mode_t mode, const std::filesystem::path& path);

// lstat; the error is the system error.
Expected<struct stat> own_status(const std::filesystem::path& path);

Expected<void> create_directories(const std::filesystem::path& path);
Expected<void> remove_all(const std::filesystem::path& path);
// Directory entries by name, in the order the system lists them.
Expected<std::vector<std::string>> entry_names(const std::filesystem::path& dir);

// Writes a whole small file as new (O_EXCL), flushed; `replace` removes an old one first.
Expected<void> write_new_file(const std::filesystem::path& path, std::string_view contents,
                              bool replace);

// A new private (0600) file ".tmp" + six random letters or digits in `dir`, created exclusively.
Expected<std::pair<support::files::UniqueFd, std::filesystem::path>> temporary_file(
    const std::filesystem::path& dir);

}  // namespace orbivel_adapter_manager::fs_util
