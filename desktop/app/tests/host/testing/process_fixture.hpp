// What the desktop's process tests share: a temporary folder, executable scripts in it, and the
// counts of this process's open descriptors and threads (nothing may be left behind).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orbivel_desktop::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a /bin/sh script with mode 0755 and answers its path.
std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body);
std::string read_file(const std::filesystem::path& path);

std::size_t open_descriptor_count();
std::size_t thread_count();

}  // namespace orbivel_desktop::testing
