/*
 * Keeps the transcript of one selected conversation as a state machine: events go in through
 * dispatch, and the answer carries the new revision, the generation and a list of effects for the
 * host to carry out. Loaded windows, saved updates and stream frames end up in one bounded item
 * map, mostly by way of upsert, which guards the item count and the text budget. The revision
 * rises with visible changes and lets patch_since send differences; the generation rises when the
 * session changes or the transport resets, so that late events can be told apart. At most one load
 * request is pending, and a window, a failure, a timer or a cancellation ends it. After each
 * applied event the display order is rebuilt, and the readers rely on that order matching the map.
 * Once a counter reaches its 32-bit limit, dispatch answers with an error from then on.
 */
#include "libclient/conversation_workflow.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace {

using Limits = ConversationLimits;
using Text = std::optional<std::string>;

constexpr std::string_view kSavedContentOnly = "Open saved content to view this item.";

using fields::effect;
using fields::put;
using fields::text_of;

using fields::token_effect;

// A missing member and one that is not an unsigned number give the same empty answer, so callers
// need a single check for both.
std::optional<std::uint64_t> number_member(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_u64()) return std::nullopt;
  return *value->if_u64();
}

bool flag_member(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value && value->if_bool() && *value->if_bool();
}

// Values beyond 32 bits are refused rather than truncated: 4294967296 would otherwise turn into 0
// and could match a real generation or token.
std::optional<std::uint32_t> u32_member(const Json& object, std::string_view name) {
  auto value = number_member(object, name);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t cut_point(const std::string& text, std::size_t limit) {
  // Looks at the first byte that would be dropped. If that byte continues a character, the cut
  // moves back to the character's start: with a limit of 10 and a two-byte character at bytes 9
  // and 10, the result is 9. The text must be at least `limit` bytes long.
  std::size_t end = limit;
  while (end > 0 && support::encoding::is_utf8_continuation(text[end])) --end;
  return end;
}

// Cuts long texts and arrays and drops deep objects; answers whether anything was cut.
bool compact(Json& value, std::size_t depth) {
  bool cut = false;
  if (std::string* text = value.if_string()) {
    if (text->size() > Limits::kTextCut) {
      text->resize(cut_point(*text, Limits::kTextCut));
      cut = true;
    }
  } else if (support::json::Array* array = value.if_array()) {
    if (array->size() > Limits::kArrayCut) {
      array->resize(Limits::kArrayCut);
      cut = true;
    }
    // The recursive call stands left of the `||` on purpose: the other way round, the first cut
    // would short-circuit the rest and leave later elements uncompacted. The array was shortened
    // beforehand, so dropped elements cost no work.
    for (Json& element : *array) cut = compact(element, depth + 1) || cut;
  } else if (support::json::Object* object = value.if_object()) {
    // The root has depth 0, and arrays count as levels too. An object found at kDepthCut or deeper
    // becomes null, while texts and arrays at that depth are still kept and shortened.
    if (depth >= Limits::kDepthCut) {
      value = Json(nullptr);
      return true;
    }
    for (auto& [key, member] : *object) cut = compact(member, depth + 1) || cut;
  }
  return cut;
}

std::string json_text(const Json& value) {
  std::string text;
  support::json::write(value, text);
  return text;
}

}  // namespace

// This sum is the unit of the text budget. Entry::bytes and budget_ must both be derived from it,
// so a new text field has to be added here to be counted. Sequence numbers and flags are not
// counted.
std::size_t ConversationItem::text_bytes() const {
  return session_id.size() + item_id.size() + kind.size() + status.size() + content.size() +
         (title ? title->size() : 0) + (live_preview ? live_preview->size() : 0);
}

Json ConversationItem::to_json() const {
  Json value;
  value["session_id"] = Json(session_id);
  value["item_id"] = Json(item_id);
  value["first_seq"] = Json(first_seq);
  value["last_seq"] = Json(last_seq);
  value["kind"] = Json(kind);
  value["status"] = Json(status);
  put(value, "title", title);
  // Content is already serialised JSON, so it goes out as a text that the reader parses again, not
  // as a nested object.
  value["content"] = Json(content);
  put(value, "live_preview", live_preview);
  value["preview_incomplete"] = Json(preview_incomplete);
  return value;
}

Json ConversationHeader::to_json() const {
  Json value;
  value["revision"] = Json(revision);
  value["generation"] = Json(generation);
  put(value, "session_id", session_id);
  value["source_revision"] = Json(source_revision);
  value["read_through_seq"] = Json(read_through_seq);
  value["connected"] = Json(connected);
  value["read_only"] = Json(read_only);
  value["loaded"] = Json(loaded);
  value["loading"] = Json(loading);
  value["has_more"] = Json(has_more);
  value["has_newer"] = Json(has_newer);
  value["following_latest"] = Json(following_latest);
  value["can_load_older"] = Json(can_load_older);
  value["can_retry"] = Json(can_retry);
  put(value, "error", error);
  return value;
}

// Turns a recorded item into the transcript's form: the body is shortened, serialised into
// content, and marked when more detail exists elsewhere. The answer is empty when the record has
// no usable id. The session id stays empty here; on_window or upsert fills it in.
std::optional<ConversationItem> convert_recorded_item(const Json& record, std::uint64_t first_seq,
                                                      std::uint64_t last_seq,
                                                      bool detail_available) {
  const std::string* id = text_of(record, "id");
  if (!id || id->empty()) return std::nullopt;
  ConversationItem item;
  item.item_id = *id;
  const std::string* kind = text_of(record, "kind");
  const std::string* status = text_of(record, "status");
  item.kind = kind ? *kind : "unknown";
  item.status = status ? *status : "unknown";
  if (const Json* presentation = record.find("presentation")) {
    if (const std::string* title = text_of(*presentation, "title")) item.title = *title;
  }
  Json body = record.find("body") ? *record.find("body") : Json(nullptr);
  bool cut = false;
  // An open approval or question is shown whole: its choices must not be cut.
  const bool open_request =
      (item.kind == "approval" || item.kind == "question") && item.status == "pending";
  if (!open_request) {
    cut = compact(body, 0);
    // Shortening single texts and arrays does not bound their sum, since many short members can
    // still add up. The serialised size is therefore checked afterwards, and an oversized body is
    // replaced as a whole by a short notice.
    if (json_text(body).size() > Limits::kBodyBytes) {
      support::json::Object replaced;
      replaced.emplace("text", Json(kSavedContentOnly));
      body = Json(std::move(replaced));
      cut = true;
    }
  }
  if (detail_available || cut) {
    // The marker needs an object to live in. A plain text body "abc" becomes an object whose
    // "text" is "abc"; a null, number or array body leaves nothing but the marker.
    if (!body.is_object()) {
      support::json::Object wrapped;
      if (const std::string* text = body.if_string()) wrapped.emplace("text", Json(*text));
      body = Json(std::move(wrapped));
    }
    body["historyDetailAvailable"] = Json(true);
  }
  item.content = json_text(body);
  item.first_seq = first_seq;
  item.last_seq = last_seq;
  return item;
}

// The starting values count as already used: the first request gets the token start.request + 1,
// and the first change gets start.revision + 1.
ConversationWorkflow::ConversationWorkflow(Counters start) : request_counter_(start.request) {
  header_.revision = start.revision;
  header_.generation = start.generation;
}

const ConversationItem* ConversationWorkflow::item(const std::string& id) const {
  auto found = items_.find(id);
  return found == items_.end() ? nullptr : &found->second.item;
}

// --- Bookkeeping -------------------------------------------------------------------------------

void ConversationWorkflow::touch() {
  // Wrapping round to 0 would make an old revision look current to patch_since, so the workflow
  // stops at the limit. The abilities are not recomputed in that case.
  if (header_.revision == std::numeric_limits<std::uint32_t>::max()) {
    exhausted_ = true;
    return;
  }
  header_.revision += 1;
  recompute_abilities();
}

// Both abilities are derived from the other header fields and are refreshed through touch. Code
// that changes one of those fields must call touch afterwards, or the abilities go stale.
void ConversationWorkflow::recompute_abilities() {
  const bool open = !closed_ && header_.session_id.has_value();
  header_.can_load_older = open && header_.has_more && header_.loaded && header_.connected &&
                           !header_.read_only && !header_.loading;
  header_.can_retry = open && header_.connected && !header_.read_only && !header_.loading &&
                      header_.error.has_value();
}

// Guards events that carry their own generation and session. An event sent before a session change
// or a transport reset bears an older generation and is refused, even if the same session is
// selected again.
bool ConversationWorkflow::current(const Json& event) const {
  auto generation = u32_member(event, "generation");
  const std::string* session = text_of(event, "session_id");
  return !closed_ && generation && *generation == header_.generation && session &&
         selected(*session);
}

// Starts a load if the session, the connection and the absence of another request allow it;
// otherwise it does nothing and reports nothing. A caller that wants to replace a running request
// must call cancel_pending first.
void ConversationWorkflow::issue(std::string_view kind, Effects& effects) {
  if (!header_.session_id || !header_.connected || header_.read_only || pending_) return;
  if (request_counter_ == std::numeric_limits<std::uint32_t>::max()) {
    exhausted_ = true;
    return;
  }
  const std::uint32_t token = ++request_counter_;
  // These fields are set before touch so that the new revision already shows the loading state and
  // both abilities come out false.
  header_.loading = true;
  header_.error.reset();
  touch();
  header_.can_retry = false;
  pending_ = Request{token, header_.generation, std::string(kind), *header_.session_id};
  // The deadline is listed before the request, and both carry the same token. That token is how a
  // later timer or failure event is matched with this request.
  Json schedule = token_effect("schedule", token);
  schedule["delay_ms"] = Json(Limits::kRequestDeadlineMs);
  effects.push_back(std::move(schedule));
  Json request;
  request["token"] = Json(token);
  request["generation"] = Json(pending_->generation);
  request["kind"] = Json(pending_->kind);
  request["session_id"] = Json(pending_->session_id);
  Json out = effect("request");
  out["request"] = std::move(request);
  effects.push_back(std::move(out));
}

// Clears the loading flag but does not raise the revision, because callers usually change more of
// the header and then touch once. Without a pending request it has no effect.
void ConversationWorkflow::cancel_pending(Effects& effects) {
  if (!pending_) return;
  effects.push_back(token_effect("cancel_request", pending_->token));
  effects.push_back(token_effect("cancel_timer", pending_->token));
  pending_.reset();
  header_.loading = false;
}

// The pending request has to be cancelled before touch: can_retry needs loading to be false as
// well as an error to be set.
void ConversationWorkflow::fail_pending(Effects& effects) {
  cancel_pending(effects);
  header_.error = std::string(kConversationLoadFailed);
  touch();
}

// Releases an item's streaming state in three places that must agree: the channel count, the
// stream table and the live entry. The channels are counted before the erase, as preview_count_
// spans the channels of all live items.
void ConversationWorkflow::forget_live(const std::string& item_id) {
  auto found = live_.find(item_id);
  if (found == live_.end()) return;
  preview_count_ -= found->second.channels.size();
  for (const auto& stream : found->second.streams) streams_.erase(stream);
  live_.erase(found);
}

// Removes the streamed text from the items but keeps the items themselves. The answer tells
// whether an item changed, so that the caller can decide on a touch; the stream tables are emptied
// in either case.
bool ConversationWorkflow::drop_previews() {
  bool dropped = false;
  for (auto& [id, entry] : items_) {
    if (!entry.item.live_preview && !entry.item.preview_incomplete) continue;
    entry.item.live_preview.reset();
    entry.item.preview_incomplete = false;
    entry.grew_only = false;
    // The old share is taken out, the size measured anew and added back. An entry of 50 bytes with
    // 20 bytes of preview in a budget of 200 gives 200 - 50 + 30 = 180.
    budget_ -= entry.bytes;
    entry.bytes = entry.item.text_bytes();
    budget_ += entry.bytes;
    changed_.insert(id);
    dropped = true;
  }
  streams_.clear();
  live_.clear();
  preview_count_ = 0;
  return dropped;
}

// The id must not be a reference to the map's own key, because it is still used after the entry is
// erased. That is why callers collect copies of the ids first, which also keeps their loops over
// the map valid.
void ConversationWorkflow::remove_item(const std::string& item_id) {
  auto found = items_.find(item_id);
  if (found == items_.end()) return;
  budget_ -= found->second.bytes;
  items_.erase(found);
  forget_live(item_id);
  changed_.erase(item_id);
  removed_.insert(item_id);
  order_dirty_ = true;
}

void ConversationWorkflow::clear_transcript() {
  for (const auto& [id, entry] : items_) removed_.insert(id);
  items_.clear();
  changed_.clear();
  order_.clear();
  position_.clear();
  // The order is emptied directly here, so the version is raised by hand. Had this been left to
  // rebuild_order, it would compare empty with empty, return early, and the next patch would not
  // know that the order changed.
  order_version_ += 1;
  order_dirty_ = false;
  streams_.clear();
  live_.clear();
  preview_count_ = 0;
  budget_ = 0;
}

// Stores an item if it belongs to the selected session and fits the limits. Refusals happen before
// anything is modified, so a refused item leaves the held one as it was. The result `unchanged`
// covers identical and outdated items, which callers treat as success.
ConversationWorkflow::Upsert ConversationWorkflow::upsert(ConversationItem item) {
  if (!header_.session_id) return Upsert::refused;
  if (item.session_id.empty()) item.session_id = *header_.session_id;
  if (item.session_id != *header_.session_id || item.item_id.empty() ||
      item.first_seq > item.last_seq) {
    return Upsert::refused;
  }
  auto found = items_.find(item.item_id);
  std::size_t old_bytes = 0;
  if (found != items_.end()) {
    const ConversationItem& held = found->second.item;
    if (held == item) return Upsert::unchanged;
    // An older record must not overwrite a newer one. An equal last_seq passes, and on_stream
    // depends on that: it stores a copy of the held item with a new preview under the same
    // sequence numbers.
    if (held.last_seq > item.last_seq) return Upsert::unchanged;
    old_bytes = found->second.bytes;
  } else if (items_.size() >= Limits::kItems) {
    return Upsert::refused;
  }
  const std::size_t bytes = item.text_bytes();
  // An item that is replaced gives back its old share first. With 900 bytes in use, a 300-byte
  // item growing to 350 is checked as 900 - 300 + 350 = 950. The subtraction cannot underflow,
  // since old_bytes is part of budget_.
  if (budget_ - old_bytes + bytes > Limits::kTextBudget) return Upsert::refused;
  if (found == items_.end() || found->second.item.first_seq != item.first_seq) {
    order_dirty_ = true;
  }
  const bool running = item.status == "running";
  const std::string id = item.item_id;
  budget_ = budget_ - old_bytes + bytes;
  Entry& entry = items_[id];
  entry.item = std::move(item);
  entry.bytes = bytes;
  // The item may differ in more than its preview, so the next patch must send it whole instead of
  // as appended text.
  entry.grew_only = false;
  touch();
  changed_.insert(id);
  // A finished item takes no more frames, so its streams and channels are released and no longer
  // count against the limits.
  if (!running) forget_live(id);
  return Upsert::stored;
}

// Sorts by first_seq and breaks ties by id, which makes the order independent of the hash map's
// iteration: b at 5, a at 5 and c at 2 give c, a, b. The version rises only when the sequence of
// ids really differs.
void ConversationWorkflow::rebuild_order() {
  if (!order_dirty_) return;
  order_dirty_ = false;
  std::vector<std::string> order;
  order.reserve(items_.size());
  for (const auto& [id, entry] : items_) order.push_back(id);
  std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    const std::uint64_t fa = items_.at(a).item.first_seq;
    const std::uint64_t fb = items_.at(b).item.first_seq;
    return fa != fb ? fa < fb : a < b;
  });
  if (order == order_) return;
  order_ = std::move(order);
  position_.clear();
  for (std::size_t n = 0; n < order_.size(); ++n) position_.emplace(order_[n], n);
  order_version_ += 1;
}

// --- Events ------------------------------------------------------------------------------------

Outcome ConversationWorkflow::dispatch(const Json& event) {
  // The counters are checked both before and after the event, because the event itself may use up
  // the last number. In that case the caller gets the error instead of the effects.
  if (exhausted_) return support::fail("exhausted", std::string(kConversationCountersExhausted));
  if (!event.is_object() || !text_of(event, "type")) {
    return support::fail("invalid_argument", "conversation event: type must be a text");
  }
  Effects effects;
  bool accepted = false;
  if (!closed_) accepted = apply(event, effects);
  // Runs once per event, however many items it touched, and before the second counter check, so
  // that order_ and items_ agree even when the event ends in an error. The readers look ids up
  // with at() and would throw otherwise.
  rebuild_order();
  if (exhausted_) return support::fail("exhausted", std::string(kConversationCountersExhausted));
  Json out;
  out["revision"] = Json(header_.revision);
  out["generation"] = Json(header_.generation);
  out["accepted"] = Json(accepted);
  support::json::Array list(std::make_move_iterator(effects.begin()),
                            std::make_move_iterator(effects.end()));
  out["effects"] = Json(std::move(list));
  return out;
}

bool ConversationWorkflow::apply(const Json& event, Effects& effects) {
  const std::string& type = *text_of(event, "type");
  if (type == "context") {
    on_context(event, effects);
    return true;
  }
  if (type == "reset_transport") {
    on_reset_transport(effects);
    return true;
  }
  if (type == "window") return on_window(event, effects);
  if (type == "bounds") return on_bounds(event);
  if (type == "durable") return on_durable(event);
  if (type == "stream") return on_stream(event);
  if (type == "older") {
    if (!header_.can_load_older) return false;
    header_.following_latest = false;
    issue("older", effects);
    return true;
  }
  if (type == "latest") {
    if (!header_.session_id) return false;
    // issue does nothing while a request is pending, so the old one is given up first. The touch
    // that follows records the changed header even when being offline or read-only keeps a new
    // request from starting.
    cancel_pending(effects);
    header_.following_latest = true;
    touch();
    issue("latest", effects);
    return true;
  }
  if (type == "retry") {
    if (!header_.can_retry) return false;
    issue("latest", effects);
    return true;
  }
  if (type == "viewport") {
    const bool at_latest = flag_member(event, "at_latest");
    if (at_latest == header_.following_latest) return false;
    header_.following_latest = at_latest;
    touch();
    return true;
  }
  if (type == "failure") {
    if (!current(event)) return false;
    on_failure(event, effects);
    return true;
  }
  // Both events must name the pending token. A timer that fires after its request was answered or
  // replaced no longer matches and is refused.
  if (type == "request_failed" || type == "timer_fired") {
    auto token = u32_member(event, "token");
    if (!pending_ || !token || *token != pending_->token) return false;
    fail_pending(effects);
    return true;
  }
  if (type == "close") {
    on_close(effects);
    return true;
  }
  return false;
}

// Applies a new session, connection state and read-only flag. A changed session starts from an
// empty transcript; an unchanged one keeps its items and loads again only when access comes back.
// A missing context counts as no session, offline.
void ConversationWorkflow::on_context(const Json& event, Effects& effects) {
  const Json* context = event.find("context");
  const Json empty;
  if (!context || !context->is_object()) context = &empty;
  Text session;
  if (const std::string* id = text_of(*context, "session_id")) session = *id;
  const bool connected = flag_member(*context, "connected");
  const bool read_only = flag_member(*context, "read_only");
  const ConversationHeader before = header_;
  const bool changed = session != header_.session_id;
  if (changed) {
    cancel_pending(effects);
    // The release must be built while the header still names the old session; further down the new
    // one takes its place.
    if (header_.session_id) {
      Json release = effect("release");
      release["session_id"] = Json(*header_.session_id);
      effects.push_back(std::move(release));
    }
    if (header_.generation == std::numeric_limits<std::uint32_t>::max()) {
      exhausted_ = true;
      return;
    }
    // Raising the generation makes events of the previous session fail their checks, and clearing
    // the transcript records its ids as removed.
    header_.generation += 1;
    clear_transcript();
    header_.loaded = header_.has_more = header_.has_newer = false;
    header_.source_revision = header_.read_through_seq = 0;
    header_.error.reset();
    header_.following_latest = true;
  }
  header_.session_id = session;
  header_.connected = connected;
  header_.read_only = read_only;
  if (changed) {
    touch();
    if (connected && !read_only) {
      // When the new context selects no session, issue returns without a request.
      issue("focus", effects);
    } else {
      cancel_pending(effects);
      (void)drop_previews();
    }
    return;
  }
  bool dropped = false;
  if (!connected || read_only) {
    cancel_pending(effects);
    dropped = drop_previews();
  }
  // The abilities are left out of the comparison because touch derives them. A request cancelled
  // above still counts as a change through the loading flag.
  ConversationHeader compared = header_;
  compared.can_load_older = before.can_load_older;
  compared.can_retry = before.can_retry;
  if (!(compared == before) || dropped) touch();
  // Loads again after a reconnect or after read-only ends. A context that merely repeats the same
  // state starts no request.
  if (connected && !read_only &&
      ((!before.connected && connected) || (before.read_only && !read_only))) {
    issue("focus", effects);
  }
}

// Keeps the recorded items on display but drops what was streamed and starts a new generation. As
// connected becomes false here, the next connected context for the same session counts as a
// reconnect and triggers a load.
void ConversationWorkflow::on_reset_transport(Effects& effects) {
  cancel_pending(effects);
  (void)drop_previews();
  header_.connected = false;
  if (header_.generation == std::numeric_limits<std::uint32_t>::max()) {
    exhausted_ = true;
    return;
  }
  header_.generation += 1;
  header_.loaded = false;
  header_.source_revision = header_.read_through_seq = 0;
  touch();
  header_.can_load_older = header_.can_retry = false;
}

// Replaces the transcript with a loaded window. The whole window is converted and checked first,
// so a bad entry refuses it before items, header or pending request are modified.
bool ConversationWorkflow::on_window(const Json& event, Effects& effects) {
  const std::string* text = text_of(event, "json");
  if (!text || text->size() > Limits::kWindowJson) return false;
  auto generation = u32_member(event, "generation");
  // The session id sits inside the window's own JSON, so `current` cannot be used here; its checks
  // are made in two steps, before and after parsing.
  if (closed_ || !generation || *generation != header_.generation) return false;
  auto parsed = support::json::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  const Json& window = *parsed;
  const std::string* session = text_of(window, "session_id");
  if (!session || !selected(*session)) return false;
  const Json* list = window.find("items");
  if (!list || !list->if_array() || list->if_array()->size() > Limits::kItems) return false;

  std::vector<ConversationItem> converted;
  converted.reserve(list->if_array()->size());
  std::unordered_set<std::string> named;
  std::size_t bytes = 0;
  for (const Json& entry : *list->if_array()) {
    auto first = number_member(entry, "first_seq");
    auto last = number_member(entry, "last_seq");
    const Json* record = entry.find("item");
    if (!first || !last || !record) return false;
    auto item =
        convert_recorded_item(*record, *first, *last, flag_member(entry, "detail_available"));
    if (!item) return false;
    // The session id counts towards text_bytes, so it has to be set before the window's total is
    // summed.
    if (item->session_id.empty()) item->session_id = *header_.session_id;
    if (item->last_seq < item->first_seq) return false;
    // A running item whose start is unchanged keeps what it streamed so far.
    auto held = items_.find(item->item_id);
    if (held != items_.end() && held->second.item.status == "running" &&
        item->status == "running" && held->second.item.first_seq == item->first_seq) {
      item->live_preview = held->second.item.live_preview;
      item->preview_incomplete = held->second.item.preview_incomplete;
    }
    // The same id twice: the later entry is what the transcript ends up holding.
    if (!named.insert(item->item_id).second) {
      auto earlier = std::find_if(converted.begin(), converted.end(),
                                  [&](const auto& c) { return c.item_id == item->item_id; });
      bytes -= earlier->text_bytes();
      converted.erase(earlier);
    }
    bytes += item->text_bytes();
    converted.push_back(std::move(*item));
  }
  // What the transcript holds once the window is applied.
  if (converted.size() > Limits::kItems || bytes > Limits::kTextBudget) return false;

  std::vector<std::string> gone;
  for (const auto& [id, entry] : items_) {
    if (!named.contains(id)) gone.push_back(id);
  }
  // Items missing from the window go first, which frees their places and bytes. In a full
  // transcript, a new id would otherwise be refused although the window as a whole fits. An empty
  // window removes everything.
  for (const auto& id : gone) remove_item(id);
  if (!gone.empty()) touch();
  for (auto& item : converted) {
    (void)upsert(std::move(item));
  }
  // Taken after the upserts, which raise the revision themselves, so that the comparison below
  // covers just the header fields set from here on.
  const ConversationHeader before = header_;
  header_.loaded = true;
  header_.has_newer = flag_member(window, "has_newer");
  const Json* cursor = window.find("before");
  header_.has_more = cursor && !cursor->is_null();
  if (auto snapshot = number_member(window, "snapshot_seq")) {
    // A durable event may already have moved this mark further than the window's snapshot, so it
    // must not go back.
    header_.read_through_seq = std::max(header_.read_through_seq, *snapshot);
  }
  header_.error.reset();
  if (pending_) {
    // The request has been answered, so its timer alone is cancelled. The match is by generation
    // and session, not by token: a current window settles whatever request is pending.
    effects.push_back(token_effect("cancel_timer", pending_->token));
    pending_.reset();
  }
  header_.loading = false;
  ConversationHeader compared = header_;
  compared.can_load_older = before.can_load_older;
  compared.can_retry = before.can_retry;
  if (!(compared == before)) touch();
  return true;
}

// Trims the transcript to the listed ids and takes over the two range flags. Ids that are not
// texts are skipped, and ids not held here are ignored; nothing is added. However many items go,
// the revision rises once.
bool ConversationWorkflow::on_bounds(const Json& event) {
  if (!current(event)) return false;
  const Json* ids = event.find("ids");
  if (!ids || !ids->if_array()) return false;
  std::unordered_set<std::string> kept;
  for (const Json& id : *ids->if_array()) {
    if (const std::string* text = id.if_string()) kept.insert(*text);
  }
  std::vector<std::string> gone;
  for (const auto& [id, entry] : items_) {
    if (!kept.contains(id)) gone.push_back(id);
  }
  for (const auto& id : gone) remove_item(id);
  const bool has_more = flag_member(event, "has_more");
  const bool has_newer = flag_member(event, "has_newer");
  const bool header_changed = has_more != header_.has_more || has_newer != header_.has_newer;
  header_.has_more = has_more;
  header_.has_newer = has_newer;
  if (header_changed || !gone.empty()) touch();
  return true;
}

// Applies one saved event. Kinds other than "harness.item" just move the read mark. An item update
// is merged with the held item before it is converted, since it may name only what changed.
bool ConversationWorkflow::on_durable(const Json& event) {
  if (!current(event)) return false;
  auto seq = number_member(event, "seq");
  const std::string* kind = text_of(event, "kind");
  if (!seq || !kind) return false;
  bool accepted = true;
  if (*kind == "harness.item") {
    const std::string* payload = text_of(event, "payload");
    if (!payload || payload->size() > Limits::kDurablePayload) return false;
    auto parsed = support::json::parse(*payload);
    if (!parsed || !parsed->is_object()) return false;
    Json record = std::move(*parsed);
    const std::string* id = text_of(record, "id");
    if (!id || id->empty()) return false;
    auto held = items_.find(*id);
    std::uint64_t first = *seq;
    Text held_title;
    bool stale = false;
    if (held != items_.end()) {
      const ConversationItem& old = held->second.item;
      // An outdated update is skipped but still accepted, so the read mark can move past it.
      if (*seq <= old.last_seq) {
        stale = true;
      } else {
        first = old.first_seq;
        held_title = old.title;
        auto old_body = support::json::parse(old.content);
        if (!record.find("body")) {
          if (old_body) record["body"] = std::move(*old_body);
        } else if (old_body && old_body->is_object() && record["body"].is_object()) {
          for (const auto& [key, value] : *old_body->if_object()) {
            // emplace leaves existing keys alone, so the update wins and the held body fills the
            // gaps: held text "a" and n 1, updated with text "b", give text "b" and n 1. The merge
            // covers the top level only; nested objects are taken from the update whole.
            record["body"].if_object()->emplace(key, value);
          }
        }
        // An update that names no kind or status is about the same item as before.
        if (!text_of(record, "kind")) record["kind"] = Json(old.kind);
        if (!text_of(record, "status")) record["status"] = Json(old.status);
      }
    }
    if (!stale) {
      const bool silent_presentation = !record.find("presentation");
      // The agent marks a live item it shortened on publishing; its saved detail is offered
      // at once, not only after the next history window.
      auto item =
          convert_recorded_item(record, first, *seq, flag_member(record, "historyDetailAvailable"));
      if (!item) return false;
      // The held title survives only if the update has no presentation at all. A presentation
      // without a title clears it.
      if (silent_presentation && held_title) item->title = held_title;
      accepted = upsert(std::move(*item)) != Upsert::refused;
    }
  }
  // A refused item leaves the read mark where it was, so the mark does not claim something the
  // transcript does not hold.
  if (accepted && *seq > header_.read_through_seq) {
    header_.read_through_seq = *seq;
    touch();
  }
  return accepted;
}

// Adds one frame of streamed text to a running item. Text is kept per channel in live_, while the
// item shows the channel that received the latest frame. Limits are checked before the stream's
// position is recorded, so a refused frame leaves no trace.
bool ConversationWorkflow::on_stream(const Json& event) {
  if (!current(event)) return false;
  const std::string* stream_id = text_of(event, "stream_id");
  auto seq = number_member(event, "seq");
  const std::string* payload = text_of(event, "payload");
  if (!stream_id || !seq || !payload || payload->size() > Limits::kStreamPayload) return false;
  auto parsed = support::json::parse(*payload);
  if (!parsed || !parsed->is_object()) return false;
  const std::string* item_id = text_of(*parsed, "itemId");
  const std::string* part = text_of(*parsed, "text");
  const Json* channel_value = parsed->find("channel");
  if (!item_id || !part || (channel_value && !channel_value->if_string())) return false;
  const std::string channel = channel_value ? *channel_value->if_string() : "text";

  auto stream = streams_.find(*stream_id);
  // Repeated and late frames are dropped here, since appending them would double or reorder the
  // text.
  if (stream != streams_.end() && *seq <= stream->second.seq) return false;
  auto held = items_.find(*item_id);
  if (held == items_.end() || held->second.item.status != "running") return false;
  Live* live = nullptr;
  if (auto found = live_.find(*item_id); found != live_.end()) live = &found->second;
  const std::string* so_far = nullptr;
  if (live) {
    if (auto text = live->channels.find(channel); text != live->channels.end()) {
      so_far = &text->second;
    }
  }
  const std::size_t before = so_far ? so_far->size() : 0;
  if (before + part->size() > Limits::kPreviewText) return false;
  if (!so_far && preview_count_ >= Limits::kPreviews) return false;
  if (stream == streams_.end() && streams_.size() >= Limits::kStreams) return false;

  // Streams count their frames from 1: a stream first met past its start has lost its head.
  const bool gap = stream != streams_.end() ? *seq != stream->second.seq + 1 : *seq != 1;
  Entry& held_entry = held->second;
  if (so_far && held_entry.item.live_preview && held_entry.preview_channel == channel &&
      (!gap || held_entry.item.preview_incomplete)) {
    // The usual frame: the shown channel grows. Appended in place, so that a frame costs its
    // own text, not the preview's.
    if (budget_ + part->size() > Limits::kTextBudget) return false;
    // An item already in changed_ keeps its flag: if it was replaced since the last patch, it must
    // still go out whole, and if it only grew, the flag is set already.
    if (!changed_.contains(*item_id)) held_entry.grew_only = true;
    held_entry.item.live_preview->append(*part);
    live->channels.find(channel)->second.append(*part);
    // The text is appended to both the item's preview and the channel's copy, but only the preview
    // counts towards the budget, in line with text_bytes.
    held_entry.bytes += part->size();
    budget_ += part->size();
    touch();
    changed_.insert(*item_id);
  } else {
    // Handles the first frame of a channel, a switch of channel, a newly found gap, and an item
    // whose preview was lost when a saved update replaced it. The preview is rebuilt from the
    // channel's full text and stored through upsert, so the item goes out whole.
    ConversationItem item = held_entry.item;
    if (gap) item.preview_incomplete = true;
    std::string text = so_far ? *so_far : std::string();
    text += *part;
    item.live_preview = text;
    if (upsert(std::move(item)) == Upsert::refused) return false;
    items_.at(*item_id).preview_channel = channel;
    Live& kept = live_[*item_id];
    auto [slot, fresh] = kept.channels.try_emplace(channel);
    if (fresh) preview_count_ += 1;
    slot->second = std::move(text);
  }
  live_[*item_id].streams.insert(*stream_id);
  Stream& entry = streams_[*stream_id];
  // A stream that moves to another item leaves the first one's list.
  if (!entry.item_id.empty() && entry.item_id != *item_id) {
    if (auto other = live_.find(entry.item_id); other != live_.end()) {
      other->second.streams.erase(*stream_id);
    }
  }
  entry.seq = *seq;
  entry.item_id = *item_id;
  return true;
}

// With a request pending, the failure ends it; otherwise just the error is shown. Either way the
// error is what makes a retry possible.
void ConversationWorkflow::on_failure(const Json&, Effects& effects) {
  if (pending_) {
    fail_pending(effects);
    return;
  }
  header_.error = std::string(kConversationLoadFailed);
  touch();
}

// Closing is final: dispatch applies no further events, though it still answers them as not
// accepted. The items are kept, so the transcript can still be read.
void ConversationWorkflow::on_close(Effects& effects) {
  cancel_pending(effects);
  if (header_.session_id) {
    Json release = effect("release");
    release["session_id"] = Json(*header_.session_id);
    effects.push_back(std::move(release));
  }
  closed_ = true;
  touch();
  header_.can_load_older = header_.can_retry = false;
}

// --- Reading -----------------------------------------------------------------------------------

bool ConversationWorkflow::is_effect_current(const Json& effect) const {
  const std::string* type = text_of(effect, "type");
  if (!type) return false;
  if (*type == "request") {
    const Json* request = effect.find("request");
    if (!request || closed_ || !pending_) return false;
    auto token = u32_member(*request, "token");
    auto generation = u32_member(*request, "generation");
    const std::string* kind = text_of(*request, "kind");
    const std::string* session = text_of(*request, "session_id");
    return token && *token == pending_->token && generation &&
           *generation == pending_->generation && kind && *kind == pending_->kind && session &&
           *session == pending_->session_id;
  }
  if (*type == "schedule") {
    auto token = u32_member(effect, "token");
    return !closed_ && pending_ && token && *token == pending_->token;
  }
  return *type == "cancel_request" || *type == "cancel_timer" || *type == "release";
}

Json ConversationWorkflow::snapshot() const {
  Json out;
  out["header"] = header_.to_json();
  support::json::Array items;
  items.reserve(order_.size());
  for (const auto& id : order_) items.push_back(items_.at(id).item.to_json());
  out["items"] = Json(std::move(items));
  return out;
}

// Gives the changes since the given revision, or nothing if that is the current one. A difference
// is possible only against the last patch handed out, as the change sets are emptied each time;
// another revision, or none, gets a full copy marked as reset. Calling this moves the baseline,
// unlike snapshot.
std::optional<Json> ConversationWorkflow::patch_since(std::optional<std::uint32_t> revision) {
  if (revision && *revision == header_.revision) return std::nullopt;
  Json out;
  out["header"] = header_.to_json();
  support::json::Array items;
  const bool incremental = revision && patch_revision_ && *revision == *patch_revision_;
  const bool order_changed = !incremental || order_version_ != patch_order_version_;
  if (incremental) {
    std::vector<std::pair<std::size_t, const std::string*>> marked;
    marked.reserve(changed_.size());
    for (const auto& id : changed_) {
      auto at = position_.find(id);
      if (at != position_.end()) marked.emplace_back(at->second, &at->first);
    }
    // Positions are distinct, so the sort is decided by them and the pointers are not compared.
    // Items thus go out in display order.
    std::sort(marked.begin(), marked.end());
    for (const auto& [at, id] : marked) {
      Entry& entry = items_.at(*id);
      const auto& preview = entry.item.live_preview;
      // If the page holds 10 bytes of the preview and it has grown to 14, the patch says from 10
      // and carries the last 4 bytes. The offset counts bytes, not characters.
      if (entry.grew_only && entry.page_preview && preview &&
          *entry.page_preview <= preview->size()) {
        // Only the text since the page's copy: the host appends it to what it holds.
        std::optional<std::string> whole = std::move(entry.item.live_preview);
        // An optional that was moved from still counts as holding a value, so it has to be reset
        // for the item to be written without its preview. The text is moved out and back to spare
        // a copy.
        entry.item.live_preview.reset();
        Json value = entry.item.to_json();
        entry.item.live_preview = std::move(whole);
        value["live_preview_from"] = Json(std::uint64_t{*entry.page_preview});
        value["live_preview_append"] = Json(preview->substr(*entry.page_preview));
        items.push_back(std::move(value));
      } else {
        items.push_back(entry.item.to_json());
      }
      entry.page_preview = preview ? std::optional<std::size_t>(preview->size()) : std::nullopt;
      entry.grew_only = false;
    }
    support::json::Array removed;
    for (const auto& id : removed_) {
      // An id that came and went between two patches was unknown to the receiver and is not
      // reported; one that was removed and came back is sent as a changed item instead.
      if (patch_ids_.contains(id) && !items_.contains(id)) removed.push_back(Json(id));
    }
    out["removed_item_ids"] = Json(std::move(removed));
  } else {
    items.reserve(order_.size());
    for (const auto& id : order_) {
      Entry& entry = items_.at(id);
      items.push_back(entry.item.to_json());
      const auto& preview = entry.item.live_preview;
      entry.page_preview = preview ? std::optional<std::size_t>(preview->size()) : std::nullopt;
      entry.grew_only = false;
    }
    out["removed_item_ids"] = Json(support::json::Array{});
  }
  out["reset"] = Json(!incremental);
  out["items"] = Json(std::move(items));
  if (order_changed) {
    support::json::Array order;
    order.reserve(order_.size());
    for (const auto& id : order_) order.push_back(Json(id));
    out["order"] = Json(std::move(order));
    // The known ids change only together with the order, so they need no refresh when the order
    // stayed the same.
    patch_ids_ = std::unordered_set<std::string>(order_.begin(), order_.end());
  }
  patch_revision_ = header_.revision;
  patch_order_version_ = order_version_;
  changed_.clear();
  removed_.clear();
  return out;
}

// --- The module's instance ---------------------------------------------------------------------

namespace {

class ConversationInstance final : public Workflow {
 public:
  explicit ConversationInstance(ConversationWorkflow::Counters start) : workflow_(start) {}

 protected:
  Outcome dispatch(const Json& event) override { return workflow_.dispatch(event); }
  Json snapshot() const override { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const override {
    return workflow_.is_effect_current(effect);
  }
  // A null argument to patch_since asks for the full copy, and a null result means that nothing
  // changed. A negative, fractional or too large revision is an error, not a request for
  // everything.
  Outcome call_other(std::string_view method, const Json& arg) override {
    if (method == "header") return workflow_.header().to_json();
    if (method == "patch_since") {
      std::optional<std::uint32_t> revision;
      if (!arg.is_null()) {
        const std::uint64_t* value = arg.if_u64();
        if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
          return support::fail("invalid_argument", "patch_since: a revision is needed");
        }
        revision = static_cast<std::uint32_t>(*value);
      }
      auto patch = workflow_.patch_since(revision);
      return patch ? std::move(*patch) : Json(nullptr);
    }
    return unknown_method(method);
  }

 private:
  ConversationWorkflow workflow_;
};

}  // namespace

support::Result<std::unique_ptr<Instance>> make_conversation_workflow(const Json& args) {
  ConversationWorkflow::Counters start;
  // Only tests of the boundary start the counters elsewhere.
  if (args.is_object()) {
    // Members that are missing, of the wrong type or beyond 32 bits are ignored, and the default
    // start value stays.
    if (auto revision = u32_member(args, "revision")) start.revision = *revision;
    if (auto generation = u32_member(args, "generation")) start.generation = *generation;
    if (auto request = u32_member(args, "request")) start.request = *request;
  }
  return std::unique_ptr<Instance>(new ConversationInstance(start));
}

}  // namespace libclient
