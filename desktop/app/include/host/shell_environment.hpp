// The user's login-shell environment, captured once at start-up, and the system openers.
//
// A desktop program started from a menu or an AppImage does not see what the user's shell
// start-up files set (PATH above all), yet the agent and the openers must run as if started from
// a terminal. The import runs `$SHELL -ilc` once, keeps the environment it dumps and makes it the
// host environment: every child the desktop starts gets exactly these pairs and nothing else.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/child_process.hpp"
#include "support/error.hpp"

namespace orbivel_desktop::host::shell_environment {

// Separates whatever the shell prints while it starts from the environment dump.
inline constexpr std::string_view kMarker{"\0ORBIVEL_SHELL_ENV_V1\0", 22};
inline constexpr std::string_view kDumpCommand =
    "printf '\\000ORBIVEL_SHELL_ENV_V1\\000'; /usr/bin/env -0";
inline constexpr std::string_view kImportFailed =
    "Could not load the login shell environment; using the inherited environment.";

// Variables whose values are ":"-separated path lists; an AppImage prepends its own directories.
inline constexpr std::array<std::string_view, 19> kPathListVariables = {
    "PATH",
    "PERLLIB",
    "GTK_PATH",
    "PYTHONPATH",
    "PYTHONHOME",
    "XDG_DATA_DIRS",
    "QT_PLUGIN_PATH",
    "GTK_EXE_PREFIX",
    "GIO_MODULE_DIR",
    "LD_LIBRARY_PATH",
    "GST_PLUGIN_PATH",
    "GI_TYPELIB_PATH",
    "GTK_DATA_PREFIX",
    "GTK_IM_MODULE_FILE",
    "GST_PLUGIN_PATH_1_0",
    "GSETTINGS_SCHEMA_DIR",
    "GST_PLUGIN_SYSTEM_PATH",
    "GDK_PIXBUF_MODULE_FILE",
    "GST_PLUGIN_SYSTEM_PATH_1_0"};

struct ImportSettings {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(5);
  std::chrono::steady_clock::duration status_poll = std::chrono::milliseconds(20);
  std::size_t max_output = 1024 * 1024;
};

// Without an absolute APPDIR the list comes back unchanged. With one, ARGV0, APPDIR and APPIMAGE
// go, and every piece of a path-list variable inside APPDIR goes (a variable left empty goes).
Environment clean_appimage_environment(Environment environment);

// The bytes after the marker: NUL-terminated "name=value" records.
support::Result<Environment> parse(std::string_view dump);

// Runs the shell named by SHELL in `environment` (else /bin/sh) with exactly that environment
// and answers the environment it dumps, or why it could not. Done when the shell has exited and
// its dump has been read, even when something the shell started keeps its output open; the
// shell itself gets `settings.limit`.
support::Result<Environment> capture_login_environment(const Environment& environment,
                                                       const ImportSettings& settings = {});

// Sets the pairs in the process's environment; `keep_path_lists` leaves the path-list variables
// alone (an AppImage keeps its own library and toolkit paths).
void apply_to_process(const Environment& environment, bool keep_path_lists);

// Start-up's first step: capture, fall back to the cleaned inherited environment with a line on
// standard error, apply to the process, and make it the host environment. Never fails.
void import(const ImportSettings& settings = {});

// The host environment; the cleaned process environment if nothing has set it yet. Set once,
// never changed afterwards, safe to read from any thread.
const Environment& host_environment();

// --- System openers ----------------------------------------------------------------------

struct OpenerCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const OpenerCommand&, const OpenerCommand&) = default;
};

// The candidates in the order they are tried. A target that begins with "-" is given as "./"
// plus the target, so no opener reads it as an option; kde-open gets it after "--" instead.
std::vector<OpenerCommand> opener_candidates(std::string_view target, bool under_wsl);
bool running_under_wsl();

// Starts the first candidate that can be started (stdin, stdout and stderr on the null device,
// a process group of its own, exactly `environment`), without waiting for it.
support::Result<ChildProcess> start_opener(const std::vector<OpenerCommand>& candidates,
                                           const Environment& environment);

// Opens with the first opener that starts; a detached thread reaps it when it ends. The errors
// are "Could not open system application" and, for a path, "File is unavailable".
support::Result<void> open_url(std::string_view url);
support::Result<void> open_path(const std::filesystem::path& path);
support::Result<void> open_on_host(std::string_view target, const Environment& environment);

}  // namespace orbivel_desktop::host::shell_environment
