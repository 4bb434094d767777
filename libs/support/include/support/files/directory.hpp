// Private directories: the directory itself is the owner's alone; its parents keep their modes.
#pragma once

#include <filesystem>

#include "support/expected.hpp"
#include "support/files/error.hpp"

namespace support::files {

// Creates `directory` with every missing parent (mode 0777 as reduced by the umask), then sets
// `directory` itself to 0700, also when it already existed with a looser mode.
Expected<void, Error> create_private_directory(const std::filesystem::path& directory);

// fsync of a directory, so that a rename or a new entry inside it survives a crash.
Expected<void, Error> sync_directory(const std::filesystem::path& directory);

}  // namespace support::files
