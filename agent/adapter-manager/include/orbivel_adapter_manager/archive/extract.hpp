// Safe extraction of a package archive (gzip-compressed tar) into an empty directory.
//
// Only relative paths of safe components are written, links, devices, contiguous and sparse
// files and global headers are refused, the receipt names are reserved at the top, paths that
// repeat or differ only in ASCII case are refused, and the declared sizes are bounded before any
// content is written. Files are created as new: 0700 when any execute bit is set, else 0600.
#pragma once

#include <cstdint>
#include <filesystem>

#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::archive {

// The bounds of one extraction. Tests lower the entry count: a hundred thousand directories take
// minutes to create on a busy disk.
struct ExtractLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_expanded_bytes = 4'294'967'296;  // sum of all declared sizes
};

// Reads the archive from the descriptor's current position. Entries before a failing one stay
// written; the caller discards the whole destination.
Expected<void> extract(int archive_fd, const std::filesystem::path& destination,
                       const ExtractLimits& limits = {});

}  // namespace orbivel_adapter_manager::archive
