// The idempotency record of agent-level requests: one outcome per (device id, request id),
// stored in the transaction of the change it describes. Every kind of agent-level request of a
// device shares the one namespace. Routines for the store's own operations, on a connection the
// caller has locked (inside its transaction).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace orbivel_agent::store::agent_commands {

inline constexpr std::string_view kOk = "ok";

// The stored outcome bytes, or none.
StoreResult<std::optional<std::string>> outcome(sqlite::Connection& connection,
                                                std::string_view device_id,
                                                std::string_view request_id);

// Whether an outcome is stored, without reading it.
StoreResult<bool> recorded(sqlite::Connection& connection, std::string_view device_id,
                           std::string_view request_id);

// A plain insert: a second outcome for the same key fails with SQLite's constraint message.
StoreResult<void> insert(sqlite::Connection& connection, std::string_view device_id,
                         std::string_view request_id, std::string_view outcome);

}  // namespace orbivel_agent::store::agent_commands
