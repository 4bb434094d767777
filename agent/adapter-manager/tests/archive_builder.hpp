// Archives built byte by byte for the tests, hostile ones included, and a temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orbivel_adapter_manager::testing {

struct TarMember {
  std::string name;
  char type = '0';
  std::string data;
  std::uint32_t mode = 0644;
  std::optional<std::uint64_t> declared_size;  // the header's size when it differs from data
  std::string link;
  enum class LongName { none, gnu, pax } long_name = LongName::none;
};

// A tar stream; `end_marker` adds the two zero blocks.
std::string tar(const std::vector<TarMember>& members, bool end_marker = true);
std::string gzip(const std::string& bytes);
inline std::string tar_gz(const std::vector<TarMember>& members, bool end_marker = true) {
  return gzip(tar(members, end_marker));
}

struct ZipMember {
  std::string name;  // ending in "/" for a directory
  std::string data;
  std::uint32_t unix_mode = 0100644;  // 0: no external attributes
};
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

void write_file(const std::filesystem::path& path, const std::string& bytes,
                std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const std::filesystem::path& root);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace orbivel_adapter_manager::testing
