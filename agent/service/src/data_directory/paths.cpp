/*
 * Works out where the agent keeps its database, adapters and attachments, and creates the
 * directory that holds them. Resolving only builds paths from the environment and touches no
 * files; create must follow before anything is stored there.
 */
#include "data_directory/paths.hpp"

#include <cstdlib>

#include "support/files/directory.hpp"

namespace orbivel_agent::data_directory {

support::Expected<Paths, Error> Paths::resolve() {
  return resolve_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

support::Expected<Paths, Error> Paths::resolve_from(const char* xdg_data_home, const char* home) {
  std::filesystem::path base;
  // An empty variable counts as unset. With only HOME=/home/u, the database path is
  // /home/u/.local/share/orbivel/production/agent.sqlite.
  if (xdg_data_home != nullptr && *xdg_data_home != '\0') {
    base = xdg_data_home;
  } else if (home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local/share";
  } else {
    return support::unexpected(Error("Cannot locate the OS user data directory"));
  }
  // A relative base would depend on the working directory. A relative XDG_DATA_HOME ends in this
  // error and does not fall back to HOME.
  if (!base.is_absolute()) {
    return support::unexpected(Error("The OS user data directory must be absolute"));
  }
  std::filesystem::path data_dir = base / "orbivel" / "production";
  return Paths{data_dir, data_dir / "agent.sqlite", data_dir / "adapters",
               data_dir / "attachments"};
}

support::Expected<void, Error> Paths::create() const {
  auto created = support::files::create_private_directory(data_dir);
  if (!created) return support::unexpected(Error(created.error().message));
  return {};
}

}  // namespace orbivel_agent::data_directory
