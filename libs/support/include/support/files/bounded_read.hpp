// Reading a small private file that someone else may have tampered with.
//
// The file is opened without following a symbolic link and every check is made on the open
// descriptor, so a link or another file swapped in after a check cannot be read or have its
// mode changed. At most bound + 1 bytes are ever read, whatever the file's size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/expected.hpp"
#include "support/files/error.hpp"

namespace support::files {

enum class ModeRepair {
  make_private,  // set the file to 0600 before reading it, even if the read then fails
  leave,         // read only; the mode stays as it is
};

// A missing file is a `system` error with code ENOENT. Anything but a regular file (a symbolic
// link included) is `not_regular_file`; more than `bound` bytes is `too_large`.
Expected<std::string, Error> read_bounded(const std::filesystem::path& path, std::size_t bound,
                                          ModeRepair repair);

}  // namespace support::files
