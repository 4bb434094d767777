// The changes the coordinator makes to a session's summary through SessionHub::update_summary.
// They are plain values applied under the hub's summaries lock, so nothing foreign ever runs
// while that lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent_protocol_core/multi/hub/event_store.hpp"
#include "agent_protocol_core/multi/hub/summary.hpp"
#include "support/json/value.hpp"

namespace agent_protocol_core::multi::hub {

// Fold one transcript item, with the session's attention record when the store has one.
struct FoldItem {
  support::json::Value item;
  std::optional<SessionAttention> attention;
};
struct SwitchHarness {
  std::string harness;
};
struct Rename {
  std::string title;
};
// Raises last_read_seq to `seq`; never lowers it.
struct MarkRead {
  std::uint64_t seq = 0;
};

using SummaryChange = std::variant<FoldItem, SwitchHarness, Rename, MarkRead>;

// The item fold: takes the attention record's activity (last_read_seq only upwards), then sets
// status, active turn and pending interaction from the item's "kind", "status" and "id".
void apply_item_to_meta(SummaryMeta& meta, const support::json::Value& item,
                        const std::optional<SessionAttention>& attention);

void apply_change(SummaryMeta& meta, const SummaryChange& change);

}  // namespace agent_protocol_core::multi::hub
