// Errors of the private-file routines. The kinds that callers word in their own terms are
// separate; everything the operating system refused is `system`, with its errno.
#pragma once

#include <string>

namespace support::files {

struct Error {
  enum class Kind {
    system,                    // errno in `code`; `message` names the operation and path
    missing_directory,         // a write target without a parent directory
    not_regular_file,          // a symbolic link, directory, device, socket or pipe
    too_large,                 // more bytes than the caller's bound
    too_many_temporary_files,  // every temporary name drawn was taken
  };

  Kind kind = Kind::system;
  int code = 0;
  std::string message;
};

}  // namespace support::files
