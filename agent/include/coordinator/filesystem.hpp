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

#include "agent_protocol_contracts/rpc/requests.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::coordinator::filesystem {

inline constexpr std::size_t kListingLimit = 4'194'304;

// Why a listing failed: a dotted "filesystem." code, the message a client sees and the reply
// status to answer with (Invalid for a bad request, Rejected for the folder's own failures,
// Internal when the answer cannot be written).
struct ListingError {
  std::string code;
  std::string message;
  agent_protocol_contracts::rpc::ReplyStatus status;

  bool operator==(const ListingError&) const = default;
};

// The answer's payload, or why there is none. No partial listing is ever answered.
support::Expected<std::string, ListingError> list_directory(std::string_view payload);

// The parent of a canonical absolute path; nothing for "/".
std::optional<std::string> parent_path(std::string_view path);

}  // namespace orbivel_agent::coordinator::filesystem
