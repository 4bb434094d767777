// The mode dispatch and the process entry's handling of its outcome.
#pragma once

#include <span>
#include <string>

#include "runtime/error.hpp"
#include "main/command.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

// Runs one parsed command to its end.
support::Expected<void, Error> run(const Command& command);

// The whole program: parses `argv`, runs the command and returns the exit status: 0 for
// success and requested help, 1 after an error record, 2 for a usage error.
int run_program(std::span<const std::string> argv);

}  // namespace orbivel_agent
