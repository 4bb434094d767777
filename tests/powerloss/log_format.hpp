// The record of what a process asked of the file system under one directory, as the shim
// writes it and the replay reads it: one record per call, appended in the order the calls
// returned. A record is a fixed head, then `path_size` bytes of path, then `data_size` bytes
// of data (the bytes written, or a test's note). Each record leaves in one append, so the notes
// a test appends from its own process fall between whole records.
#pragma once

#include <cstdint>

namespace powerloss {

enum class Op : std::uint32_t {
  create = 1,    // path now names a new, empty file (inode)
  link = 2,      // path now names the existing file inode
  unlink = 3,    // path names nothing any more (file or directory)
  rename = 4,    // path (from) moved onto the data (to)
  mkdir = 5,     // path now names a new directory
  write = 6,     // data written to inode at offset
  truncate = 7,  // inode cut or extended to offset bytes
  sync = 8,      // inode's data and size are durable
  sync_dir = 9,  // the entries of directory path are durable
  note = 10,     // a test's note (data), for example an acknowledgement it received
};

struct RecordHead {
  Op op;
  std::uint32_t path_size;
  std::uint64_t inode;
  std::uint64_t offset;
  std::uint64_t data_size;
};

// The shim's settings, from the traced process's environment.
inline constexpr const char* kLogVariable = "ORBIVEL_POWERLOSS_LOG";
inline constexpr const char* kRootVariable = "ORBIVEL_POWERLOSS_ROOT";

}  // namespace powerloss
