// Stand-in agents for the reader and discovery tests: /bin/sh scripts in a temporary folder,
// started the way the desktop starts the agent, with a readiness line they can print.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "host/child_process.hpp"
#include "testing/process_fixture.hpp"

namespace orbivel_desktop::testing {

// A valid readiness record line (with its line feed) of the given event.
std::string ready_line(std::string_view event = "ready");
// A valid `paths` reply line with its line feed.
std::string paths_line(std::string_view data_dir = "/data/orbivel/production",
                       std::string_view configuration = "production");

class AgentScripts {
 public:
  // Writes `content` to a file in the folder and answers its path (for scripts to `cat`).
  std::filesystem::path file(std::string_view name, std::string_view content);
  std::filesystem::path script(std::string_view name, std::string_view body);
  // The options that start `script` as the desktop starts an agent: all three streams piped,
  // a process group of its own, a small known environment.
  host::SpawnOptions managed(const std::filesystem::path& script) const;
  host::Environment environment() const;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace orbivel_desktop::testing
