// Whether an unpacked package directory holds every file its record requires: regular files,
// inside the directory, with the executables executable.
#pragma once

#include <filesystem>

#include "orbivel_adapter_manager/catalog/package.hpp"
#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::archive {

Expected<void> validate_files(const catalog::Package& package, const std::filesystem::path& root);

}  // namespace orbivel_adapter_manager::archive
