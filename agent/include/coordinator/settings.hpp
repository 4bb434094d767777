// Every limit of the coordinator, with the system's values. Tests shorten them.
#pragma once

#include <cstddef>

namespace orbivel_agent::coordinator {

struct CoordinatorSettings {
  // Threads that run coordinator entries for connection coroutines (run_blocking).
  std::size_t blocking_workers = 8;
};

}  // namespace orbivel_agent::coordinator
