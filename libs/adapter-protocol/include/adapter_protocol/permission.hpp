// Permission modes: what an adapter can enforce, the agent's request to put one mode in force for
// a provider session, and the adapter's receipt. Modes are names only; what they mean for the
// provider is the adapter's business, described in the receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.hpp"

namespace adapter_protocol::capabilities {

// Written as "ask" or "full_access". Every session starts in `ask`.
enum class PermissionMode {
  ask,
  full_access,
};

inline std::span<const std::string_view> json_enum_texts(PermissionMode) {
  static constexpr std::string_view texts[] = {"ask", "full_access"};
  return texts;
}

struct PermissionModeDescriptor {
  PermissionMode mode = PermissionMode::ask;
  bool supported = false;
  std::optional<std::string> reason;  // why the mode is not supported
  std::string application_boundary;   // adapter-defined, carried uninterpreted

  bool operator==(const PermissionModeDescriptor&) const = default;
};

// Result of "permission_modes"; a mode may repeat, and then its first entry counts.
struct PermissionModesResult {
  std::vector<PermissionModeDescriptor> modes;

  bool operator==(const PermissionModesResult&) const = default;
};

// Result of "apply_permission_policy". Any text, the empty one included, reads; the harness
// runtime decides whether the receipt is acceptable.
struct PermissionPolicyReceipt {
  PermissionMode mode = PermissionMode::ask;
  std::string provider_id;
  std::string provider_version;
  std::string execution_scope;
  std::string approval_behavior;

  bool operator==(const PermissionPolicyReceipt&) const = default;
};

// Params of "apply_permission_policy"; the agent only writes them.
struct ApplyPermissionPolicyParams {
  std::string provider_session_id;
  std::string workspace_path;
  PermissionMode mode = PermissionMode::ask;
  std::uint64_t revision = 0;  // the session's permission revision this request applies
};

// The store keeps a receipt as `write_text` of it and reads it back with `read_text`; a text that
// does not read counts as no receipt.
const support::json::RecordSpec<PermissionModeDescriptor>& json_record(
    const PermissionModeDescriptor*);
const support::json::RecordSpec<PermissionModesResult>& json_record(const PermissionModesResult*);
const support::json::RecordSpec<PermissionPolicyReceipt>& json_record(
    const PermissionPolicyReceipt*);
const support::json::RecordSpec<ApplyPermissionPolicyParams>& json_record(
    const ApplyPermissionPolicyParams*);

}  // namespace adapter_protocol::capabilities
