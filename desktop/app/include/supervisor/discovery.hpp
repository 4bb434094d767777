// Finding the agent executable, asking it where it keeps its data, and confirming the live
// address of a local agent from the runtime record it publishes next to its database.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/child_process.hpp"
#include "supervisor/records.hpp"
#include "support/error.hpp"

namespace orbivel_desktop::supervisor {

inline constexpr std::string_view kAgentExecutable = "orbivel";
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kRuntimeRecordFile = "agent.runtime.json";

// Where the application's files are: the resource directory as the application shell reports
// it (or its error text), and the directory of the running executable when it is known.
struct ApplicationDirectories {
  support::Result<std::filesystem::path> resources;
  std::optional<std::filesystem::path> executable;
};

// The directory of /proc/self/exe.
std::optional<std::filesystem::path> current_executable_directory();

// "ORBIVEL_<NAME>_BIN": the name upper-cased with "-" as "_".
std::string override_variable(std::string_view name);

// The override variable's value when it is set (unchecked), else the first candidate that is a
// regular file: resources/binaries/<name>-<triple>, resources/<name>-<triple>, resources/<name>,
// then the same two names in the executable's directory.
support::Result<std::filesystem::path> bundled_binary(const ApplicationDirectories& directories,
                                                      std::string_view name);

struct PathsQuerySettings {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
  // The child's environment; the host environment when not given.
  std::optional<host::Environment> environment;
};

// Runs `<executable> paths` and answers its validated record.
boost::asio::awaitable<support::Result<PathsRecord>> query_paths(std::filesystem::path executable,
                                                                 PathsQuerySettings settings = {});

// The agent's data directory joined with "desktop".
boost::asio::awaitable<support::Result<std::filesystem::path>> desktop_data_directory(
    ApplicationDirectories directories, PathsQuerySettings settings = {});

// The loopback address of the running agent whose certificate has `fingerprint`, read from the
// runtime record beside `database_path`; `fallback` when there is no record. Blocking.
support::Result<std::string> local_transport_address(const std::filesystem::path& database_path,
                                                     std::string_view fingerprint,
                                                     std::string fallback);

}  // namespace orbivel_desktop::supervisor
