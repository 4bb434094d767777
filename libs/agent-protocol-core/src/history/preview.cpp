/*
 * Shortens history items and item events to a form small enough to list, and folds successive
 * states of an item into one. An item passes through clip, which trims its presentation and body
 * in place, then through a size check that swaps a body still too large for a fixed text;
 * detail_available records that something was cut. Event payloads take the same path between a
 * parse and a rewrite. Dropped values go to walk::release, since they may nest deeply.
 */
#include "agent_protocol_core/history/preview.hpp"

#include <string>
#include <utility>
#include <vector>

#include "json_walk.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"

namespace agent_protocol_core::history {
namespace json = support::json;
namespace {

bool string_member_is(const json::Value& v, std::string_view key, std::string_view text) {
  const json::Value* member = v.find(key);
  const std::string* s = member ? member->if_string() : nullptr;
  return s && *s == text;
}

// Pending approvals and questions are shown whole: the client must be able to answer them.
bool exempt_from_preview(const json::Value& item) {
  return (string_member_is(item, "kind", "approval") ||
          string_member_is(item, "kind", "question")) &&
         string_member_is(item, "status", "pending");
}

}  // namespace

json::Value saved_content_body() {
  json::Object body;
  body.emplace("text", std::string(kSavedContentText));
  return json::Value(std::move(body));
}

// Trims in place and answers whether anything was cut. Levels count arrays as well as objects: for
// a body at level 0, an array member is at 1 and an object in that array at 2. Only objects are
// cut by level; nested arrays are followed further down.
bool clip(json::Value& value, std::size_t level) {
  struct Pending {
    json::Value* value;
    std::size_t level;
  };
  bool changed = false;
  std::vector<Pending> pending{{&value, level}};
  while (!pending.empty()) {
    // Copied out before pop_back, because the children pushed below may overwrite or reallocate
    // the slot.
    auto [v, d] = pending.back();
    pending.pop_back();
    if (std::string* s = v->if_string()) {
      if (s->size() > kClipStringBytes) {
        // Steps back to the start of a character: if a three-byte one begins at kClipStringBytes -
        // 1, the byte at the limit is a continuation, so end drops by one and the whole character
        // goes.
        std::size_t end = kClipStringBytes;
        while (end > 0 && support::encoding::is_utf8_continuation((*s)[end])) --end;
        s->resize(end);
        changed = true;
      }
    } else if (json::Array* a = v->if_array()) {
      if (a->size() > kClipArrayElements) {
        for (std::size_t i = kClipArrayElements; i < a->size(); ++i)
          walk::release(std::move((*a)[i]));
        // Done before the elements are queued: pending holds pointers into the array, and those to
        // removed elements would dangle.
        a->resize(kClipArrayElements);
        changed = true;
      }
      for (json::Value& element : *a) {
        if (element.is_string() || element.is_array() || element.is_object()) {
          pending.push_back({&element, d + 1});
        }
      }
    } else if (json::Object* o = v->if_object()) {
      if (d >= kClipObjectLevel) {
        walk::release(std::move(*v));
        *v = json::Value();
        changed = true;
        continue;
      }
      for (auto& member : *o) {
        json::Value& m = member.second;
        if (m.is_string() || m.is_array() || m.is_object()) pending.push_back({&m, d + 1});
      }
    }
  }
  return changed;
}

HistoryItem preview(std::uint64_t first_seq, std::uint64_t last_seq, json::Value item) {
  HistoryItem out;
  out.first_seq = first_seq;
  out.last_seq = last_seq;
  json::Object* o = item.if_object();
  if (o && !exempt_from_preview(item)) {
    bool cut = false;
    if (auto p = o->find("presentation"); p != o->end()) cut |= clip(p->second, 0);
    if (auto b = o->find("body"); b != o->end()) {
      cut |= clip(b->second, 0);
      std::string scratch;
      // Measured after clipping, as many short members can still add up to a large body.
      const walk::Size size = walk::compact_size(b->second, kPreviewBodyBytes, scratch);
      if (!size.within || !size.valid) {
        walk::release(std::move(b->second));
        b->second = saved_content_body();
        cut = true;
      }
    }
    out.detail_available = cut;
  }
  // Moved last, since o points into item.
  out.item = std::move(item);
  return out;
}

agent_protocol_contracts::rpc::Event preview_event(agent_protocol_contracts::rpc::Event event) {
  preview_event_in_place(event);
  return event;
}

void preview_event_in_place(agent_protocol_contracts::rpc::Event& event) {
  if (event.kind == kItemEventKind) {
    json::ParseOptions options;
    options.max_depth = kItemPayloadDepth;
    auto parsed = json::parse(event.payload, options);
    if (!parsed) return;
    HistoryItem shown = preview(event.seq, event.seq, std::move(*parsed));
    if (json::Object* o = shown.item.if_object(); o && shown.detail_available) {
      o->insert_or_assign(std::string(kDetailAvailableMember), true);
    }
    std::string payload;
    json::TextWriter w(payload);
    walk::write_value(shown.item, w);
    if (w.ok()) event.payload = std::move(payload);
    walk::release(std::move(shown.item));
    return;
  }
  if (event.payload.size() > kEventPayloadBytes) event.payload = "{}";
}

// Members of next win and previous fills the gaps: an old body {"a":1,"b":2} under a new {"b":3}
// gives a 1 and b 3, as emplace skips existing keys. Bodies merge one level deep, and only if both
// are objects; presentation is carried over whole, and only when next has none.
json::Value fold_item(std::optional<json::Value> previous, json::Value next) {
  if (!previous) return next;
  json::Object* n = next.if_object();
  json::Object* p = previous->if_object();
  if (n && p) {
    // Members are moved out of `previous`, which is dropped afterwards.
    auto new_body = n->find("body");
    auto old_body = p->find("body");
    if (old_body != p->end()) {
      json::Object* nb = new_body != n->end() ? new_body->second.if_object() : nullptr;
      json::Object* pb = old_body->second.if_object();
      if (nb && pb) {
        for (auto& member : *pb) nb->emplace(member.first, std::move(member.second));
      } else if (new_body == n->end()) {
        n->emplace("body", std::move(old_body->second));
      }
    }
    if (!n->contains("presentation")) {
      if (auto old = p->find("presentation"); old != p->end()) {
        n->emplace("presentation", std::move(old->second));
      }
    }
  }
  walk::release(std::move(*previous));
  return next;
}

}  // namespace agent_protocol_core::history
