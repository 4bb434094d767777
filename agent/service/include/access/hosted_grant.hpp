// Hosted grant snapshots: the account's decision about which of its devices may reach this
// computer, as the hosted sync receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.hpp"

namespace orbivel_agent::access {

// At most this many grants in one snapshot, and over the life of one registration.
inline constexpr std::size_t kMaxHostedGrants = 128;
inline constexpr std::uint64_t kMaxHostedRevision = 9'223'372'036'854'775'807ULL;

// One element of a snapshot's grant list; unknown keys are refused.
struct HostedGrant {
  std::string grant_id;
  std::optional<std::string> installation_id;  // required by the checks, not by the reader
  std::string name;
  std::optional<std::string> credential_hash;  // absent only for a revoked grant
  bool revoked = false;
  std::uint64_t revision = 0;  // 1 to the snapshot's revision

  bool operator==(const HostedGrant&) const = default;
};

const support::json::RecordSpec<HostedGrant>& json_record(const HostedGrant*);

// The lowercase hexadecimal SHA-256 of the snapshot's compact JSON form
// [epoch,revision,[grants in ascending grant_id order],unlinked], by which an applied snapshot is
// recognised when it comes again.
std::string snapshot_digest(std::string_view epoch, std::uint64_t revision,
                            const std::vector<HostedGrant>& sorted_grants, bool unlinked);

}  // namespace orbivel_agent::access
