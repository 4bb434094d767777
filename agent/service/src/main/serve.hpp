// `orbivel serve`: the ordered start-up, the wait for a reason to stop and the ordered shutdown.
//
// serve owns the threads: the I/O threads and the blocking pool it hands to every part, and the
// parts' own workers, each joined when its owner goes (the coordinator's pools and management
// runtime, the adapter owner's workers). In start-up order it opens the paths and the lease, the
// store and the adapter owner, then hands them to the composition root, assemble_agent
// (main/agent.hpp), which builds every other part and starts the accept loop; read it top to
// bottom for where a device's command goes.
#pragma once

#include "main/command.hpp"
#include "main/protocol_records.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

// Runs on the calling (main) thread to the end of the shutdown. Success means exit status 0:
// attached to a running agent, or a shutdown asked for by a signal, the end of standard input or
// the shutdown record.
support::Expected<void, RunError> run_serve(const ServeCommand& command);

}  // namespace orbivel_agent
