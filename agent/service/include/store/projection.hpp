// The transcript projection: per item of a session its latest state (`transcript_items`) and
// every stored version (`transcript_versions`), kept from the "harness.item" events of the log
// so that history pages show each item as it stood at a snapshot.
//
// Everything runs on the locked connection; record_item and close_ended_activity inside the
// caller's transaction, initialize in its own.
#pragma once

#include <optional>
#include <string_view>

#include "agent_protocol_contracts/rpc/session_output.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::store::history {

using agent_protocol_contracts::rpc::Event;

inline constexpr std::string_view kClosedActivityReason =
    "The owning turn ended before this item finished.";

// An item payload as the projection reads it; nothing when it is not JSON.
std::optional<support::json::Value> parse_item(std::string_view payload);

// Creates the transcript tables when missing and, unless the projection is marked complete,
// rebuilds it from the whole event log in one immediate transaction; a failed rebuild leaves
// the earlier projection and no mark, so the next opening tries again.
StoreResult<void> initialize(sqlite::Connection& connection);

// Projects one event. Only "harness.item" events with a non-empty text "id" count; a version
// at or below the item's latest projected seq changes nothing. `payload` is the event's
// payload already parsed (nothing when it is not JSON).
StoreResult<void> record_item(sqlite::Connection& connection, const Event& event,
                              const support::json::Value* payload);
StoreResult<void> record_item(sqlite::Connection& connection, const Event& event);

// Appends a closing "harness.item" event for every "command", "tool", "file_change" or
// "reasoning" item still running while its owning turn has ended (only that turn's items when
// `turn_id` is given), in passes of at most 128 items until none is left.
StoreResult<void> close_ended_activity(sqlite::Connection& connection, std::string_view session_id,
                                       std::optional<std::string_view> turn_id);

}  // namespace orbivel_agent::store::history
