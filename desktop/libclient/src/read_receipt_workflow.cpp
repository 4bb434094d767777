/*
 * Decides when a conversation's newest attention may be marked as read, as a state machine that
 * leaves timing and sending to its caller. Events change the facts, the viewport or the pending
 * request; dispatch then checks eligibility and returns effects to carry out. A request starts
 * with a dwell timer; when the caller hands that timer back, a mark goes out along with a second
 * timer that spaces retries. Closing the workflow or running out of tokens ends it.
 */
#include "libclient/read_receipt_workflow.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "workflow_fields.hpp"

namespace libclient {

namespace read_receipt_io {

support::Result<ReadReceiptKey> key_of(const Json* value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "ReadReceiptKey expected: " + why);
  };
  if (!value || !value->is_object()) return fail("not an object");
  ReadReceiptKey key;
  auto scope = fields::text(*value, "scope");
  auto session = fields::text(*value, "session_id");
  auto generation = fields::number(*value, "generation");
  auto revision = fields::number(*value, "revision");
  if (!scope) return fail(scope.error().message);
  if (!session) return fail(session.error().message);
  if (!generation) return fail(generation.error().message);
  if (!revision) return fail(revision.error().message);
  return ReadReceiptKey{std::move(*scope), std::move(*session), *generation, *revision};
}

Json key_json(const ReadReceiptKey& key) {
  Json value;
  value["scope"] = Json(key.scope);
  value["session_id"] = Json(key.session_id);
  value["generation"] = Json(key.generation);
  value["revision"] = Json(key.revision);
  return value;
}

support::Result<ReadReceiptFacts> facts_of(const Json* value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "ReadReceiptFacts expected: " + why);
  };
  if (!value || !value->is_object()) return fail("not an object");
  ReadReceiptFacts facts;
  for (auto [name, field] : {std::pair{"scope", &facts.scope}, {"session_id", &facts.session_id}}) {
    auto text = fields::text(*value, name);
    if (!text) return fail(text.error().message);
    *field = std::move(*text);
  }
  for (auto [name, field] : {std::pair{"connected", &facts.connected},
                             {"supported", &facts.supported},
                             {"fresh", &facts.fresh},
                             {"read_only", &facts.read_only}}) {
    auto flag = fields::flag(*value, name);
    if (!flag) return fail(flag.error().message);
    *field = *flag;
  }
  for (auto [name, field] :
       {std::pair{"attention_seq", &facts.attention_seq}, {"read_seq", &facts.read_seq}}) {
    auto number = fields::number(*value, name);
    if (!number) return fail(number.error().message);
    *field = *number;
  }
  const Json* header = value->find("conversation");
  if (!header || !header->is_object()) return fail("conversation must be a conversation header");
  for (auto [name, field] : {std::pair{"connected", &facts.conversation_connected},
                             {"loaded", &facts.conversation_loaded},
                             {"read_only", &facts.conversation_read_only},
                             {"has_newer", &facts.has_newer}}) {
    auto flag = fields::flag(*header, name);
    if (!flag) return fail("conversation: " + flag.error().message);
    *field = *flag;
  }
  for (auto [name, field] : {std::pair{"generation", &facts.generation},
                             {"revision", &facts.revision},
                             {"read_through_seq", &facts.read_through_seq}}) {
    auto number = fields::number(*header, name);
    if (!number) return fail("conversation: " + number.error().message);
    *field = *number;
  }
  // Loaded counts only for the facts' own session.
  auto session = fields::optional_text(*header, "session_id");
  if (!session) return fail("conversation: " + session.error().message);
  // A header that names no session is treated like one for another session: the facts stay valid,
  // but eligible() turns false.
  if (!*session || **session != facts.session_id) facts.conversation_loaded = false;
  return facts;
}

}  // namespace read_receipt_io

// The id depends on session and sequence alone, so a retry under a new token repeats it: "s1" and
// 12 give "libclient.read:s1:12".
std::string read_command_id(const std::string& session_id, std::uint64_t seq) {
  return "libclient.read:" + session_id + ":" + std::to_string(seq);
}

// Tokens count up and do not repeat within a workflow. 4294967295 is still handed out; the next
// call sets fatal_ and closed_ instead, and its return value must not be used.
std::uint32_t ReadReceiptWorkflow::next_token() {
  if (tokens_ == std::numeric_limits<std::uint32_t>::max()) {
    fatal_ = "read receipt token space exhausted";
    closed_ = true;
    return tokens_;
  }
  return ++tokens_;
}

// The viewport key must equal the current facts, so a new generation or revision ends eligibility
// until a viewport event with the new key arrives. With attention_seq 12, read_seq 9 and
// read_through_seq 12 the sequences pass; read_seq 12 leaves nothing to mark, and read_through_seq
// 11 stops short of the attention.
bool ReadReceiptWorkflow::eligible() const {
  const auto& f = facts_;
  return !closed_ && !f.scope.empty() && !f.session_id.empty() && f.connected &&
         f.conversation_connected && f.supported && f.fresh && f.conversation_loaded &&
         !f.read_only && !f.conversation_read_only && !f.has_newer &&
         f.attention_seq > f.read_seq && f.read_through_seq >= f.attention_seq && viewport_ &&
         *viewport_ == ReadReceiptKey{f.scope, f.session_id, f.generation, f.revision};
}

// This JSON serves as the request's identity: timers and effects are matched by comparing it
// whole, so a field added here becomes part of that match.
Json ReadReceiptWorkflow::request_json(const Pending& pending) const {
  Json value;
  value["key"] = read_receipt_io::key_json(pending.key);
  value["token"] = Json(pending.token);
  value["seq"] = Json(pending.seq);
  value["command_id"] = Json(read_command_id(pending.key.session_id, pending.seq));
  return value;
}

void ReadReceiptWorkflow::release(Effects& effects) {
  if (!pending_) return;
  effects.push_back(fields::release(pending_->token));
  pending_.reset();
}

// Relies on dispatch having checked that type is a string. Each failure returns before any member
// changes, so a rejected event leaves the state as it was.
support::Result<void> ReadReceiptWorkflow::apply(const Json& event, Effects& effects) {
  const std::string type = *event.find("type")->if_string();
  if (type == "facts") {
    auto facts = read_receipt_io::facts_of(event.find("facts"));
    if (!facts) return support::unexpected(facts.error());
    // Must run before facts_ is replaced. The grown retry pause belongs to one scope and session;
    // a new revision or attention_seq within them keeps it.
    if (facts->scope != facts_.scope || facts->session_id != facts_.session_id)
      pause_ms_ = kReadFirstPauseMs;
    facts_ = std::move(*facts);
    return {};
  }
  if (type == "viewport") {
    auto key = read_receipt_io::key_of(event.find("key"));
    if (!key) return support::unexpected(key.error());
    auto visible = fields::flag(event, "visible");
    auto at_bottom = fields::flag(event, "at_bottom");
    if (!visible) return support::unexpected(visible.error());
    if (!at_bottom) return support::unexpected(at_bottom.error());
    // A report for a key other than the current one is dropped without an error, and viewport_
    // keeps its value.
    if (!(*key ==
          ReadReceiptKey{facts_.scope, facts_.session_id, facts_.generation, facts_.revision}))
      return {};
    if (*visible && *at_bottom)
      viewport_ = std::move(*key);
    else
      viewport_.reset();
    return {};
  }
  if (type == "timer") {
    const Json* request = event.find("request");
    if (!request || !request->is_object())
      return support::fail("invalid_argument", "ReadReceiptRequest expected: not an object");
    // Each request has its own token, so a late timer from a released request fails this
    // comparison and is ignored.
    if (!pending_ || !(request_json(*pending_) == *request)) return {};
    // Both timers carry the same request, and sent tells them apart. Once the mark is out, the
    // timer means the pause has run out; releasing here lets dispatch begin a new request, with
    // its own dwell, if the attention is still unread.
    if (pending_->sent) {
      release(effects);
      return {};
    }
    if (!eligible()) return {};
    pending_->sent = true;
    effects.push_back(fields::with_request("mark", request_json(*pending_)));
    effects.push_back(fields::schedule(request_json(*pending_), pause_ms_));
    // The current pause is already in the effect, so doubling applies to the next attempt: p, 2p,
    // 4p, up to kReadLongestPauseMs.
    pause_ms_ = std::min<std::uint32_t>(pause_ms_ * 2, kReadLongestPauseMs);
    return {};
  }
  if (type == "reset_transport") {
    // New facts alone do not restore eligibility afterwards; the viewport has to be reported again
    // too.
    facts_.connected = false;
    facts_.fresh = false;
    viewport_.reset();
    return {};
  }
  if (type == "close") {
    closed_ = true;
    viewport_.reset();
    return {};
  }
  return support::fail("unknown_event", "unknown event type " + type);
}

Outcome ReadReceiptWorkflow::dispatch(const Json& event) {
  const Json* type = event.is_object() ? event.find("type") : nullptr;
  if (!type || !type->if_string())
    return support::fail("invalid_argument", "ReadReceiptEvent expected: an event needs a type");
  Effects effects;
  if (!closed_ || pending_) {
    if (!closed_) {
      auto applied = apply(event, effects);
      if (!applied)
        return support::unexpected(prefixed("ReadReceiptEvent expected: ", applied.error()));
    }
    // Computed after the event, because both steps below depend on the new state. If attention_seq
    // moves from 12 to 13 and all else still qualifies, one result holds the release of the old
    // request followed by the schedule of the new one.
    const bool ok = eligible();
    if (pending_ && (!ok || pending_->key.session_id != facts_.session_id ||
                     pending_->seq != facts_.attention_seq))
      release(effects);
    if (ok && !pending_) {
      Pending pending;
      pending.key = *viewport_;
      pending.token = next_token();
      pending.seq = facts_.attention_seq;
      // next_token() may just have closed the workflow, in which case no request is stored.
      if (!closed_) {
        pending_ = std::move(pending);
        effects.push_back(fields::schedule(request_json(*pending_), kReadDwellMs));
      }
    }
  }
  Json result;
  result["effects"] = Json(support::json::Array{});
  for (auto& effect : effects) result["effects"].push_back(std::move(effect));
  return result;
}

// A release stays current even though pending_ is already cleared, since it refers to a request
// that has ended. Schedules and marks lapse as soon as their exact request is no longer pending.
bool ReadReceiptWorkflow::is_effect_current(const Json& effect) const {
  auto type = fields::text(effect, "type");
  if (!type) return false;
  if (*type == "release") return true;
  if (closed_ || !pending_) return false;
  const Json* request = effect.find("request");
  if (!request || !(request_json(*pending_) == *request)) return false;
  return *type == "schedule" || (*type == "mark" && pending_->sent);
}

namespace {

class ReadReceiptInstance final : public Instance {
 public:
  // Exhaustion is tested before the call, so an exhausted workflow refuses every method, and again
  // after it, so the dispatch that ran out of tokens returns the error instead of its effects.
  Outcome call(std::string_view method, const Json& arg) override {
    if (workflow_.fatal()) return support::fail("exhausted", *workflow_.fatal());
    Outcome outcome = unknown_method(method);
    if (method == "dispatch") outcome = workflow_.dispatch(arg);
    if (method == "is_effect_current") outcome = Json(workflow_.is_effect_current(arg));
    if (workflow_.fatal()) return support::fail("exhausted", *workflow_.fatal());
    return outcome;
  }

 private:
  ReadReceiptWorkflow workflow_;
};

}  // namespace

support::Result<std::unique_ptr<Instance>> make_read_receipt_workflow(const Json&) {
  return std::unique_ptr<Instance>(new ReadReceiptInstance());
}

}  // namespace libclient
