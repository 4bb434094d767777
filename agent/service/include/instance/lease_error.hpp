// Why the single-instance lease was not taken, with what it learnt of the running agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "data_directory/error.hpp"

namespace orbivel_agent::instance {

// How far the last attempt to reach the running agent got: stage, reason and probes started.
struct DiscoveryDiagnostic {
  std::uint64_t attempts = 0;
  std::string reason;
  std::string stage;
};

// Why acquisition failed. `discovery` is set, beside an error of code kUnavailableCode, only
// when the running agent stayed out of reach for the whole limit; the parent process receives it
// in the error record.
struct LeaseError {
  Error error;
  std::optional<DiscoveryDiagnostic> discovery;

  LeaseError() = default;
  LeaseError(Error failure) : error(std::move(failure)) {}  // NOLINT: every failure passes up
};

}  // namespace orbivel_agent::instance
