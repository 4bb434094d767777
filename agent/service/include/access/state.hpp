// What the access table holds, exactly as "agent.access.json" stores it.
//
// The file is one compact object with the keys in the order of the fields below; unknown and
// repeated keys are refused at every level. It holds the two tokens of this computer and, for
// devices, only digests of their credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/json/record.hpp"

namespace orbivel_agent::access {

inline constexpr std::uint32_t kStateVersion = 2;

struct Grant {
  std::string id;               // canonical UUID; equal to its key in State::grants
  std::string name;             // the device's display name
  std::string credential_hash;  // what the device's credential must hash to
  bool revoked = false;         // grants are marked revoked, never removed

  bool operator==(const Grant&) const = default;
};

// The last hosted grant snapshot applied, once the computer is linked to an account.
struct HostedAccess {
  std::string epoch;  // registration epoch of the link the snapshot belongs to
  std::uint64_t applied_revision = 0;
  std::string snapshot_digest;
  std::set<std::string, std::less<>>
      grants;             // every grant id a snapshot ever carried; never shrinks
  bool unlinked = false;  // the account removed this computer: everything is revoked

  bool operator==(const HostedAccess&) const = default;
};

struct State {
  std::uint32_t version = kStateVersion;
  std::string computer_id;
  std::uint64_t revision = 0;                        // raised by one on every change
  std::string owner_token;                           // 64 lowercase hexadecimal digits
  std::string local_token;                           // "qzl1." + 64 lowercase hexadecimal digits
  std::map<std::string, Grant, std::less<>> grants;  // local and hosted, by id
  std::optional<HostedAccess> hosted;                // written as null while absent

  bool operator==(const State&) const = default;

  bool is_hosted(std::string_view grant_id) const {
    return hosted && hosted->grants.contains(grant_id);
  }
};

const support::json::RecordSpec<Grant>& json_record(const Grant*);
const support::json::RecordSpec<HostedAccess>& json_record(const HostedAccess*);
const support::json::RecordSpec<State>& json_record(const State*);

}  // namespace orbivel_agent::access
