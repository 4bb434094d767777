// A private scratch directory for the archive fuzz targets, on tmpfs where there is one (each
// run writes and syncs files), with a check that a run wrote nothing outside its target.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scratch_dir.hpp"

namespace orbivel_fuzz {

inline const std::filesystem::path& scratch_root() {
  static const ScratchDir root(
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path(),
      "orbivel-fuzz");
  return root.path();
}

// Empties the scratch root and makes <root>/target/payload.
inline std::filesystem::path fresh_target() {
  const auto& root = scratch_root();
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    std::filesystem::remove_all(entry.path());
  }
  std::filesystem::create_directories(root / "target/payload");
  return root / "target/payload";
}

// The root holds `artifact` (when given) and target/, and target/ holds only payload/.
inline void expect_contained(const std::string& artifact) {
  const auto& root = scratch_root();
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "target" && name != artifact) std::abort();
  }
  for (const auto& entry : std::filesystem::directory_iterator(root / "target")) {
    if (entry.path().filename() != "payload") std::abort();
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "target/payload")) {
    if (entry.is_symlink() || !(entry.is_regular_file() || entry.is_directory())) std::abort();
  }
}

}  // namespace orbivel_fuzz
