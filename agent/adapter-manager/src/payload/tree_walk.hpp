// The ordered walk over a directory artifact that the digest and the copy share.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::payload {

struct TreeEntry {
  std::filesystem::path path;
  std::string relative;  // from the root, "/" between components
  bool is_directory = false;
  struct stat status;  // lstat, taken during the walk
};

using TreeVisitor = std::function<Expected<void>(const TreeEntry&)>;

// Entries sorted by name in byte order; a directory is walked whole before the next entry.
// Neither the root nor any entry may be a link or a special file.
Expected<void> walk_tree(const std::filesystem::path& root, const std::filesystem::path& directory,
                         const TreeVisitor& visit);

}  // namespace orbivel_adapter_manager::payload
