// The update-operation lock and the prepared update.
//
// `operation` is the outermost lock of the desktop. Window requests, the orderly quit, agent
// start, stop and restart, pairing start and update installation wait for it, then read
// `closing` while they hold it; the quit sets `closing`, which nobody clears, so every later
// holder refuses its work. `prepared` is only ever tried, never waited for.
#pragma once

#include <memory>

#include "support/async/lock.hpp"

namespace orbivel_desktop::updates {
struct PreparedUpdate;
}

namespace orbivel_desktop::main {

struct UpdateState {
  support::async::AsyncLock operation;
  // Read and written only by the holder of `operation`.
  bool closing = false;

  support::async::AsyncLock prepared;
  // Read and written only by the holder of `prepared`; empty until a preparation succeeds.
  std::shared_ptr<const updates::PreparedUpdate> prepared_update;
};

}  // namespace orbivel_desktop::main
