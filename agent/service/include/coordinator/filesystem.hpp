// The "filesystem.list_directory" query: one folder of the agent's computer, read-only, so a
// client can browse for the folder of a new workspace.
//
// The request is JSON {"path"?: absolute path, "options"?: {"type"?: "all" | "files" |
// "directories", "include_hidden"?: bool}} (each record may also be the array of its values);
// an empty payload lists the home folder with every entry. The answer is
// {"path","parent_path","entries":[{"name","path","kind","hidden","is_symlink"}...]} with the
// entries in byte order of their names; it may not exceed kListingLimit bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orbivel_agent::coordinator::filesystem {

inline constexpr std::size_t kListingLimit = 4'194'304;

// Why a listing failed: a dotted "filesystem." code and the message a client sees.
// "filesystem.invalid" is a bad request; every other code is the folder's own failure.
inline constexpr std::string_view kInvalid = "filesystem.invalid";

// The answer's payload, or why there is none. No partial listing is ever answered.
support::Result<std::string> list_directory(std::string_view payload);

// The parent of a canonical absolute path; nothing for "/".
std::optional<std::string> parent_path(std::string_view path);

}  // namespace orbivel_agent::coordinator::filesystem
