// Work directories under .staging: ".tmp" and six random letters or digits, removed with their
// contents when the owner goes, unless kept.
#pragma once

#include <filesystem>

#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::payload {

class StagingDirectory {
 public:
  static Expected<StagingDirectory> create(const std::filesystem::path& parent);
  StagingDirectory(StagingDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  StagingDirectory& operator=(StagingDirectory&&) = delete;
  ~StagingDirectory();

  const std::filesystem::path& path() const { return path_; }
  // The directory was moved away: nothing is left to remove.
  void release() { path_.clear(); }

 private:
  explicit StagingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace orbivel_adapter_manager::payload
