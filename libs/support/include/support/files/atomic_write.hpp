// Writing a small private file as a whole.
//
// The bytes go to a fresh temporary file in the target's directory (".tmp" and six random
// letters or digits, created exclusively with mode 0600), are synced to storage, and the
// temporary file is renamed onto the target; the directory is synced last, so that a crash
// after success cannot bring back the old file or no file at all. Readers therefore see the old
// content or the new, never a mixture. A failure removes the temporary file and leaves the
// target as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "support/expected.hpp"
#include "support/files/error.hpp"

namespace support::files {

enum class Replace {
  existing,  // atomically replace a file of that name
  never,     // fail with EEXIST when one exists, also when it appears during the write
};

struct WriteOptions {
  Replace replace = Replace::existing;
  // The bound of the reader that will read this file back. A larger content is refused before
  // anything is created: a file that the next start cannot read must never be written.
  std::size_t max_bytes = 0;
};

Expected<void, Error> write_private_file(const std::filesystem::path& target,
                                         std::string_view contents, const WriteOptions& options);

}  // namespace support::files
