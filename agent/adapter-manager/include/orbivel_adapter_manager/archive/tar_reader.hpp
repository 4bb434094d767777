// A small streaming tar reader: POSIX ustar, PAX per-entry extended headers and GNU long names
// and long links are applied to the entry they precede. Every other record, global extended
// headers included, is handed out as an entry of its own raw type, so that the callers' rules
// see links, devices, contiguous and sparse files and global headers for what they are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::archive {

// Long names, long links and extended headers beyond this are refused.
inline constexpr std::uint64_t kMaxMetadataRecord = 1 << 20;

struct TarEntry {
  std::string path;  // raw bytes, long names and extended headers applied
  std::string link;
  char type = '0';  // the header's type flag; NUL for an old-style regular file
  std::uint64_t size = 0;
  std::string mode_field;  // the header's octal mode field, read on demand

  bool is_regular() const { return type == '0' || type == '\0'; }
  bool is_directory() const { return type == '5'; }
  // The permission bits of the header; a malformed field is an error.
  Expected<std::uint32_t> mode() const;
};

class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry; nothing at the end-of-archive marker. Skips what is left of the previous
  // entry's data first.
  Expected<std::optional<TarEntry>> next();

  // Reads the current entry's data; 0 at its end, or early when the archive is cut off (the
  // next call of `next` then fails).
  Expected<std::size_t> read(std::span<std::uint8_t> out);

 private:
  Expected<void> skip_rest();
  Expected<std::string> read_record(std::uint64_t size);

  ByteSource& source_;
  std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;    // bytes up to the next 512-byte boundary
  bool truncated_ = false;
  bool ended_ = false;
};

}  // namespace orbivel_adapter_manager::archive
