// Transcript items: one entry of a session's transcript (a message, a command run, a tool call,
// a turn, ...) in its current state, as the adapter reports it or the agent makes it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace adapter_protocol::item {

enum class ItemStatus { pending, running, completed, failed, cancelled };

// Completed, failed and cancelled items are settled.
inline bool is_terminal(ItemStatus s) {
  return s == ItemStatus::completed || s == ItemStatus::failed || s == ItemStatus::cancelled;
}

// How a client should show an item; "status" is free text, independent of ItemStatus.
struct Presentation {
  std::string category;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> status;
  bool operator==(const Presentation&) const = default;
};

struct Item {
  std::string id;
  std::string kind;  // any text; see the kinds the agent makes below
  ItemStatus status = ItemStatus::pending;
  std::optional<Presentation> presentation;
  std::optional<support::json::Value> body;  // the adapter's own shape, kept as given

  Item() = default;
  // An item with neither presentation nor body.
  Item(std::string item_id, std::string item_kind, ItemStatus item_status)
      : id(std::move(item_id)), kind(std::move(item_kind)), status(item_status) {}
  bool operator==(const Item&) const = default;
};

// Kinds the agent makes itself or looks for.
namespace kind {
inline constexpr std::string_view kTurn = "turn";
inline constexpr std::string_view kApproval = "approval";
inline constexpr std::string_view kQuestion = "question";
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kFileChange = "file_change";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kReasoning = "reasoning";
}  // namespace kind

std::span<const std::string_view> json_enum_texts(ItemStatus);
const support::json::RecordSpec<Presentation>& json_record(const Presentation*);
const support::json::RecordSpec<Item>& json_record(const Item*);

// Readers and the writer: from the "item" member of a notification, from a stored payload
// (whole text, 127 levels, repeated keys refused, positioned messages), and the compact text
// of a "harness.item" payload ("id", "kind", "status", then "presentation" and "body" only when
// present).
inline support::Expected<Item, support::json::Error> read_item(const support::json::Value& v) {
  return support::json::read<Item>(v);
}
inline support::Expected<Item, support::json::Error> read_item_text(std::string_view text) {
  return support::json::read_text<Item>(text);
}
inline std::string write_item_text(const Item& item) {
  return support::json::write_text(item);
}

}  // namespace adapter_protocol::item
