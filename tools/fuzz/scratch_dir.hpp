// A private folder for one fuzzing run: made on first use, removed with everything in it when the
// run ends, so that runs leave nothing behind. (The tests' TempDir is the same for GoogleTest
// programs and brings GoogleTest with it; fuzz programs have none.)
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orbivel_fuzz {

class ScratchDir {
 public:
  ScratchDir(const std::filesystem::path& base, std::string_view prefix) {
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  explicit ScratchDir(std::string_view prefix)
      : ScratchDir(std::filesystem::temp_directory_path(), prefix) {}
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orbivel_fuzz
