// Semantic Versioning 2.0.0: parsing and precedence, so that 0.10.0 sorts after 0.9.0 and a
// pre-release before its release.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::catalog {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::string build;                     // kept, but without effect on precedence

  // MAJOR.MINOR.PATCH[-pre.release][+build]; no leading "v", no leading zeros in numbers.
  static Expected<SemanticVersion> parse(std::string_view text);

  std::string text() const;
};

// Precedence: build metadata is ignored, so two versions may compare equal and differ.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace orbivel_adapter_manager::catalog
