// Cutting items down for display, and folding a new item version onto the stored one.
//
// History pages and events sent to clients stay small however large an item grows; the full
// content stays in the session store and is fetched as detail chunks. Nothing here recurses
// over a JSON value, so an item nested arbitrarily deep cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_protocol_contracts/rpc/session_output.hpp"
#include "agent_protocol_core/history/records.hpp"
#include "support/json/value.hpp"

namespace agent_protocol_core::history {

// Limits, in bytes of UTF-8 (compact JSON for bodies and payloads) or in elements.
inline constexpr std::size_t kClipStringBytes = 4096;
inline constexpr std::size_t kClipArrayElements = 32;
inline constexpr std::size_t kClipObjectLevel = 12;  // objects at this level or deeper: null
inline constexpr std::size_t kPreviewBodyBytes = 32768;
inline constexpr std::size_t kEventPayloadBytes = 32768;

inline constexpr std::string_view kItemEventKind = "harness.item";
inline constexpr std::string_view kSavedContentText = "Open saved content to view this item.";
inline constexpr std::string_view kDetailAvailableMember = "historyDetailAvailable";
// Item payloads of events are read with at most this many nesting levels; a deeper one is not
// read, and passes through as a payload that is not JSON does.
inline constexpr std::uint32_t kItemPayloadDepth = 128;

// The replacement body: {"text":"Open saved content to view this item."}.
support::json::Value saved_content_body();

// Cuts `value`, at nesting level `level` (0 for the root), in place: strings longer than
// kClipStringBytes to their longest prefix ending on a character boundary, arrays to their
// first kClipArrayElements elements, objects at kClipObjectLevel or deeper to null. True when
// anything was cut.
bool clip(support::json::Value& value, std::size_t level = 0);

// The history form of an item: "presentation" and "body" clipped, a body still longer than
// kPreviewBodyBytes replaced by saved_content_body(); `detail_available` tells whether
// anything was cut. Pending approvals and questions pass untouched.
HistoryItem preview(std::uint64_t first_seq, std::uint64_t last_seq, support::json::Value item);

// The history form of an event: a "harness.item" payload previewed and rewritten as compact
// JSON (with "historyDetailAvailable": true when cut); any other payload longer than
// kEventPayloadBytes becomes "{}". Only the payload changes.
agent_protocol_contracts::rpc::Event preview_event(agent_protocol_contracts::rpc::Event event);
// The same, made of `event` where it stands.
void preview_event_in_place(agent_protocol_contracts::rpc::Event& event);

// The version to store when `next` (an object) follows `previous`: body members and a whole
// body or presentation that `next` lacks are taken from `previous`.
support::json::Value fold_item(std::optional<support::json::Value> previous,
                               support::json::Value next);

}  // namespace agent_protocol_core::history
