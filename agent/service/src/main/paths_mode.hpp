// `orbivel paths`: tells a parent process where this agent keeps its data, creating nothing.
#pragma once

#include "data_directory/error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

// Resolves the data directory, reads the saved identity's fingerprint if there is a usable one
// (any problem with it only leaves the fingerprint out), and prints the reply.
support::Expected<void, Error> run_paths();

}  // namespace orbivel_agent
