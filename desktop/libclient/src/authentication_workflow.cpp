/*
 * Runs coding-agent sign-in as an event-driven state machine. The host feeds JSON events to
 * dispatch, which updates the state and returns a revision plus a list of effects (reads,
 * requests, browser opens, timers, releases) for the host to carry out; their results come back as
 * later events. Tokens tie each result to the slot or pending request that asked for it, so late
 * answers are dropped. The body built from the state is compared before and after an event to
 * decide whether the revision moves, and user actions must quote the key holding that revision.
 */
#include "libclient/authentication_workflow.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace {

using adapter_protocol::capabilities::AuthBrowserInteraction;
using adapter_protocol::capabilities::AuthDeviceCodeInteraction;
using adapter_protocol::capabilities::AuthProgress;
using adapter_protocol::capabilities::AuthSecretInputInteraction;
using support::json::Array;
using support::json::Object;

constexpr std::string_view kInvalidResponse =
    "Enter a valid response without line breaks, then try again.";
constexpr std::string_view kCantCheck =
    "Can’t check coding-agent sign-in. Check your connection and retry.";
constexpr std::string_view kRejected =
    "The coding agent could not accept this action. Check its status before trying again.";
// Used when a reply holds no readable record and is not flagged as rejected. The promise about not
// resending holds because that path only starts a read; requests are built from user actions
// alone.
constexpr std::string_view kUncertainReply =
    "The sign-in result is uncertain. Check status before trying again; your response will not "
    "be sent again automatically.";
constexpr std::string_view kUncertainTimeout =
    "The sign-in result is uncertain. Check status before trying again.";
constexpr std::string_view kBrowser = "Couldn’t open the browser. Try Open sign-in page again.";
constexpr std::string_view kSlowRead = "This computer took too long to check sign-in. Retry.";
constexpr std::string_view kFinishWork =
    "Finish running work and pending approvals or questions before changing accounts.";
constexpr std::string_view kSubmitted =
    "Your response was submitted. Check sign-in status or cancel to start again.";

// The 20-second deadline covers reads, requests and browser opens. The handoff limit is ten
// minutes. The counter limit is 2^53 - 1 = 9007199254740991, up to which a JSON reader that stores
// numbers as doubles still tells neighbouring integers apart.
constexpr std::uint64_t kRequestDeadlineMs = 20'000;
constexpr std::uint64_t kHandoffLimitMs = 600'000;
constexpr std::uint64_t kCounterLimit = (std::uint64_t{1} << 53) - 1;

using fields::effect;
using fields::flag_of;
using fields::number_of;
using fields::text_of;

// The three stages in which a flow can still move forward. Any other progress value counts as
// ended, which turns off opening, input and cancelling through active().
bool running(AuthProgress progress) {
  return progress == AuthProgress::starting || progress == AuthProgress::waiting ||
         progress == AuthProgress::verifying;
}

}  // namespace

// One counter serves all slots and the pending request, so a token is not reused between them. At
// the limit it returns the old token and sets fatal_; callers carry on without checking, and
// dispatch then discards their effects and fails.
std::uint64_t AuthenticationWorkflow::next_token() {
  if (token_ >= kCounterLimit) {
    fatal_ = "authentication token exhausted";
    return token_;
  }
  return ++token_;
}

// Gate for starting reads and polls and for accepting effects as current. Besides a usable
// connection it needs the view visible and in the foreground, so background views do not poll.
bool AuthenticationWorkflow::live() const {
  return !closed_ && source_.connected && source_.supported && source_.available &&
         source_.visible && source_.foreground && !source_.scope.empty() &&
         !source_.provider_id.empty();
}

// The strict comparison matters twice: a flow expiring at 5000 is active at 4999 and over at 5000,
// and callers that subtract now_ms_ from the expiry after this check cannot wrap below zero. Time
// advances only when an event carries now_ms.
bool AuthenticationWorkflow::active() const {
  return record_ && record_->flow && running(record_->flow->progress) &&
         now_ms_ < record_->flow->expires_at_ms;
}

bool AuthenticationWorkflow::ready() const {
  return record_ && record_->status.ready;
}

// Someone already signed in sees no methods until change_account sets changing_. A busy record
// hides them as well.
bool AuthenticationWorkflow::methods_shown() const {
  return record_ && record_->supported && !record_->busy && (!ready() || changing_);
}

bool AuthenticationWorkflow::methods_enabled() const {
  return !pending_ && source_.can_change;
}

// An armed browser slot means an earlier open has not been answered yet, so a second one is
// refused until the result or its deadline arrives.
bool AuthenticationWorkflow::can_open() const {
  if (!active() || pending_ || browser_.armed) return false;
  const auto& interaction = record_->flow->interaction;
  return interaction && (std::holds_alternative<AuthBrowserInteraction>(*interaction) ||
                         std::holds_alternative<AuthDeviceCodeInteraction>(*interaction));
}

bool AuthenticationWorkflow::can_cancel() const {
  return active() && record_->supported && !pending_;
}

bool AuthenticationWorkflow::can_logout() const {
  return ready() && record_->supported && methods_enabled();
}

// Gives the one field the user may fill in now, or nothing. Waiting on a request hides it, so a
// response cannot be entered while another action is in progress.
std::optional<AuthenticationWorkflow::Input> AuthenticationWorkflow::input() const {
  if (!active() || pending_) return std::nullopt;
  const auto& flow = *record_->flow;
  if (!flow.interaction) return std::nullopt;
  // Encoding the parts as a JSON array keeps their boundaries: scope "a" with provider "bc"
  // differs from "ab" with "c". A new flow or interaction gives a new identity, so a refusal
  // remembered for the previous field stops matching.
  const std::string identity = support::json::to_text(
      Json(Array{Json(source_.scope), Json(source_.provider_id), Json(flow.flow_id),
                 Json(flow.interaction_id.value_or(std::string()))}));
  if (const auto* browser = std::get_if<AuthBrowserInteraction>(&*flow.interaction)) {
    if (!browser->callback) return std::nullopt;
    return Input{identity, "callback", "Callback response", kCallbackResponseLimit};
  }
  if (const auto* secret = std::get_if<AuthSecretInputInteraction>(&*flow.interaction)) {
    return Input{identity, "secret", secret->label, kSecretResponseLimit};
  }
  return std::nullopt;
}

// The revision is part of the key, so an action chosen from a view that has since changed no
// longer matches and is ignored by act and submit.
Json AuthenticationWorkflow::key() const {
  return Json(Object{{"scope", Json(source_.scope)},
                     {"provider_id", Json(source_.provider_id)},
                     {"revision", Json(revision_)}});
}

// Builds the view without the key, because dispatch compares two bodies to decide on the revision
// and the key contains that revision. The status branches are ordered: connection problems hide
// everything else, then work in progress, then what the record says.
Json AuthenticationWorkflow::body() const {
  std::string status;
  const auto* flow = record_ && record_->flow ? &*record_->flow : nullptr;
  if (!source_.connected) {
    status = "Reconnect to recover sign-in status";
  } else if (!source_.supported) {
    status = "Update the Agent to manage sign-in";
  } else if (!source_.available) {
    status = "Sign-in is unavailable during installation changes";
  } else if (pending_) {
    status = "Updating sign-in…";
  } else if (checking_) {
    status = "Checking the sign-in result…";
  } else if (!record_) {
    status = "Checking sign-in…";
  } else if (!record_->supported) {
    status = "Sign-in management is unavailable for this coding agent";
  } else if (!flow && record_->busy) {
    status = "Another connection owns this sign-in";
  } else if (active()) {
    // Reading flow here needs no null check, since active() is true only when the record has a
    // flow.
    status = flow->progress == AuthProgress::starting    ? "Starting sign-in…"
             : flow->progress == AuthProgress::verifying ? "Verifying sign-in…"
                                                         : "Complete sign-in";
  } else if (!flow || record_->status.ready) {
    status = record_->status.ready ? "Signed in" : "Sign-in required";
  } else if (flow->progress == AuthProgress::failed) {
    status = "Sign-in could not complete. Choose a method to try again.";
  } else if (flow->progress == AuthProgress::succeeded ||
             flow->progress == AuthProgress::cancelled) {
    status = "Sign-in required";
  } else {
    // Reached, for example, by a flow still marked waiting whose expiry time has passed and whose
    // agent is not ready.
    status = "Sign-in expired. Choose a method to try again.";
  }
  Object out{{"status", Json(status)}};
  // Being unable to change accounts wins over the submitted notice, as there is a single message
  // field.
  if (record_ && record_->supported && !source_.can_change) {
    out.emplace("message", Json(kFinishWork));
  } else if (active() && submitted_flow_ == flow->flow_id) {
    out.emplace("message", Json(kSubmitted));
  }
  const auto shown_input = input();
  const bool refused = refused_input_ && shown_input && shown_input->identity == *refused_input_;
  if (error_) {
    out.emplace("error", Json(*error_));
  } else if (refused) {
    out.emplace("error", Json(kInvalidResponse));
  }
  Array methods;
  if (methods_shown()) {
    for (const auto& m : record_->methods) {
      methods.push_back(Json(Object{
          {"id", Json(m.id)}, {"label", Json(m.label)}, {"enabled", Json(methods_enabled())}}));
    }
  }
  out.emplace("methods", Json(std::move(methods)));
  if (shown_input) {
    out.emplace("input", Json(Object{{"identity", Json(shown_input->identity)},
                                     {"kind", Json(shown_input->kind)},
                                     {"label", Json(shown_input->label)},
                                     {"max_bytes", Json(shown_input->max_bytes)}}));
  }
  out.emplace("can_submit", Json(shown_input.has_value()));
  if (active() && !pending_ && flow->interaction) {
    if (const auto* device = std::get_if<AuthDeviceCodeInteraction>(&*flow->interaction)) {
      out.emplace("device_code", Json(device->code));
    }
  }
  // Loading is reported only while there is no record yet. Later reads leave the old record on
  // display, and cached tells the view when that record could not be refreshed.
  out.emplace("loading", Json(read_.armed && !record_));
  out.emplace("working", Json(pending_.has_value()));
  out.emplace("cached", Json(record_ && !current_));
  out.emplace("can_open", Json(can_open()));
  out.emplace("can_cancel", Json(can_cancel()));
  out.emplace("can_logout", Json(can_logout()));
  out.emplace("can_change_account", Json(can_logout()));
  out.emplace("changing_account", Json(changing_));
  out.emplace("can_retry", Json(live() && !read_.armed &&
                                (error_ || refused || checking_ || submitted_flow_.has_value())));
  // Visibility and foreground are left out on purpose of live(): the user is expected to be in the
  // browser during a handoff, and the connection has to survive that.
  out.emplace("keep_connection", Json(handoff_.armed && source_.connected && source_.supported &&
                                      source_.available && active()));
  return Json(std::move(out));
}

Json AuthenticationWorkflow::snapshot() const {
  Json out = body();
  out.if_object()->emplace("key", key());
  return out;
}

// Disarming together with the effect means a token is released once at most; calling this on an
// idle slot does nothing.
void AuthenticationWorkflow::release(Slot& slot, Array& effects) {
  if (!slot.armed) return;
  slot.armed = false;
  effects.push_back(effect("release", {{"token", Json(slot.token)}}));
}

void AuthenticationWorkflow::drop_pending(Array& effects) {
  if (!pending_) return;
  effects.push_back(effect("release", {{"token", Json(pending_->token)}}));
  pending_.reset();
}

void AuthenticationWorkflow::stop_all(Array& effects) {
  release(handoff_, effects);
  release(read_, effects);
  release(poll_, effects);
  release(expiry_, effects);
  release(browser_, effects);
  drop_pending(effects);
}

// Allows one read at a time; a second call while one is armed is a no-op. The read and its
// deadline timer share a token, so one release covers both. The waiting poll is dropped because
// the read's outcome schedules the next one.
void AuthenticationWorkflow::begin_read(Array& effects) {
  if (!live() || read_.armed) return;
  release(poll_, effects);
  read_ = {true, next_token()};
  effects.push_back(effect("read", {{"token", Json(read_.token)},
                                    {"scope", Json(source_.scope)},
                                    {"provider_id", Json(source_.provider_id)}}));
  effects.push_back(effect("schedule", {{"token", Json(read_.token)},
                                        {"delay_ms", Json(kRequestDeadlineMs)},
                                        {"kind", Json("read")}}));
}

// Polls after 1 second while a flow is active and after 5 seconds otherwise. An active flow also
// gets a timer for its exact end: expiring at 65000 with the clock at 5000 gives a delay of 60000.
// Both slots are released before being armed again, so repeated calls do not pile up timers.
void AuthenticationWorkflow::schedule_poll(Array& effects) {
  if (!live()) return;
  release(poll_, effects);
  poll_ = {true, next_token()};
  effects.push_back(effect("schedule", {{"token", Json(poll_.token)},
                                        {"delay_ms", Json(active() ? 1'000 : 5'000)},
                                        {"kind", Json("poll")}}));
  release(expiry_, effects);
  if (active()) {
    expiry_ = {true, next_token()};
    effects.push_back(
        effect("schedule", {{"token", Json(expiry_.token)},
                            {"delay_ms", Json(record_->flow->expires_at_ms - now_ms_)},
                            {"kind", Json("expiry")}}));
  }
}

void AuthenticationWorkflow::start(std::string action, std::string method_id, std::string flow_id,
                                   std::string interaction_id, std::string response_kind,
                                   Array& effects) {
  // Clearing the slots first disarms any read sent before this action, so its older answer cannot
  // overwrite what the action brings about.
  stop_all(effects);
  const std::uint64_t token = next_token();
  Json request(Object{{"token", Json(token)},
                      {"scope", Json(source_.scope)},
                      {"provider_id", Json(source_.provider_id)},
                      {"action", Json(std::move(action))},
                      {"method_id", Json(std::move(method_id))},
                      {"flow_id", Json(std::move(flow_id))},
                      {"interaction_id", Json(std::move(interaction_id))},
                      {"response_kind", Json(std::move(response_kind))}});
  // The copy must be taken before the request is moved into the effect, because a reply is
  // accepted only if it equals this stored request in full, token included.
  pending_ = Pending{request, token};
  effects.push_back(effect("execute", {{"request", std::move(request)}}));
  effects.push_back(effect("schedule", {{"token", Json(token)},
                                        {"delay_ms", Json(kRequestDeadlineMs)},
                                        {"kind", Json("operation")}}));
}

// Each branch checks its own permission again, so an action the view should not have offered is
// silently ignored rather than reported as an error.
void AuthenticationWorkflow::act(const Json& event, Array& effects) {
  const Json* given = event.find("key");
  const std::string* action = text_of(event, "action");
  if (!given || *given != key() || !action) return;
  if (*action == "open") {
    if (!can_open()) return;
    const auto& flow = *record_->flow;
    // The requires test lets one visitor compile for all interaction types, including those
    // without a url member.
    const std::string url = std::visit(
        [](const auto& i) -> std::string {
          if constexpr (requires { i.url; }) {
            return i.url;
          } else {
            return {};
          }
        },
        *flow.interaction);
    // The handoff slot keeps the connection held while the user is in the browser. Its delay is
    // the smaller of the flow's remaining time and ten minutes: 900000 ms left gives 600000, 90000
    // left gives 90000.
    handoff_ = {true, next_token()};
    effects.push_back(effect(
        "schedule", {{"token", Json(handoff_.token)},
                     {"delay_ms", Json(std::min(flow.expires_at_ms - now_ms_, kHandoffLimitMs))},
                     {"kind", Json("handoff")}}));
    browser_ = {true, next_token()};
    effects.push_back(
        effect("open_browser", {{"token", Json(browser_.token)}, {"url", Json(url)}}));
    effects.push_back(effect("schedule", {{"token", Json(browser_.token)},
                                          {"delay_ms", Json(kRequestDeadlineMs)},
                                          {"kind", Json("browser")}}));
    error_.reset();
    refused_input_.reset();
  } else if (*action == "start") {
    const std::string* method = text_of(event, "method_id");
    if (!method || !methods_shown() || !methods_enabled()) return;
    const bool known = std::any_of(record_->methods.begin(), record_->methods.end(),
                                   [&](const auto& m) { return m.id == *method; });
    if (known) start("start", *method, "", "", "", effects);
  } else if (*action == "cancel") {
    if (can_cancel()) start("cancel", "", record_->flow->flow_id, "", "", effects);
  } else if (*action == "logout") {
    if (!can_logout()) return;
    changing_ = false;
    start("logout", "", "", "", "", effects);
  } else if (*action == "change_account") {
    if (can_logout()) changing_ = !changing_;
  } else if (*action == "retry") {
    begin_read(effects);
  }
}

void AuthenticationWorkflow::submit(const Json& event, Array& effects) {
  const Json* given = event.find("key");
  if (!given || *given != key()) return;
  auto shown = input();
  if (!shown) return;
  // Only the size and a control-character flag are examined here, and the request built by start
  // has no field for the response text. A missing size counts as 0 and is refused, while a size
  // equal to max_bytes is accepted.
  const auto bytes = number_of(event, "input_bytes").value_or(0);
  if (bytes == 0 || flag_of(event, "has_control") || bytes > shown->max_bytes) {
    error_.reset();
    refused_input_ = shown->identity;
    return;
  }
  const auto& flow = *record_->flow;
  // Remembered so that body can show the submitted notice for as long as this same flow stays
  // active.
  submitted_flow_ = flow.flow_id;
  error_.reset();
  refused_input_.reset();
  start("respond", "", flow.flow_id, flow.interaction_id.value_or(std::string()), shown->kind,
        effects);
}

// Kind and token must both match an armed slot, so a timer that fires after its slot was released
// or armed again has no effect.
void AuthenticationWorkflow::timer(const Json& event, Array& effects) {
  const auto token = number_of(event, "token");
  const std::string* kind = text_of(event, "kind");
  if (!token || !kind) return;
  auto is = [&](const Slot& slot) { return slot.armed && slot.token == *token; };
  // These timers have already fired, so the slot is disarmed without a release effect.
  if ((*kind == "poll" && is(poll_)) || (*kind == "expiry" && is(expiry_))) {
    (*kind == "poll" ? poll_ : expiry_).armed = false;
    begin_read(effects);
  } else if (*kind == "read" && is(read_)) {
    release(read_, effects);
    error_ = std::string(kSlowRead);
    current_ = false;
    schedule_poll(effects);
  } else if (*kind == "operation" && pending_ && pending_->token == *token) {
    // The request may or may not have taken effect, so its outcome is looked up with a read
    // instead of sending it again. checking_ stays set until a record loads.
    drop_pending(effects);
    checking_ = true;
    error_ = std::string(kUncertainTimeout);
    begin_read(effects);
  } else if (*kind == "browser" && is(browser_)) {
    release(handoff_, effects);
    release(browser_, effects);
    error_ = std::string(kBrowser);
  } else if (*kind == "handoff" && is(handoff_)) {
    release(handoff_, effects);
  }
}

Outcome AuthenticationWorkflow::dispatch(const Json& event) {
  if (fatal_) return support::fail("exhausted", *fatal_);
  const std::string* type = event.is_object() ? text_of(event, "type") : nullptr;
  if (!type) return support::fail("invalid_argument", "dispatch: an event with a type is needed");
  if (closed_) return Json(Object{{"revision", Json(revision_)}, {"effects", Json(Array{})}});
  if (auto now = number_of(event, "now_ms")) now_ms_ = *now;
  const Json before = body();
  Array effects;
  if (*type == "source") {
    const Json* given = event.find("source");
    if (given && given->is_object()) {
      AuthenticationSource next;
      const std::string* scope = text_of(*given, "scope");
      const std::string* provider = text_of(*given, "provider_id");
      next.scope = scope ? *scope : std::string();
      next.provider_id = provider ? *provider : std::string();
      next.connected = flag_of(*given, "connected");
      next.supported = flag_of(*given, "supported");
      next.available = flag_of(*given, "available");
      next.can_change = flag_of(*given, "can_change");
      next.visible = flag_of(*given, "visible");
      next.foreground = flag_of(*given, "foreground");
      // Repeating an identical source starts no read, so the host may send it freely.
      if (next != source_) {
        source_ = std::move(next);
        begin_read(effects);
      }
    }
  } else if (*type == "reset_transport") {
    stop_all(effects);
    source_.connected = false;
  } else if (*type == "act") {
    act(event, effects);
  } else if (*type == "submit") {
    submit(event, effects);
  } else if (*type == "loaded") {
    const auto token = number_of(event, "token");
    // A result for a read that timed out or was cancelled fails this test and changes nothing.
    if (read_.armed && token == read_.token) {
      release(read_, effects);
      const std::string* text = text_of(event, "json");
      auto record =
          text ? support::json::read_text<Record>(*text) : support::json::read_text<Record>("");
      if (record) {
        record_ = std::move(*record);
        error_.reset();
        checking_ = false;
        current_ = true;
      } else {
        // The previous record is kept and marked as not current, so the view still has something
        // to show; the poll scheduled below tries again.
        current_ = false;
        error_ = std::string(kCantCheck);
      }
      schedule_poll(effects);
    }
  } else if (*type == "reply") {
    const Json* request = event.find("request");
    if (pending_ && request && *request == pending_->request) {
      drop_pending(effects);
      const std::string* text = text_of(event, "json");
      auto record =
          text ? support::json::read_text<Record>(*text) : support::json::read_text<Record>("");
      if (record) {
        record_ = std::move(*record);
        current_ = true;
        // Keep following the flow the request started or ended.
        schedule_poll(effects);
      } else {
        // The rejected flag changes only the wording. Either way the real state is fetched with a
        // read.
        checking_ = true;
        error_ = std::string(flag_of(event, "rejected") ? kRejected : kUncertainReply);
        begin_read(effects);
      }
    }
  } else if (*type == "browser_result") {
    const auto token = number_of(event, "token");
    if (browser_.armed && token == browser_.token) {
      release(browser_, effects);
      // After a successful open the handoff stays armed; a failed one ends it, as there is no
      // browser visit to wait for.
      if (!flag_of(event, "opened")) {
        release(handoff_, effects);
        error_ = std::string(kBrowser);
      }
    }
  } else if (*type == "timer") {
    timer(event, effects);
  } else if (*type == "close") {
    stop_all(effects);
    record_.reset();
    closed_ = true;
  } else {
    return support::fail("unknown_event", "dispatch: unknown event " + *type);
  }
  // A handler may have run out of tokens halfway through. Its effects are thrown away here, and
  // later calls fail at the top of dispatch.
  if (fatal_) return support::fail("exhausted", *fatal_);
  // Internal changes alone do not move the revision: a poll timer that starts a read on an
  // error-free record with nothing submitted returns effects under the same revision, so keys held
  // by the view stay valid.
  if (body() != before) {
    if (revision_ >= kCounterLimit) {
      fatal_ = "authentication revision exhausted";
      return support::fail("exhausted", *fatal_);
    }
    ++revision_;
  }
  return Json(Object{{"revision", Json(revision_)}, {"effects", Json(std::move(effects))}});
}

// Lets the host check an effect just before running it. A read effect with token 7 is stale once
// the slot holds token 9. Releases always pass, since they must still be carried out after close
// or a lost connection, when live() is false.
bool AuthenticationWorkflow::is_effect_current(const Json& effect) const {
  const std::string* type = effect.is_object() ? text_of(effect, "type") : nullptr;
  if (!type) return false;
  if (*type == "release") return true;
  if (!live()) return false;
  const auto token = number_of(effect, "token");
  auto is = [&](const Slot& slot) { return slot.armed && token == slot.token; };
  if (*type == "read") return is(read_);
  if (*type == "open_browser") return is(browser_);
  if (*type == "execute") {
    const Json* request = effect.find("request");
    return pending_ && request && *request == pending_->request;
  }
  if (*type == "schedule") {
    const std::string* kind = text_of(effect, "kind");
    if (!kind) return false;
    if (*kind == "read") return is(read_);
    if (*kind == "poll") return is(poll_);
    if (*kind == "expiry") return is(expiry_);
    if (*kind == "browser") return is(browser_);
    if (*kind == "handoff") return is(handoff_);
    if (*kind == "operation") return pending_ && token == pending_->token;
  }
  return false;
}

namespace {

// Adapts the state machine to the Workflow interface by plain forwarding; each instance owns its
// own state.
class AuthenticationInstance final : public Workflow {
 protected:
  Outcome dispatch(const Json& event) override { return workflow_.dispatch(event); }
  Json snapshot() const override { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const override {
    return workflow_.is_effect_current(effect);
  }

 private:
  AuthenticationWorkflow workflow_;
};

}  // namespace

// The configuration argument is ignored: a new instance starts without a source and does nothing
// until events arrive.
support::Result<std::unique_ptr<Instance>> make_authentication_workflow(const Json&) {
  return std::unique_ptr<Instance>(new AuthenticationInstance());
}

}  // namespace libclient
