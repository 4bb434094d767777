/*
 * Finds the bundled executables, asks the Agent where it stores its data, and works out the
 * address of a local Agent. The storage query runs from bundled_binary to query_paths, which
 * starts the program with the argument paths, reads one line and checks it; desktop_data_directory
 * then adds its own folder to the result. local_transport_address starts no process: it reads a
 * record file beside the database and accepts it only if paths, fingerprint and address fit.
 */
#include "supervisor/discovery.hpp"
#include "context/errors.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/paths.hpp"
#include "host/shell_environment.hpp"
#include "supervisor/readers.hpp"
#include "support/async/timeout.hpp"
#include "support/files/bounded_read.hpp"
#include "support/net/socket_address.hpp"

namespace orbivel_desktop::supervisor {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing path
// does not.
bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Reads and discards the child's output until it ends, then idles until cancelled: the exit
// wait beside it decides when the query goes on.
asio::awaitable<void> drain_then_idle(BufferedReader& reader) {
  co_await reader.drain();
  // A timer at the end of the clock's range waits until it is cancelled. Returning at the end of
  // output instead would win the race against the exit wait, and the child's status would be lost.
  asio::steady_timer idle(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  (void)co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<support::Result<PathsRecord>> run_paths_query(host::ChildProcess& child) {
  using support::unexpected;
  PipeSource source(co_await asio::this_coro::executor, child.take_stdout());
  BufferedReader reader(source);
  std::string line;
  auto read = co_await read_bounded_line(reader, line);
  if (!read) co_return unexpected(std::move(read).error());

  // A child that keeps writing after its line must not stall on a full pipe while we wait.
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other. As the draining side idles, index 0, the exit
  // status, is the expected outcome; the other index is treated as a failure.
  auto outcome = co_await (child.async_wait() || drain_then_idle(reader));
  auto* status = std::get_if<0>(&outcome);
  if (!status)
    co_return support::fail("supervisor.storage_unavailable",
                            "The Agent could not resolve its storage directory");
  if (!*status) co_return unexpected(std::move(*status).error());
  // The line is parsed only after a successful exit, so output from a failed run is not used.
  if (!(*status)->success()) {
    co_return support::fail("supervisor.storage_unavailable",
                            "The Agent could not resolve its storage directory");
  }

  auto record = parse_paths_record(line);
  if (!record)
    co_return support::fail("supervisor.storage_unavailable", "Agent storage record was invalid");
  // A relative path would depend on the Desktop's working directory, hence the leading slash. The
  // empty test must come before front(), which needs at least one character.
  if (record->version != kRecordVersion || record->event != "paths" || record->data_dir.empty() ||
      record->data_dir.front() != '/') {
    co_return support::fail("supervisor.storage_unavailable",
                            "Agent storage record was unsupported");
  }
  if (record->configuration != kBuildConfiguration || record->environment != kBuildEnvironment) {
    co_return support::fail("supervisor.build_mismatch",
                            "The bundled Agent and Desktop build configurations do not match");
  }
  co_return std::move(*record);
}

}  // namespace

std::optional<fs::path> current_executable_directory() {
  std::error_code error;
  auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

// An Agent helper called "my-tool" gives ORBIVEL_MY_TOOL_BIN; a hyphen cannot stand in a shell
// variable name. The cast is needed because toupper is undefined for negative char values.
std::string override_variable(std::string_view name) {
  std::string variable = "ORBIVEL_";
  for (char c : name) {
    variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return variable + "_BIN";
}

// An override variable wins and is returned as it stands. After that the resource directory is
// searched before the program's own, and in each the name with the target triple comes before the
// plain one. An unknown resource directory is an error, while an unknown executable directory only
// shortens the list.
support::Result<fs::path> bundled_binary(const ApplicationDirectories& directories,
                                         std::string_view name) {
  if (const char* value = std::getenv(override_variable(name).c_str())) return fs::path(value);
  if (!directories.resources) return support::unexpected(directories.resources.error());
  const std::string plain(name);
  const std::string qualified = plain + "-" + std::string(kTargetTriple);
  const fs::path& resources = *directories.resources;
  std::vector<fs::path> candidates = {resources / "binaries" / qualified, resources / qualified,
                                      resources / plain};
  if (directories.executable) {
    candidates.push_back(*directories.executable / qualified);
    candidates.push_back(*directories.executable / plain);
  }
  for (const auto& candidate : candidates) {
    if (regular_file(candidate)) return candidate;
  }
  return support::fail("supervisor.executable_missing",
                       "The bundled " + plain + " executable could not be found");
}

asio::awaitable<support::Result<PathsRecord>> query_paths(fs::path executable,
                                                          PathsQuerySettings settings) {
  host::SpawnOptions options;
  options.program = executable.string();
  options.args = {"paths"};
  options.environment = settings.environment ? std::move(*settings.environment)
                                             : host::shell_environment::host_environment();
  options.standard_output = host::Stream::pipe;
  auto child = host::ChildProcess::spawn(options);
  if (!child)
    co_return support::fail(
        context::prefixed("Could not query Agent storage: ", std::move(child).error()));
  // The outer result tells whether the time limit was kept, the inner one how the query went. The
  // child is passed by reference and lives in this coroutine's frame until the query has ended.
  auto result = co_await support::async::with_timeout(run_paths_query(*child), settings.limit);
  if (!result)
    co_return support::fail("supervisor.storage_unavailable", "Timed out querying Agent storage");
  co_return std::move(*result);
}

asio::awaitable<support::Result<fs::path>> desktop_data_directory(
    ApplicationDirectories directories, PathsQuerySettings settings) {
  auto binary = bundled_binary(directories, kAgentExecutable);
  if (!binary) co_return support::unexpected(std::move(binary).error());
  auto record = co_await query_paths(std::move(*binary), std::move(settings));
  if (!record) co_return support::unexpected(std::move(record).error());
  co_return fs::path(record->data_dir) / "desktop";
}

// Only a missing record file leads to the fallback. Another read error, or a record that fails one
// of the checks, gives the unavailable error, so a damaged record is not mistaken for an absent
// one.
support::Result<std::string> local_transport_address(const fs::path& database_path,
                                                     std::string_view fingerprint,
                                                     std::string fallback) {
  auto unavailable = [] {
    return support::fail("supervisor.local_agent_unavailable",
                         "The local Agent endpoint is unavailable.");
  };
  auto data_dir = host::parent_path(database_path.native());
  if (!data_dir) return unavailable();
  auto bytes = support::files::read_bounded(fs::path(*data_dir) / kRuntimeRecordFile,
                                            kRecordLineLimit, support::files::ModeRepair::leave);
  if (!bytes) {
    const auto& error = bytes.error();
    if (error.kind == support::files::Error::Kind::system && error.code == ENOENT) return fallback;
    return unavailable();
  }
  auto record = parse_ready_record(*bytes);
  // The record must name the same directory and database that the caller asked about; otherwise it
  // describes another Agent's storage.
  if (!record || record->event != "ready" || !host::same_path(record->data_dir, *data_dir) ||
      !host::same_path(record->database_path, database_path.native())) {
    return unavailable();
  }
  auto connection = connection_from_ready(std::move(*record));
  if (!connection) return unavailable();
  auto address = support::net::parse_socket_address(connection->address);
  // The address is parsed only to check that it is loopback; the caller gets the text as the
  // record had it.
  if (!address || connection->fingerprint != fingerprint || !address->is_loopback()) {
    return unavailable();
  }
  return std::move(connection->address);
}

}  // namespace orbivel_desktop::supervisor
