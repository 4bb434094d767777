// The `account` mode: the account client driving a child agent.
#pragma once

#include "data_directory/error.hpp"
#include "main/command.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

// Starts this program again as `serve --managed --reuse`, runs the account client against the
// agent that child serves or reports, then closes the child's standard input (its shutdown
// request) and gives it up to 15 s before it is killed. An interrupt or terminate signal ends
// the client at once, as a success.
support::Expected<void, Error> run_account(const AccountCommand& command);

}  // namespace orbivel_agent
