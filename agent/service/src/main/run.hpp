// The mode dispatch and the process entry's handling of its outcome.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "main/command.hpp"
#include "main/protocol_records.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

// Runs one parsed command to its end.
support::Expected<void, RunError> run(const Command& command);

// The whole program: parses `argv`, runs the command and returns the exit status: 0 for
// success and requested help, 1 after an error record, 2 for a usage error. Only a test build
// of the program gives `control_plane_url`: `serve` then links to it in place of the build's;
// and `catalog_base_url`, read in place of the build's catalog service.
int run_program(std::span<const std::string> argv,
                std::optional<std::string> control_plane_url = std::nullopt,
                std::optional<std::string> catalog_base_url = std::nullopt);

}  // namespace orbivel_agent
