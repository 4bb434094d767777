// The harness row of a session: which adapter serves it, the adapter's provider session and
// resumable state, the selected model and reasoning option, and the turn that is running.
//
// The harness runtime reads and writes the row as its provider session changes and records the
// running turn; the coordinator asks whether a session may still change its coding agent and
// moves an empty session to another one. Every operation holds the store's connection lock from
// start to end; writes to a session that is in Trash or permanently deleted are refused with
// "session is in Trash" or "session was permanently deleted", reads never are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/session.hpp"
#include "store/error.hpp"
#include "store/harness_switch.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store {

inline constexpr std::string_view kSwitchRefused =
    "Existing sessions can\u2019t switch coding agents yet.";
inline constexpr std::string_view kHarnessChanged =
    "The session coding agent changed. Reload before sending.";

struct HarnessSessionRow {
  std::string session_id;
  std::string adapter_id;
  std::string workspace;
  std::optional<std::string> provider_session_id;
  // Stored as its compact JSON text; a stored text that does not read gives none.
  std::optional<adapter_protocol::capabilities::AdapterState> adapter_state;
  std::optional<std::string> model_id;
  std::optional<std::string> reasoning_option_id;
  std::optional<std::string> active_turn_id;

  bool operator==(const HarnessSessionRow&) const = default;
};

// The session's row, or none.
StoreResult<std::optional<HarnessSessionRow>> load_harness_session(const SqliteStore& store,
                                                                   std::string_view session_id);

// Inserts the row or replaces every column of the stored one, `active_turn_id` included: a row
// without an active turn clears a recorded one.
StoreResult<void> save_harness_session(const SqliteStore& store, const HarnessSessionRow& row);

// Inserts the row or replaces its provider fields (adapter, workspace, provider session,
// adapter state, model, reasoning option), leaving the stored `active_turn_id` as it stands at
// the moment of the write; `row.active_turn_id` is not used. For the runtime's saves after a
// provider session changed: a turn that ended (and was cleared) since the caller last read the
// row stays cleared, where passing back the turn it read would bring it back.
StoreResult<void> save_harness_provider(const SqliteStore& store, const HarnessSessionRow& row);

// Sets or clears the active turn; a session without a row is left as it is.
StoreResult<void> set_active_turn(const SqliteStore& store, std::string_view session_id,
                                  const std::optional<std::string>& turn_id);

// The switch rule (harness_switch.hpp) on the stored session.
StoreResult<bool> can_switch_harness(const SqliteStore& store, std::string_view session_id);

// Ids of the session's turn items whose projected status is "running", in no particular order.
StoreResult<std::vector<std::string>> unfinished_turn_ids(const SqliteStore& store,
                                                          std::string_view session_id);

// Moves a session without history to the adapter of `row`, in one transaction: refused with
// kSwitchRefused when the switch rule says no, and with kHarnessChanged unless the session's
// row in session_meta names `expected_harness`. Writes the harness row without an active turn
// and forgets the applied permission state (the requested mode and its revision stay).
StoreResult<void> replace_empty_harness(const SqliteStore& store, const HarnessSessionRow& row,
                                        std::string_view expected_harness);

}  // namespace orbivel_agent::store
