/*
 * Tracks attempts to stop the running turn of a session and turns incoming events into effects for
 * the caller to carry out. dispatch checks the event's shape, apply changes the state and collects
 * effects, and the revision rises when the list built by states differs from the last one shown. A
 * stop event stores a request and sends it; a rejection, an uncertain result, a deadline or a
 * transport reset ends the sending phase. A new source drops stops whose turn is no longer the
 * active one. Requests carry a token, so a late answer to a dropped stop matches nothing.
 */
#include "libclient/stop_workflow.hpp"

#include <limits>
#include <utility>

#include "workflow_fields.hpp"

namespace libclient {

namespace stop_io {

// The first bad field fails the whole read, so apply replaces source_ with a complete value or
// leaves it untouched.
support::Result<StopSource> source_of(const Json* value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "StopSource expected: " + why);
  };
  if (!value || !value->is_object()) return fail("not an object");
  StopSource source;
  auto scope = fields::text(*value, "scope");
  if (!scope) return fail(scope.error().message);
  source.scope = std::move(*scope);
  for (auto [name, field] : {std::pair{"connected", &source.connected},
                             {"writable", &source.writable},
                             {"fresh", &source.fresh}}) {
    auto flag = fields::flag(*value, name);
    if (!flag) return fail(flag.error().message);
    *field = *flag;
  }
  const Json* sessions = value->find("sessions");
  if (!sessions || !sessions->if_array()) return fail("sessions must be a list");
  for (const auto& item : *sessions->if_array()) {
    StopSession session;
    auto id = fields::text(item, "session_id");
    if (!id) return fail(id.error().message);
    session.session_id = std::move(*id);
    // A session without an active turn is valid input; base then refuses both stop and retry for
    // it.
    auto turn = fields::optional_text(item, "active_turn_id");
    if (!turn) return fail(turn.error().message);
    session.active_turn_id = std::move(*turn);
    source.sessions.push_back(std::move(session));
  }
  return source;
}

// Reads the shape that request_json writes. The two must cover the same fields, because answers
// are matched by comparing whole requests.
support::Result<StopRequest> request_of(const Json* value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "StopRequest expected: " + why);
  };
  if (!value || !value->is_object()) return fail("not an object");
  StopRequest request;
  auto token = fields::token(*value);
  if (!token) return fail(token.error().message);
  request.token = *token;
  for (auto [name, field] : {std::pair{"scope", &request.scope},
                             {"session_id", &request.session_id},
                             {"turn_id", &request.turn_id},
                             {"command_id", &request.command_id}}) {
    auto text = fields::text(*value, name);
    if (!text) return fail(text.error().message);
    *field = std::move(*text);
  }
  return request;
}

Json request_json(const StopRequest& request) {
  Json value;
  value["token"] = Json(request.token);
  value["scope"] = Json(request.scope);
  value["session_id"] = Json(request.session_id);
  value["turn_id"] = Json(request.turn_id);
  value["command_id"] = Json(request.command_id);
  return value;
}

}  // namespace stop_io

// Reuse of a token could let an old answer match a new stop, so the counter never wraps: after
// 4294967295 the workflow closes and records a fatal reason instead. Callers must check closed_
// before using the result.
std::uint32_t StopWorkflow::next_token() {
  if (tokens_ == std::numeric_limits<std::uint32_t>::max()) {
    fatal_ = "stop token space exhausted";
    closed_ = true;
    return tokens_;
  }
  return ++tokens_;
}

// The pointer refers into source_.sessions and dangles once a source event replaces source_.
const StopSession* StopWorkflow::find(const std::string& session_id) const {
  for (const auto& session : source_.sessions) {
    if (session.session_id == session_id) return &session;
  }
  return nullptr;
}

// Shared precondition of stop and retry. Callers rely on it to make dereferencing active_turn_id
// valid.
bool StopWorkflow::base(const StopSession& session) const {
  return !closed_ && !source_.scope.empty() && source_.connected && source_.writable &&
         source_.fresh && session.active_turn_id.has_value();
}

Json StopWorkflow::states() const {
  Json list = Json(support::json::Array{});
  for (const auto& session : source_.sessions) {
    const auto found = stops_.find(session.session_id);
    const Stop* stop = found == stops_.end() ? nullptr : &found->second;
    Json state;
    state["session_id"] = Json(session.session_id);
    if (session.active_turn_id) state["active_turn_id"] = Json(*session.active_turn_id);
    state["can_stop"] = Json(base(session) && !stop);
    state["stopping"] = Json(stop && stop->sending);
    // The order of the tests matters: base proves that active_turn_id has a value before it is
    // dereferenced.
    state["can_retry"] = Json(base(session) && stop && !stop->sending &&
                              stop->request.turn_id == *session.active_turn_id);
    if (auto message = messages_.find(session.session_id); message != messages_.end())
      state["message"] = Json(message->second);
    list.push_back(std::move(state));
  }
  return list;
}

// Both effects carry the same request, so a later reply or deadline can be matched to this stop.
void StopWorkflow::send(Stop& stop, Effects& effects) {
  stop.sending = true;
  effects.push_back(fields::schedule(stop_io::request_json(stop.request), kStopDeadlineMs));
  effects.push_back(fields::with_request("cancel", stop_io::request_json(stop.request)));
}

support::Result<void> StopWorkflow::apply(const Json& event, Effects& effects) {
  const std::string type = *event.find("type")->if_string();
  if (type == "source") {
    auto source = stop_io::source_of(event.find("source"));
    if (!source) return support::unexpected(source.error());
    source_ = std::move(*source);
    // A stop survives while its session still runs the same turn in the same scope. If turn "a"
    // was being stopped and the session now reports "b" or none, the token is released and the
    // stop is erased.
    for (auto it = stops_.begin(); it != stops_.end();) {
      const StopSession* session = find(it->first);
      if (session && session->active_turn_id == it->second.request.turn_id &&
          source_.scope == it->second.request.scope) {
        ++it;
        continue;
      }
      effects.push_back(fields::release(it->second.request.token));
      it = stops_.erase(it);
    }
    // A rejection message outlives the turn it was about; it goes when its session disappears or a
    // new stop begins.
    for (auto it = messages_.begin(); it != messages_.end();) {
      it = find(it->first) ? std::next(it) : messages_.erase(it);
    }
    return {};
  }
  if (type == "stop") {
    auto session_id = fields::text(event, "session_id");
    auto command_id = fields::text(event, "command_id");
    if (!session_id) return support::unexpected(session_id.error());
    if (!command_id) return support::unexpected(command_id.error());
    const StopSession* session = find(*session_id);
    // A stop that is not possible now is ignored without an error, which also makes a repeated
    // click harmless while the first stop is held.
    if (!session || !base(*session) || stops_.contains(*session_id) || fields::blank(*command_id))
      return {};
    Stop stop;
    stop.request = {next_token(), source_.scope, *session_id, *session->active_turn_id,
                    *command_id};
    // next_token may have just closed the workflow; nothing may be stored or sent with that token.
    if (closed_) return {};
    messages_.erase(*session_id);
    send(stops_[*session_id] = std::move(stop), effects);
    return {};
  }
  if (type == "retry") {
    auto session_id = fields::text(event, "session_id");
    if (!session_id) return support::unexpected(session_id.error());
    const StopSession* session = find(*session_id);
    auto found = stops_.find(*session_id);
    if (!session || !base(*session) || found == stops_.end() || found->second.sending ||
        found->second.request.turn_id != *session->active_turn_id)
      return {};
    // The stored request goes out again unchanged, with its token and command_id, so an answer to
    // either attempt matches.
    send(found->second, effects);
    return {};
  }
  if (type == "reply" || type == "deadline") {
    auto request = stop_io::request_of(event.find("request"));
    if (!request) return support::unexpected(request.error());
    // A deadline has no result of its own and is handled like an uncertain reply.
    std::string result = "uncertain";
    if (type == "reply") {
      auto given = fields::text(event, "result");
      if (!given) return support::unexpected(given.error());
      if (*given != "accepted" && *given != "rejected" && *given != "uncertain")
        return support::fail("invalid_argument", "result must be accepted, rejected or uncertain");
      result = *given;
    }
    auto found = stops_.find(request->session_id);
    // Stale answers are dropped here: the stop must still be sending and every field must agree.
    if (found == stops_.end() || !found->second.sending || !(found->second.request == *request))
      return {};
    // Acceptance does not end the stop. It stays in sending until a source shows the turn has
    // ended, or until the deadline makes it retryable.
    if (result == "accepted") return {};
    effects.push_back(fields::release(request->token));
    if (result == "rejected") {
      stops_.erase(found);
      messages_[request->session_id] = std::string(kStopRejected);
      return {};
    }
    // The stop is kept, not erased, so can_retry can become true for the same turn.
    found->second.sending = false;
    return {};
  }
  if (type == "reset_transport") {
    // With both flags cleared, base fails until a new source event arrives, so retries wait for
    // it.
    source_.connected = false;
    source_.fresh = false;
    for (auto& [id, stop] : stops_) {
      if (!stop.sending) continue;
      stop.sending = false;
      effects.push_back(fields::release(stop.request.token));
    }
    return {};
  }
  if (type == "close") {
    closed_ = true;
    // Releases every held token, including those of stops that are no longer sending.
    for (auto& [id, stop] : stops_) effects.push_back(fields::release(stop.request.token));
    stops_.clear();
    return {};
  }
  return support::fail("unknown_event", "unknown event type " + type);
}

// Once closed, well-formed events yield the current revision and no effects. On an error the
// collected effects are discarded.
Outcome StopWorkflow::dispatch(const Json& event) {
  const Json* type = event.is_object() ? event.find("type") : nullptr;
  if (!type || !type->if_string())
    return support::fail("invalid_argument", "StopEvent expected: an event needs a type");
  Effects effects;
  if (!closed_) {
    auto applied = apply(event, effects);
    if (!applied) return support::unexpected(prefixed("StopEvent expected: ", applied.error()));
    Json shown = states();
    if (!(shown == shown_)) {
      shown_ = std::move(shown);
      ++revision_;
    }
  }
  return fields::transition(revision_, effects);
}

Json StopWorkflow::snapshot() const {
  Json value;
  value["revision"] = Json(revision_);
  value["sessions"] = states();
  return value;
}

bool StopWorkflow::is_effect_current(const Json& effect) const {
  auto type = fields::text(effect, "type");
  if (!type) return false;
  // Releases stay current even after closing, since close itself emits them.
  if (*type == "release") return true;
  if (closed_) return false;
  auto request = stop_io::request_of(effect.find("request"));
  if (!request) return false;
  auto found = stops_.find(request->session_id);
  return found != stops_.end() && found->second.sending && found->second.request == *request;
}

support::Result<std::unique_ptr<Instance>> make_stop_workflow(const Json&) {
  return std::unique_ptr<Instance>(new FatalWorkflowInstance<StopWorkflow>());
}

}  // namespace libclient
