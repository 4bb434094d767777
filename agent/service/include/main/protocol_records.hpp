// The one-line JSON records the agent exchanges with the process that started it.
//
// Every record is one compact JSON object with "version":2 and a line feed, at most 16 KiB in
// all. Standard output carries the `paths` reply or the runtime record; standard error carries
// the error record of a failed run. Both are written under the lock that diagnostics lines use,
// so a record is never torn by another thread's output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "data_directory/error.hpp"
#include "instance/lease_error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

inline constexpr std::uint32_t kProtocolVersion = 2;
// A record line, line feed included, is at most this long.
inline constexpr std::size_t kRecordLineLimit = 16384;

// The `paths` reply.
struct PathsMessage {
  std::string configuration;
  std::string environment;
  std::string data_dir;  // bytes as the environment gave them
  std::optional<std::string> local_fingerprint;

  // Compact JSON, keys in the reply's order; fails when data_dir is not valid UTF-8.
  support::Expected<std::string, Error> to_json() const;
};

// Writes `json` (one compact record, no line feed) as one line on standard output. Nothing is
// written when the line would exceed the limit; a failing stream is reported, never fatal.
support::Expected<void, Error> write_protocol_line(std::string_view json);

template <typename Record>
support::Expected<void, Error> write_protocol_message(const Record& record) {
  auto json = record.to_json();
  SUPPORT_RETURN_IF_ERROR(json);
  return write_protocol_line(*json);
}

// The failure a run ends with: the error, and the lease's discovery diagnostic when the running
// agent stayed out of reach.
using RunError = instance::LeaseError;

// The error record of a failed run, without its line feed: code, [diagnostic], event, message
// and version, in that (alphabetical) order. A failure that carries a discovery diagnostic is
// reported under its own code ("local_agent_unavailable") whatever `code` says.
std::string error_record_json(const RunError& failure, std::string_view code);

// Writes the error record on standard error. Never fails: a failed write is ignored.
void emit_control_error(const RunError& failure, std::string_view code);

// The failure text as the error record shows it: at most 512 Unicode scalars, control
// characters replaced by spaces, always valid UTF-8.
std::string clean_error_message(std::string_view text);

}  // namespace orbivel_agent
