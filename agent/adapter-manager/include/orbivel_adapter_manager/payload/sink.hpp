// The writer that places a runtime's files below its payload directory, enforcing the entry and
// size limits, the archive root, and refusing repeated, conflicting or case-colliding paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::payload {

inline constexpr std::uint64_t kMaxRuntimeEntries = 100'000;
inline constexpr std::uint64_t kMaxRuntimeBytes = 4'294'967'296;

class Sink {
 public:
  // `max_entries` is lowered only by tests.
  Sink(std::filesystem::path destination, std::optional<std::string> strip_prefix,
       std::uint64_t max_entries = kMaxRuntimeEntries)
      : destination_(std::move(destination)),
        strip_prefix_(std::move(strip_prefix)),
        max_entries_(max_entries) {}

  // Counts and tests one entry name: the output path, or nothing for the archive root itself.
  Expected<std::optional<std::filesystem::path>> path(std::string_view name, bool directory);
  Expected<void> directory(std::string_view name);
  // Writes a new file of exactly `size` bytes from `reader`: 0700 when executable, else 0600.
  Expected<void> file(std::string_view name, std::uint64_t size, bool executable,
                      archive::ByteSource& reader);

 private:
  std::filesystem::path destination_;
  std::optional<std::string> strip_prefix_;
  std::uint64_t max_entries_;
  std::map<std::string, std::pair<std::string, bool>> folded_paths_;
  std::uint64_t entry_count_ = 0;
  std::set<std::string> seen_names_;
  std::uint64_t expanded_bytes_ = 0;
};

// Full Unicode lower-casing, one scalar at a time, for case-collision tests.
std::string lower_case(std::string_view utf8);

}  // namespace orbivel_adapter_manager::payload
