// The agent's three one-line records as the desktop reads them (the readiness line, which is
// also the content of "agent.runtime.json"; the `paths` reply; the error record on standard
// error), and the validation that turns a readiness record into the way to reach the agent.
//
// Every record is one JSON object: unknown keys are skipped, a repeated key or a value of the
// wrong type refuses the record, and only white space may follow it (so a line's CR LF is fine).
// Nothing here does input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::supervisor {

struct ReadyRecord {
  std::uint32_t version = 0;
  std::string event;
  std::string addr;
  std::string cert_pem;
  std::string fingerprint;
  std::string token;
  std::string configuration;
  std::string environment;
  std::string data_dir;
  std::string database_path;
  std::optional<std::string> local_addr;
  std::optional<std::string> listen_addr;
  std::vector<std::string> lan_addresses;
  bool persistent_identity = false;
  std::optional<std::string> owner_token;
};

struct PathsRecord {
  std::uint32_t version = 0;
  std::string event;
  std::string configuration;
  std::string environment;
  std::string data_dir;
  bool local_reuse = false;
  std::optional<std::string> local_fingerprint;
};

struct ErrorRecord {
  std::uint32_t version = 0;
  std::string event;
  std::string code;
  std::string message;
  std::optional<support::json::Value> diagnostic;
};

const support::json::RecordSpec<ReadyRecord>& json_record(const ReadyRecord*);
const support::json::RecordSpec<PathsRecord>& json_record(const PathsRecord*);
const support::json::RecordSpec<ErrorRecord>& json_record(const ErrorRecord*);

// The owner-control token: 64 lowercase hexadecimal characters once validated. It is the bearer
// token of the desktop's owner requests and never goes to the page.
struct OwnerCredential {
  std::string token;
  friend bool operator==(const OwnerCredential&, const OwnerCredential&) = default;
};

struct AgentConnection {
  std::string address;
  std::string cert_pem;
  std::string fingerprint;
  std::string token;
  std::vector<std::string> lan_addresses;
  std::optional<std::string> listen_address;
  std::optional<OwnerCredential> owner;
  bool persistent_identity = false;
  friend bool operator==(const AgentConnection&, const AgentConnection&) = default;
};

inline constexpr std::uint32_t kRecordVersion = 2;
// This desktop's build configuration and environment; the agent must report the same.
inline constexpr std::string_view kBuildConfiguration = "production";
inline constexpr std::string_view kBuildEnvironment = "production";

// One record line (its line end may be included). Every decoding failure is the one sentence
// "Agent readiness protocol record was invalid".
support::Result<ReadyRecord> parse_ready_record(std::string_view line);
// The JSON reader's text on failure; callers word the failure themselves.
support::Result<PathsRecord> parse_paths_record(std::string_view line);
support::Result<ErrorRecord> parse_error_record(std::string_view line);

// Checks the record in a fixed order and answers the first failing check's sentence.
support::Result<AgentConnection> connection_from_ready(ReadyRecord record);

// Lowercase hexadecimal SHA-256 of the DER bytes of the first certificate in a PEM text; blocks
// of other kinds before it are skipped.
support::Result<std::string> certificate_fingerprint(std::string_view pem);

}  // namespace orbivel_desktop::supervisor
