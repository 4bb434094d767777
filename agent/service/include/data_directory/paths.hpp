// Where the agent keeps its data: one per-user directory, located from the environment.
#pragma once

#include <filesystem>

#include "data_directory/error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::data_directory {

struct Paths {
  std::filesystem::path data_dir;     // <data home>/orbivel/production
  std::filesystem::path database;     // data_dir/agent.sqlite
  std::filesystem::path adapters;     // data_dir/adapters
  std::filesystem::path attachments;  // data_dir/attachments

  // From XDG_DATA_HOME when set and not empty, else HOME/.local/share. Touches no file; a
  // relative base is refused, never replaced by another.
  static support::Expected<Paths, Error> resolve();
  // The same from given values (null for an unset variable).
  static support::Expected<Paths, Error> resolve_from(const char* xdg_data_home, const char* home);

  // Creates data_dir with its missing parents and sets data_dir itself to 0700, at every call.
  // Creates neither `adapters` nor `attachments`.
  support::Expected<void, Error> create() const;
};

}  // namespace orbivel_agent::data_directory
