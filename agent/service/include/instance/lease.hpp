// One agent per data directory: the single-instance lease on "agent.runtime.lock", the runtime
// record its holder publishes beside it, and the way a second start attaches to the holder
// instead of competing with it.
//
// The lease is an exclusive advisory lock (flock) on the open lock file: it binds only agents,
// is dropped when the file is closed or the process ends, and a second open of the file, in
// this process or another, cannot take it meanwhile. A holder that dies leaves its record
// behind; the next agent to take the lease deletes it first.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "data_directory/error.hpp"
#include "data_directory/paths.hpp"
#include "instance/lease_error.hpp"
#include "instance/record.hpp"
#include "support/expected.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_agent::instance {

inline constexpr std::string_view kLockFile = "agent.runtime.lock";
inline constexpr std::string_view kRecordFile = "agent.runtime.json";

inline constexpr std::string_view kAlreadyOwned =
    "database is already owned by another Orbivel Agent";
// The code and text of the error that carries a DiscoveryDiagnostic (the apostrophe is U+2019).
inline constexpr std::string_view kUnavailableCode = "local_agent_unavailable";
inline constexpr std::string_view kUnavailable =
    "Can\u2019t reach the running local Agent. Try connecting again. If it still fails, restart "
    "the Agent from the app or terminal that started it.";

struct LeaseSettings {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(25);  // the whole acquisition
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(100);  // between passes
  std::chrono::steady_clock::duration probe_limit = std::chrono::seconds(2);
};

class Lease {
 public:
  Lease(std::filesystem::path record_path, support::files::UniqueFd lock);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  // Removes the record (ignoring any failure, a missing file included), then closes the lock
  // file, which drops the lock.
  ~Lease();

  const std::filesystem::path& record_path() const { return record_path_; }

  // Replaces the record file as a whole: a temporary file beside it, synced, then renamed over
  // it. "Local Agent record is too large" past kRecordBound bytes, with nothing written; on any
  // failure the previous record is left as it was.
  support::Expected<void, Error> publish(const Record& record) const;

 private:
  std::filesystem::path record_path_;
  support::files::UniqueFd lock_;
};

// What acquisition ends with: the lease, or the running agent's record ("ready") when `reuse`
// found one alive. (The record comes first so that the variant, like every result of a
// coroutine, can be default-constructed.)
using Acquired = std::variant<Record, Lease>;

// Takes the lease of `paths.data_dir`, deleting a record a dead holder left. When another agent
// holds it: without `reuse`, kAlreadyOwned at once; with `reuse`, every `pause` the holder's
// record is read and, once it is of this build and storage, probed (each probe within
// `probe_limit`) until a probe succeeds while the lease is still held. A record that is
// unreadable, of another version or build ("Unsupported local Agent record", "The running Agent
// and requested build configurations do not match") or of other storage ("Local Agent storage
// identity does not match") fails at once. When `limit` passes first: kUnavailable with the
// diagnostic (LeaseError::discovery). The data directory must exist.
boost::asio::awaitable<support::Expected<Acquired, LeaseError>> acquire_with_timeout(
    data_directory::Paths paths, bool reuse, LeaseSettings settings = {});

}  // namespace orbivel_agent::instance
