// The runtime record: how to reach the agent that serves a data directory. The serving agent
// publishes it as "agent.runtime.json" and prints it as its "ready" line; an agent that finds a
// running one prints that one's record as its "attached" line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data_directory/error.hpp"
#include "net/pairing_info.hpp"
#include "support/expected.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::instance {

inline constexpr std::uint32_t kRecordVersion = 2;
// The bound of every reader of the record, the file's and the parent's line reader's alike.
inline constexpr std::size_t kRecordBound = 16384;

struct Record {
  std::uint32_t version = kRecordVersion;
  std::string event;  // "ready" in the file; "attached" on the line of an agent that attached
  std::string configuration;
  std::string environment;
  std::string data_dir;                    // a path, as text
  std::string database_path;               // a path, as text
  std::optional<std::string> local_addr;   // loopback address of the TLS service; null when none
  std::optional<std::string> listen_addr;  // the main listener's bound address; null when none
  std::vector<std::string> lan_addresses;
  bool persistent_identity = false;
  std::optional<std::string> owner_token;  // secret; left out when absent
  net::PairingInfo pairing;
};

// The JSON form: one object with the keys version, event, configuration, environment,
// data_dir, database_path, local_addr, listen_addr, lan_addresses, persistent_identity,
// owner_token, then the pairing information's addr, cert_pem, fingerprint and token, flat.
// Readers take the keys in any order, ignore unknown keys and refuse repeated ones; required
// are version, event, configuration, environment, data_dir, database_path and the four pairing
// keys; any version and event are read (what they mean is the reuse check's business).
support::Expected<void, support::json::Error> json_read(const support::json::Value& value,
                                                        Record& record,
                                                        support::json::Reader& reader);
support::json::Value json_value(const Record& record);
void json_write(const Record& record, support::json::TextWriter& writer);

// Compact JSON; "record contains invalid UTF-8 characters" for a path or text that is not.
support::Expected<std::string, Error> encode(const Record& record);

// The record file at `path`; nothing when there is none. "Local Agent record is too large"
// over kRecordBound bytes, "Invalid local Agent record" over the JSON reader's message, or the
// system's error.
support::Expected<std::optional<Record>, Error> read_record(const std::filesystem::path& path);

}  // namespace orbivel_agent::instance
