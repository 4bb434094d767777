// `orbivel serve`: the ordered start-up, the wait for a reason to stop and the ordered shutdown.
#pragma once

#include "main/command.hpp"
#include "runtime/error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

// Runs on the calling (main) thread to the end of the shutdown. Success means exit status 0:
// attached to a running agent, or a shutdown asked for by a signal, the end of standard input or
// the shutdown record.
support::Expected<void, Error> run_serve(const ServeCommand& command);

}  // namespace orbivel_agent
