// `orbivel serve`: the ordered start-up, the wait for a reason to stop and the ordered shutdown.
//
// serve owns the threads: the I/O threads and the blocking pool it hands to every part, and the
// parts' own workers, each joined when its owner goes (the coordinator's pools and management
// runtime, the adapter owner's workers). In start-up order it opens the paths and the lease, the
// store and the adapter owner, then lan::bind_persistent (lan/runtime.hpp) binds the listeners,
// opens the identity, the access table and the account link, builds the coordinator with its
// session hub (the hub holds the coordinator only weakly), restores the sessions and starts the
// accept loop with the relay connector beside it.
//
// A device's envelope, from there: the accept loop admits the socket (lan/listener.hpp), the
// connection (lan/connection.hpp) reads one envelope at a time, and agent_protocol_contracts/
// rpc/methods.hpp says who answers its method; the connection runs that owner's work on the
// blocking pool between two checks that the socket is still the device's route.
#pragma once

#include "data_directory/error.hpp"
#include "main/command.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

// Runs on the calling (main) thread to the end of the shutdown. Success means exit status 0:
// attached to a running agent, or a shutdown asked for by a signal, the end of standard input or
// the shutdown record.
support::Expected<void, Error> run_serve(const ServeCommand& command);

}  // namespace orbivel_agent
