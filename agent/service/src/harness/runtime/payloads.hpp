// The formats the runtime writes: the payload of every stored "harness.item" event, the
// "harness.content" stream frame, the items the agent makes itself, and the pure rules of the
// pump (who owns a notification, how streamed text joins a settled item).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "adapter_protocol/item.hpp"

namespace orbivel_agent::harness::runtime {

using adapter_protocol::item::Item;
using adapter_protocol::item::ItemStatus;

inline constexpr std::string_view kItemEventKind = "harness.item";
inline constexpr std::string_view kContentKind = "harness.content";
inline constexpr std::string_view kBootstrapNoticeId = "harness-error";

// The item's compact JSON: "id", "kind", "status", then "presentation" and "body" when present.
std::string item_payload(const Item& item);

// {"itemId","channel","text"} in this order.
std::string content_payload(std::string_view item_id, std::string_view channel,
                            std::string_view text);

// A "turn" item: presentation {"category":"turn","status": status_text}, body {"state":
// status_text} with "stopReason" when one is given.
Item turn_item(std::string_view turn_id, ItemStatus status, std::string_view status_text,
               std::optional<std::string_view> stop_reason = std::nullopt);

// The failed notice "harness-error" with body {"reason": reason}.
Item bootstrap_notice(std::string_view reason);

// Folds the text streamed for a settled "message" or "reasoning" item into it, unless the
// adapter's own text is there already.
void merge_settled_text(Item& item, const std::optional<std::string>& streamed);

// A "turn" notification belongs to this runtime only for one of its started turns of its
// provider session; an adapter request also when it names no turn.
bool owns_turn(const std::optional<std::string>& record_session,
               const std::optional<std::string>& runtime_session, std::string_view turn_id,
               const std::set<std::string, std::less<>>& started_turns);
bool owns_reverse(const std::optional<std::string>& record_session,
                  const std::optional<std::string>& runtime_session, std::string_view turn_id,
                  const std::set<std::string, std::less<>>& started_turns);

}  // namespace orbivel_agent::harness::runtime
