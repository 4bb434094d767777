/*
 * Builds the transcript items that show an approval or question while it is open and after it is
 * settled, and makes the ids that link the two. A caller takes an id once and passes it to both
 * the pending and the settled builder, so the later item refers to the same interaction. The
 * builders fill a JSON body and leave the common fields and presentation to one helper. The id
 * counter is the only state kept here; storing and publishing are left to the caller.
 */
#include "harness/runtime/interaction_items.hpp"

#include <atomic>
#include <cstdint>

#include "harness/runtime/reading.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::harness::runtime {
namespace json = support::json;
using adapter_protocol::item::ItemStatus;
using adapter_protocol::item::Presentation;

namespace {

// Atomic, so requests handled on different threads get different numbers. If an approval without a
// tool call takes 1, the next question becomes "question-2".
std::atomic<std::uint64_t> next_pending_id{1};

// A null `title` leaves the presentation without one, as the settled items do. Any status other
// than pending is shown as "completed".
Item interaction_item(std::string_view id, std::string_view kind, ItemStatus status,
                      std::string_view category, const std::string* title, json::Object body) {
  Item item{std::string(id), std::string(kind), status};
  Presentation presentation;
  presentation.category = std::string(category);
  if (title) presentation.title = *title;
  presentation.status = status == ItemStatus::pending ? "pending" : "completed";
  item.presentation = std::move(presentation);
  item.body = json::Value(std::move(body));
  return item;
}

json::Array strings(const std::vector<std::string>& texts) {
  json::Array out;
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

// A tool call "t7" gives "approval-t7" and uses up no number. A repeated request for the same tool
// call therefore gets the same id and replaces the earlier one's pending entry.
std::string approval_item_id(const caps::RequestApprovalParams& params) {
  if (params.tool_call_id) return "approval-" + *params.tool_call_id;
  return "approval-" + std::to_string(next_pending_id.fetch_add(1));
}

std::string question_item_id() {
  return "question-" + std::to_string(next_pending_id.fetch_add(1));
}

std::string_view decision_text(caps::ApprovalDecision decision) {
  // The enum value is the index into the texts, so their order must match the enumerators.
  return caps::json_enum_texts(decision)[static_cast<std::size_t>(decision)];
}

bool offers(const caps::ApprovalAction& action, caps::ApprovalDecision decision) {
  if (action.id != decision) return false;
  if (decision != caps::ApprovalDecision::allow_for_session) return true;
  // A missing description counts the same as a blank one, and is tested first so that it is not
  // dereferenced.
  return action.scope_description && !blank(*action.scope_description);
}

Item approval_item_pending(std::string_view item_id, const caps::RequestApprovalParams& params) {
  const auto actions = caps::approval_choices(params);
  json::Array action_values;
  json::Array options;
  // "actions" keeps every choice in full, while "options" lists only those that can be answered.
  // With a deny action and an allow_for_session action whose scope is blank, "actions" has two
  // entries and "options" one.
  for (const auto& action : actions) {
    action_values.push_back(json::to_value(action));
    if (action.id != caps::ApprovalDecision::allow_for_session ||
        offers(action, caps::ApprovalDecision::allow_for_session)) {
      options.push_back(std::string(decision_text(action.id)));
    }
  }
  json::Object body;
  body.emplace("actions", std::move(action_values));
  body.emplace("options", std::move(options));
  body.emplace("title", params.title);
  // The key is written even without a tool call, with a null value.
  body.emplace("toolCallId",
               params.tool_call_id ? json::Value(*params.tool_call_id) : json::Value());
  body.emplace("turnId", params.turn_id);
  return interaction_item(item_id, "approval", ItemStatus::pending, "approval", &params.title,
                          std::move(body));
}

Item approval_item_settled(std::string_view item_id, caps::ApprovalDecision decision) {
  return interaction_item(item_id, "approval", ItemStatus::completed, "approval", nullptr,
                          json::Object{{"decision", std::string(decision_text(decision))}});
}

Item question_item_pending(std::string_view item_id, const caps::RequestQuestionParams& params) {
  json::Object body;
  body.emplace("allowCustom", params.allow_custom);
  body.emplace("multiple", params.multiple);
  body.emplace("options", strings(params.options));
  body.emplace("prompt", params.prompt);
  body.emplace("turnId", params.turn_id);
  return interaction_item(item_id, "question", ItemStatus::pending, "notice", &params.prompt,
                          std::move(body));
}

// An empty `answers` gives an empty list, which is how a question closed without a reply is
// stored.
Item question_item_settled(std::string_view item_id, const std::vector<std::string>& answers) {
  return interaction_item(item_id, "question", ItemStatus::completed, "notice", nullptr,
                          json::Object{{"answers", strings(answers)}});
}

}  // namespace orbivel_agent::harness::runtime
