/*
 * Turns items and streamed text into the JSON strings that are stored or sent as frames, builds
 * the items the agent makes itself, and tests whether an adapter message is this runtime's. The
 * functions hold no state, so callers pass in the streamed text, the session ids and the started
 * turns. For a settled item the order matters: merge_settled_text has to run before item_payload,
 * or the stored JSON lacks the streamed text.
 */
#include "harness/runtime/payloads.hpp"

#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::harness::runtime {
namespace json = support::json;
using adapter_protocol::item::Presentation;

std::string item_payload(const Item& item) {
  return adapter_protocol::item::write_item_text(item);
}

std::string content_payload(std::string_view item_id, std::string_view channel,
                            std::string_view text) {
  // Written by hand: the keys keep this order, which a sorted object would change.
  std::string out;
  // Keys, punctuation and the quotes of the three values take 36 characters, so 40 covers a frame
  // without escapes; escaping can still grow the string.
  out.reserve(item_id.size() + channel.size() + text.size() + 40);
  out += "{\"itemId\":";
  bool ok = json::write_string(item_id, out);
  out += ",\"channel\":";
  // The write stands before `ok`, so it runs even after a failure, and one failure keeps `ok`
  // false to the end.
  ok = json::write_string(channel, out) && ok;
  out += ",\"text\":";
  ok = json::write_string(text, out) && ok;
  out += '}';
  return ok ? out : std::string("{}");
}

Item turn_item(std::string_view turn_id, ItemStatus status, std::string_view status_text,
               std::optional<std::string_view> stop_reason) {
  Item item(std::string(turn_id), std::string(adapter_protocol::item::kind::kTurn), status);
  Presentation presentation;
  presentation.category = "turn";
  presentation.status = std::string(status_text);
  item.presentation = std::move(presentation);
  json::Object body;
  body.emplace("state", std::string(status_text));
  // Without a reason the key is left out, not written as null.
  if (stop_reason) body.emplace("stopReason", std::string(*stop_reason));
  item.body = json::Value(std::move(body));
  return item;
}

Item bootstrap_notice(std::string_view reason) {
  Item item(std::string(kBootstrapNoticeId), std::string(adapter_protocol::item::kind::kNotice),
            ItemStatus::failed);
  item.body = json::Value(json::Object{{"reason", std::string(reason)}});
  return item;
}

void merge_settled_text(Item& item, const std::optional<std::string>& streamed) {
  namespace kind = adapter_protocol::item::kind;
  if (item.kind != kind::kMessage && item.kind != kind::kReasoning) return;
  if (!adapter_protocol::item::is_terminal(item.status)) return;
  if (!streamed || streamed->empty()) return;
  if (!item.body) {
    item.body = json::Value(json::Object{{"text", *streamed}});
    return;
  }
  json::Object* body = item.body->if_object();
  if (!body) return;  // a string, number, array or null body stays as the adapter sent it
  if (const json::Value* text = item.body->find("text")) {
    // With "Hello" streamed, a body text of "Hi" stays, while a missing, empty or non-string text
    // becomes "Hello".
    if (const std::string* s = text->if_string(); s && !s->empty()) return;
  }
  body->insert_or_assign("text", *streamed);
}

namespace {
// Two missing ids do not match, so nothing is owned before a provider session is bound.
bool same_session(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}
}  // namespace

bool owns_turn(const std::optional<std::string>& record_session,
               const std::optional<std::string>& runtime_session, std::string_view turn_id,
               const std::set<std::string, std::less<>>& started_turns) {
  return same_session(record_session, runtime_session) && !turn_id.empty() &&
         started_turns.contains(turn_id);
}

bool owns_reverse(const std::optional<std::string>& record_session,
                  const std::optional<std::string>& runtime_session, std::string_view turn_id,
                  const std::set<std::string, std::less<>>& started_turns) {
  return same_session(record_session, runtime_session) &&
         (turn_id.empty() || started_turns.contains(turn_id));
}

}  // namespace orbivel_agent::harness::runtime
