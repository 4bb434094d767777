/*
 * Pages through the text of one item, a single chunk at a time, as a state machine driven by JSON
 * events. dispatch hands an event to apply, which changes the state and appends effects for the
 * host to carry out, then raises the revision if the visible body changed. A load sends out a
 * request made of key, token and offset. The matching reply, failure or deadline must bring that
 * same request back, so answers to superseded loads fall away. Paging events must also quote the
 * current revision.
 */
#include "libclient/detail_workflow.hpp"

#include <limits>
#include <utility>

#include "support/json/parse.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace detail_io {

// Accepts a null pointer, so callers can pass the result of find directly. Fields are read in
// order and the first bad one decides the error message.
support::Result<DetailKey> key_of(const Json* value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "DetailKey expected: " + why);
  };
  if (!value || !value->is_object()) return fail("not an object");
  DetailKey key;
  for (auto [name, field] : {std::pair{"scope", &key.scope},
                             {"session_id", &key.session_id},
                             {"item_id", &key.item_id}}) {
    auto text = fields::text(*value, name);
    if (!text) return fail(text.error().message);
    *field = std::move(*text);
  }
  auto seq = fields::number(*value, "snapshot_seq");
  if (!seq) return fail(seq.error().message);
  key.snapshot_seq = *seq;
  return key;
}

Json key_json(const DetailKey& key) {
  Json value;
  value["scope"] = Json(key.scope);
  value["session_id"] = Json(key.session_id);
  value["item_id"] = Json(key.item_id);
  value["snapshot_seq"] = Json(key.snapshot_seq);
  return value;
}

// An empty next_offset means that this chunk is the last one.
struct Chunk {
  std::string session_id;
  std::string item_id;
  std::uint64_t snapshot_seq = 0;
  std::uint64_t offset = 0;
  std::string text;
  std::optional<std::uint64_t> next_offset;
};

// Gives nothing for text that isn't a JSON object or lacks one of the five required fields.
// Whether the chunk answers the current request is checked later, in apply.
std::optional<Chunk> chunk_of(std::string_view json) {
  auto parsed = support::json::parse(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Chunk chunk;
  auto session = fields::text(*parsed, "session_id");
  auto item = fields::text(*parsed, "item_id");
  auto seq = fields::number(*parsed, "snapshot_seq");
  auto offset = fields::number(*parsed, "offset");
  auto text = fields::text(*parsed, "text");
  if (!session || !item || !seq || !offset || !text) return std::nullopt;
  chunk.session_id = std::move(*session);
  chunk.item_id = std::move(*item);
  chunk.snapshot_seq = *seq;
  chunk.offset = *offset;
  chunk.text = std::move(*text);
  // A missing next_offset and an explicit null both mean the end of the text, but any other value
  // that isn't an unsigned integer rejects the whole chunk.
  if (const Json* next = parsed->find("next_offset"); next && !next->is_null()) {
    if (!next->if_u64()) return std::nullopt;
    chunk.next_offset = *next->if_u64();
  }
  return chunk;
}

}  // namespace detail_io

// Tokens are handed out in rising order and aren't reused. At the maximum the counter stays put
// and the workflow closes itself instead of wrapping, since a wrapped token could match an old
// request.
std::uint32_t DetailWorkflow::next_token() {
  if (tokens_ == std::numeric_limits<std::uint32_t>::max()) {
    fatal_ = "detail token space exhausted";
    closed_ = true;
    return tokens_;
  }
  return ++tokens_;
}

namespace {

// Reads back the request object that load built. The result nests as key, then token and offset.
support::Result<std::pair<DetailKey, std::pair<std::uint32_t, std::uint64_t>>> detail_request_of(
    const Json* value) {
  if (!value || !value->is_object())
    return support::fail("invalid_argument", "DetailRequest expected: not an object");
  auto key = detail_io::key_of(value->find("key"));
  if (!key) return support::unexpected(key.error());
  auto token = fields::token(*value);
  if (!token) return support::unexpected(prefixed("DetailRequest expected: ", token.error()));
  auto offset = fields::number(*value, "offset");
  if (!offset) return support::unexpected(prefixed("DetailRequest expected: ", offset.error()));
  return std::pair{std::move(*key), std::pair{*token, *offset}};
}

}  // namespace

void DetailWorkflow::load(std::uint64_t offset, Effects& effects) {
  // The token is taken before closed_ is tested because next_token can itself close the workflow.
  // In the other order an exhausted counter would still start a load.
  const std::uint32_t token = next_token();
  if (closed_ || !key_) return;
  in_flight_ = Request{*key_, token, offset};
  error_.reset();
  failed_.reset();
  Json request;
  request["key"] = detail_io::key_json(*key_);
  request["token"] = Json(token);
  request["offset"] = Json(offset);
  // The load effect is built first, because request is moved into the schedule effect afterwards.
  // Both carry the same request, which lets a deadline be matched just like a reply.
  effects.push_back(fields::with_request("load", request));
  effects.push_back(fields::schedule(std::move(request), kDetailDeadlineMs));
}

// Releases the token of the running load and does nothing when there is none, so clear and close
// can call it unconditionally.
void DetailWorkflow::end_load(Effects& effects) {
  if (!in_flight_) return;
  effects.push_back(fields::release(in_flight_->token));
  in_flight_.reset();
}

void DetailWorkflow::fail(std::string_view sentence, Effects& effects) {
  // Needs a load in flight, which callers check first. The request is copied because end_load
  // empties in_flight_, and the copy is what retry later reads its offset from. The text already
  // shown stays.
  const Request request = *in_flight_;
  end_load(effects);
  error_ = std::string(sentence);
  failed_ = request;
}

// Forgets the open item but keeps the context and the token counter, so a late reply for the old
// item can't match a load for the next one.
void DetailWorkflow::clear(Effects& effects) {
  end_load(effects);
  key_.reset();
  text_.reset();
  offset_ = 0;
  next_offset_.reset();
  error_.reset();
  failed_.reset();
}

bool DetailWorkflow::idle_ready() const {
  return !closed_ && !in_flight_ && context_.connected && context_.supported;
}

// Reads the type without checking it, so dispatch must have made sure that it is a string. Events
// that are well formed but out of date return success and change nothing.
support::Result<void> DetailWorkflow::apply(const Json& event, Effects& effects) {
  const std::string type = *event.find("type")->if_string();
  if (type == "context") {
    const Json* value = event.find("context");
    if (!value || !value->is_object())
      return support::fail("invalid_argument", "DetailContext expected: not an object");
    DetailContext context;
    // The four fields are parsed before any state changes, so a malformed context leaves the old
    // one in place.
    auto scope = fields::text(*value, "scope");
    auto session = fields::text(*value, "session_id");
    auto connected = fields::flag(*value, "connected");
    auto supported = fields::flag(*value, "supported");
    if (!scope) return support::unexpected(prefixed("DetailContext expected: ", scope.error()));
    if (!session) return support::unexpected(prefixed("DetailContext expected: ", session.error()));
    if (!connected)
      return support::unexpected(prefixed("DetailContext expected: ", connected.error()));
    if (!supported)
      return support::unexpected(prefixed("DetailContext expected: ", supported.error()));
    context = {std::move(*scope), std::move(*session), *connected, *supported};
    // Another scope or session makes the open item foreign, so it is dropped. A change of
    // connected or supported alone keeps the item and its text.
    if (context.scope != context_.scope || context.session_id != context_.session_id)
      clear(effects);
    context_ = std::move(context);
    return {};
  }
  if (type == "reset_transport") {
    context_.connected = false;
    if (in_flight_) fail(kDetailInterrupted, effects);
    return {};
  }
  if (type == "open") {
    auto key = detail_io::key_of(event.find("key"));
    if (!key) return support::unexpected(key.error());
    // Ignores a key from another scope or session, an incomplete key, and the key that is already
    // open, so opening twice doesn't restart the load.
    if (key->scope != context_.scope || key->session_id != context_.session_id ||
        key->item_id.empty() || key->snapshot_seq == 0 || (key_ && *key_ == *key))
      return {};
    clear(effects);
    key_ = std::move(*key);
    load(0, effects);
    return {};
  }
  if (type == "dismiss") {
    auto key = detail_io::key_of(event.find("key"));
    if (!key) return support::unexpected(key.error());
    // A dismiss for an item that has since been replaced leaves the current one open.
    if (key_ && *key_ == *key) clear(effects);
    return {};
  }
  if (type == "next" || type == "first" || type == "retry") {
    auto revision = fields::number(event, "revision");
    if (!revision) return support::unexpected(revision.error());
    // The page acted on a particular revision. If the state has moved on, a second click on next,
    // for example, must not skip a chunk.
    if (*revision != revision_ || !idle_ready() || !key_) return {};
    // Suppose offset 0 showed 100 bytes and next_offset_ is 100. Next loads 100; if that fails,
    // offset_ stays 0 and failed_ holds 100, so next is refused and retry loads 100 again.
    if (type == "next" && next_offset_ && !failed_) load(*next_offset_, effects);
    if (type == "first" && offset_ != 0) load(0, effects);
    if (type == "retry" && failed_) load(failed_->offset, effects);
    return {};
  }
  if (type == "reply" || type == "failure" || type == "deadline") {
    auto request = detail_request_of(event.find("request"));
    if (!request) return support::unexpected(request.error());
    const Request given{request->first, request->second.first, request->second.second};
    std::optional<std::string> json;
    if (type == "reply") {
      auto text = fields::text(event, "json");
      if (!text) return support::unexpected(text.error());
      json = std::move(*text);
    }
    // The event's own fields have been validated by now, so a malformed event is an error even
    // when its request is stale. A well-formed stale one ends here.
    if (!in_flight_ || !(*in_flight_ == given)) return {};
    if (type == "failure") {
      fail(kDetailFailed, effects);
      return {};
    }
    if (type == "deadline") {
      fail(kDetailTooSlow, effects);
      return {};
    }
    auto chunk = detail_io::chunk_of(*json);
    // The chunk must echo the key and offset asked for. A following offset must be exactly where
    // this text ends, in bytes: offset 100 with 50 bytes allows 150 and nothing else. Empty text
    // can't have a successor, as paging would then stand still, and the subtraction from the
    // maximum rules out overflow before the sum is formed.
    const bool fits =
        chunk && chunk->session_id == given.key.session_id && chunk->item_id == given.key.item_id &&
        chunk->snapshot_seq == given.key.snapshot_seq && chunk->offset == given.offset &&
        chunk->text.size() <= kDetailChunkMaxBytes &&
        (!chunk->next_offset ||
         (!chunk->text.empty() &&
          chunk->offset <= std::numeric_limits<std::uint64_t>::max() - chunk->text.size() &&
          *chunk->next_offset == chunk->offset + chunk->text.size()));
    if (!fits) {
      fail(kDetailUnreadable, effects);
      return {};
    }
    // The new chunk replaces the previous text and isn't appended to it.
    text_ = std::move(chunk->text);
    offset_ = chunk->offset;
    next_offset_ = chunk->next_offset;
    end_load(effects);
    return {};
  }
  if (type == "close") {
    end_load(effects);
    closed_ = true;
    return {};
  }
  return support::fail("unknown_event", "unknown event type " + type);
}

// Leaves the revision out, so that dispatch can compare two bodies by content alone.
Json DetailWorkflow::body() const {
  Json value;
  if (key_) value["key"] = detail_io::key_json(*key_);
  if (text_) value["text"] = Json(*text_);
  value["offset"] = Json(offset_);
  value["loading"] = Json(in_flight_.has_value());
  if (error_) value["error"] = Json(*error_);
  value["can_open"] = Json(!closed_ && context_.connected && context_.supported &&
                           !context_.scope.empty() && !context_.session_id.empty());
  const bool ready = idle_ready() && key_.has_value();
  value["can_next"] = Json(ready && next_offset_.has_value() && !failed_);
  value["can_first"] = Json(ready && offset_ != 0);
  value["can_retry"] = Json(ready && failed_.has_value());
  return value;
}

Outcome DetailWorkflow::dispatch(const Json& event) {
  const Json* type = event.is_object() ? event.find("type") : nullptr;
  if (!type || !type->if_string())
    return support::fail("invalid_argument", "DetailEvent expected: an event needs a type");
  Effects effects;
  // After closing, events are still answered, with the unchanged revision and no effects. The
  // close event itself passes this test, so its final body is still compared and stored.
  if (!closed_) {
    auto applied = apply(event, effects);
    if (!applied) return support::unexpected(prefixed("DetailEvent expected: ", applied.error()));
    Json shown = body();
    if (!(shown == shown_)) {
      shown_ = std::move(shown);
      ++revision_;
    }
  }
  return fields::transition(revision_, effects);
}

Json DetailWorkflow::snapshot() const {
  // Before a dispatch has stored a body there is nothing in shown_, so one is built on the spot.
  Json value = shown_.is_object() ? shown_ : body();
  value["revision"] = Json(revision_);
  return value;
}

// Asked about an effect that may have waited. A release stays valid even after closing, since the
// token it names has to be let go; other effects count only while their exact request is in
// flight.
bool DetailWorkflow::is_effect_current(const Json& effect) const {
  auto type = fields::text(effect, "type");
  if (!type) return false;
  if (*type == "release") return true;
  if (closed_ || !in_flight_) return false;
  auto request = detail_request_of(effect.find("request"));
  return request &&
         Request{request->first, request->second.first, request->second.second} == *in_flight_;
}

support::Result<std::unique_ptr<Instance>> make_detail_workflow(const Json&) {
  return std::unique_ptr<Instance>(new FatalWorkflowInstance<DetailWorkflow>());
}

}  // namespace libclient
