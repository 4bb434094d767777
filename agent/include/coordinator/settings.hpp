// Every limit of the coordinator, with the system's values. Tests shorten them.
#pragma once

#include <cstddef>

#include "authentication/endpoint.hpp"
#include "harness/settings.hpp"

namespace orbivel_agent::coordinator {

struct CoordinatorSettings {
  // Threads that run coordinator entries for connection coroutines (run_blocking).
  std::size_t blocking_workers = 8;
  // The pooled adapter processes the coordinator starts.
  harness::HarnessSettings harness;
  // The sign-in endpoints it creates.
  authentication::EndpointSettings authentication;
};

}  // namespace orbivel_agent::coordinator
