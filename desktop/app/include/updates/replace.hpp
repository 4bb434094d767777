// Replacing the installed program file with a new one, so that at every moment - a crash or a
// kill included - the file of that name is either the old one or the new one, complete.
//
// The bytes go to a new file in the target's directory (a hidden name drawn at random, created
// exclusively), are synced to storage and made executable (0755) before the new file is renamed
// onto the target; the directory is synced last. A failure removes the new file and leaves the
// target as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "support/error.hpp"

namespace orbivel_desktop::updates {

support::Result<void> replace_executable(const std::filesystem::path& target,
                                         std::span<const std::uint8_t> bytes);

}  // namespace orbivel_desktop::updates
