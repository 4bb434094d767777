// A new file under a name nobody else has: the name is drawn at random and the file is created
// exclusively (O_EXCL) without following a link (O_NOFOLLOW), so a file or link planted at the
// name is never written through. The one way this tree makes a temporary or staged file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/expected.hpp"
#include "support/files/error.hpp"
#include "support/files/unique_fd.hpp"

namespace support::files {

struct UniqueName {
  std::string prefix;              // before the random part (".tmp", an id and a dot)
  std::string suffix;              // after it (".part")
  std::size_t random_letters = 6;  // letters and digits
  unsigned mode = 0600;
  int attempts = 65536;  // names drawn before giving up with too_many_temporary_files
};

struct UniqueFile {
  UniqueFd fd;  // open for reading and writing
  std::filesystem::path path;
};

Expected<UniqueFile, Error> create_unique_file(const std::filesystem::path& directory,
                                               const UniqueName& name);

}  // namespace support::files
