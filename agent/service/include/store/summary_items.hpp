// Reads of the transcript projection for the agent's own bookkeeping: the few items that decide
// a session's summary, the approvals still waiting for an answer, and the repair of activity a
// restart left running after its turn had ended. None of them checks whether the session is in
// Trash or deleted; an unknown session has no items.
#pragma once

#include <string_view>
#include <vector>

#include "adapter_protocol/item.hpp"
#include "store/error.hpp"
#include "store/sqlite_store.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::store {

// At most three objects {"id", "kind", "status"} in ascending order of their items' last seq
// (ties in the order turn, pending interaction, notice): the latest turn; while that turn runs,
// the pending approval or question of it with the greatest last seq; and a failed notice that
// came after the turn's last event (or any failed notice when the session has no turn).
StoreResult<std::vector<support::json::Value>> session_summary_items(const SqliteStore& store,
                                                                     std::string_view session_id);

// Every approval whose projected status is "pending", in no particular order. A stored payload
// that is not an item fails the whole read.
StoreResult<std::vector<adapter_protocol::item::Item>> pending_approval_items(
    const SqliteStore& store, std::string_view session_id);

// The same for questions.
StoreResult<std::vector<adapter_protocol::item::Item>> pending_question_items(
    const SqliteStore& store, std::string_view session_id);

// Closes, in one transaction, every command, tool, file change and reasoning item still running
// while its turn has ended, each with a closing event. A second call finds nothing to close.
StoreResult<void> repair_ended_activity(const SqliteStore& store, std::string_view session_id);

}  // namespace orbivel_agent::store
