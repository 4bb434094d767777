/*
 * Describes the JSON form of items and their presentation through one table of enum texts and two
 * static field specs, chosen by the type of an argument whose value is never read.
 */
#include "adapter_protocol/item.hpp"

namespace adapter_protocol::item {

namespace json = support::json;

std::span<const std::string_view> json_enum_texts(ItemStatus) {
  // One spelling only: "cancelled" with two l.
  static constexpr std::string_view texts[] = {"pending", "running", "completed", "failed",
                                               "cancelled"};
  // The span refers to static storage, so it outlives the call; a plain local array would leave it
  // dangling.
  return texts;
}

const json::RecordSpec<Presentation>& json_record(const Presentation*) {
  static const json::RecordSpec<Presentation> spec{
      "Presentation",
      {json::required<&Presentation::category>("category"),
       json::optional<&Presentation::title>("title"),
       json::optional<&Presentation::subtitle>("subtitle"),
       json::optional<&Presentation::status>("status")}};
  return spec;
}

// `presentation` and `body` may both be missing, so code that uses an item must test them first.
const json::RecordSpec<Item>& json_record(const Item*) {
  static const json::RecordSpec<Item> spec{
      "Item",
      {json::required<&Item::id>("id"), json::required<&Item::kind>("kind"),
       json::required<&Item::status>("status"), json::optional<&Item::presentation>("presentation"),
       json::optional<&Item::body>("body")}};
  return spec;
}

}  // namespace adapter_protocol::item
