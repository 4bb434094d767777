// "agent.account.json": this computer's link to a hosted account, the only place where its
// enrollment and worker credentials are kept.
//
// One compact object, every key written (absent values as null), unknown and repeated keys
// refused at every level, at most 16 KiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::account {

inline constexpr std::string_view kAccountFile = "agent.account.json";
inline constexpr std::uint32_t kSavedVersion = 1;

// A worker-credential rotation that was started and has not settled yet.
struct Rotation {
  std::string id;
  std::string credential;  // the new worker credential; secret

  bool operator==(const Rotation&) const = default;
};

struct Worker {
  std::string enrollment_id;
  std::int64_t started_at = 0;  // Unix milliseconds, above 0
  std::string device_proof;     // "qze1." + enrollment id + "." + 64 hex; secret
  std::string credential;       // "qzw1." + computer id + "." + 64 hex; secret
  std::string enrollment_name;
  std::optional<support::json::Value> challenge;  // while the enrollment waits for approval
  std::optional<std::string> account_id;          // both set once linked
  std::optional<std::string> registration_epoch;
  std::uint64_t applied_revision = 0;  // always 0 here
  std::optional<Rotation> rotation;
  bool terminal_ack_attempted = false;  // the account removed this computer...
  bool terminal_complete = false;       // ...and the removal was acknowledged
  std::optional<std::string> last_rotation_id;
  std::optional<std::string> last_rotation_state;  // "committed", "cancelled" or "expired"

  bool operator==(const Worker&) const = default;
};

struct Saved {
  std::uint32_t version = kSavedVersion;
  std::string computer_id;
  std::string fingerprint;
  std::string url;  // the control plane this agent was built for
  std::optional<Worker> worker;

  bool operator==(const Saved&) const = default;
};

const support::json::RecordSpec<Rotation>& json_record(const Rotation*);
const support::json::RecordSpec<Worker>& json_record(const Worker*);
const support::json::RecordSpec<Saved>& json_record(const Saved*);

}  // namespace orbivel_agent::account
