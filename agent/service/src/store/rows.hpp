// The row readers shared by the store's queries: which column becomes which field, through the
// strict column readers of sqlite.hpp. A row that fails a conversion fails the whole read, and
// a read of many rows returns the first failure and no partial list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/rpc/session_output.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace orbivel_agent::store::rows {

using agent_protocol_contracts::rpc::Event;

// The columns every event read selects, in the reader's order.
#define ORBIVEL_STORE_EVENT_COLUMNS "session_id, seq, event_id, kind, command_id, payload"

// session_id text, seq unsigned, event_id text, kind text, command_id optional text, payload
// bytes, starting at `first` (a NULL command id gives an event without one).
StoreResult<Event> event(const sqlite::Row& row, int first = 0);

// Every remaining row of `statement` as an event, in the order SQLite yields them; room for
// `expected` of them is made first (a window's limit, say).
StoreResult<std::vector<Event>> events(sqlite::Statement& statement, std::size_t expected = 0);

// A stored command outcome as the seq of its event: an optional "+", then decimal digits only,
// without overflow; anything else is none.
std::optional<std::uint64_t> outcome_seq(std::string_view outcome);

// One text column per row.
StoreResult<std::vector<std::string>> texts(sqlite::Statement& statement);

// The one optional row of `statement` read by `read`, or nothing when there is no row.
template <typename Read>
auto optional_row(sqlite::Statement& statement, Read read)
    -> StoreResult<std::optional<typename decltype(read(statement.row()))::value_type>> {
  using T = typename decltype(read(statement.row()))::value_type;
  auto stepped = statement.step();
  SUPPORT_RETURN_IF_ERROR(stepped);
  if (!*stepped) return std::optional<T>();
  auto value = read(statement.row());
  SUPPORT_RETURN_IF_ERROR(value);
  return std::optional<T>(std::move(*value));
}

}  // namespace orbivel_agent::store::rows
