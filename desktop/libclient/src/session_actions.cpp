/*
 * Runs rename, trash, restore and delete on sessions as a state machine that does no input or
 * output itself. Events enter through dispatch, which hands them to apply and returns a revision
 * number and a list of effects for the host to carry out. The latest source decides what is
 * allowed and when an operation counts as done; a reply alone does not finish one. The host draws
 * from snapshot, sends its keys back with later events so that stale clicks are ignored, and can
 * ask is_effect_current before running a queued effect.
 */
#include "libclient/session_actions.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "libclient/unicode_lower.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/write.hpp"

namespace libclient {

namespace {

constexpr std::string_view kSessionWaiting = "Waiting for the session change…";
constexpr std::string_view kSessionRejected =
    "Can’t change this session. Check its current state and try again.";
constexpr std::string_view kAcceptedUnseen =
    "Change accepted, but the session update hasn’t arrived. Check the connection.";
constexpr std::string_view kSessionUnconfirmed =
    "The session change isn’t confirmed. Check the connection and retry the same action.";
// The limits in this sentence are the ones valid_name enforces, so the two must change together.
constexpr std::string_view kInvalidName =
    "Enter a name with 1–120 characters and no control characters.";

// The result is 64 hexadecimal characters, two for each of the 32 digest bytes.
std::string digest_hex(std::string_view text) {
  const auto digest = support::encoding::sha256(text);
  return support::encoding::hex_encode(support::encoding::ByteView(digest.data(), digest.size()));
}

// Testing for an object first lets callers pass any JSON value, null included, and get an error
// back. The key checks below depend on this when an event has no key.
support::Result<std::string> text_field(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (!value || !value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return *value->if_string();
}

support::Result<bool> flag_field(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (!value || !value->if_bool())
    return support::fail("invalid_argument", std::string(name) + " must be a boolean");
  return *value->if_bool();
}

// Builds a separate value and stops at the first bad member, so a malformed source never reaches
// the workflow's state. Members not named here are ignored.
support::Result<SessionActionSource> source_of(const Json* value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "SessionActionSource expected: " + why);
  };
  if (!value || !value->is_object()) return fail("not an object");
  SessionActionSource source;
  auto scope = text_field(*value, "scope");
  if (!scope) return fail(scope.error().message);
  source.scope = std::move(*scope);
  // Each pair ties a JSON name to the member it fills, so a new flag needs one more pair and no
  // further code.
  for (auto [name, field] : {std::pair{"connected", &source.connected},
                             {"fresh", &source.fresh},
                             {"writable", &source.writable},
                             {"trash_supported", &source.trash_supported}}) {
    auto flag = flag_field(*value, name);
    if (!flag) return fail(flag.error().message);
    *field = *flag;
  }
  const Json* sessions = value->find("sessions");
  if (!sessions || !sessions->if_array()) return fail("sessions must be a list");
  for (const auto& item : *sessions->if_array()) {
    SessionActionSession session;
    for (auto [name, field] : {std::pair{"session_id", &session.session_id},
                               {"workspace_id", &session.workspace_id},
                               {"title", &session.title}}) {
      auto text = text_field(item, name);
      if (!text) return fail("SessionActionSession: " + text.error().message);
      *field = std::move(*text);
    }
    // The lookup on item needs no object check, since the text fields above would already have
    // failed on anything else. An absent turn and a null one both leave active_turn_id empty.
    if (const Json* turn = item.find("active_turn_id"); turn && !turn->is_null()) {
      if (!turn->if_string()) return fail("SessionActionSession: active_turn_id must be a text");
      session.active_turn_id = *turn->if_string();
    }
    for (auto [name, field] : {std::pair{"active", &session.active},
                               {"trashed", &session.trashed},
                               {"cached", &session.cached}}) {
      auto flag = flag_field(item, name);
      if (!flag) return fail("SessionActionSession: " + flag.error().message);
      *field = *flag;
    }
    source.sessions.push_back(std::move(session));
  }
  return source;
}

// Reads back what request_json writes. The host returns the request with its reply or deadline,
// and it must still compare equal to the stored one, so a member added to one function belongs in
// the other as well.
support::Result<SessionActionRequest> request_of(const Json* value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "SessionActionRequest expected: " + why);
  };
  if (!value || !value->is_object()) return fail("not an object");
  SessionActionRequest request;
  for (auto [name, field] : {std::pair{"scope", &request.scope},
                             {"session_id", &request.session_id},
                             {"command_id", &request.command_id},
                             {"action", &request.action}}) {
    auto text = text_field(*value, name);
    if (!text) return fail(text.error().message);
    *field = std::move(*text);
  }
  if (const Json* title = value->find("title"); title && !title->is_null()) {
    if (!title->if_string()) return fail("title must be a text");
    request.title = *title->if_string();
  }
  auto stop = flag_field(*value, "stop_if_running");
  if (!stop) return fail(stop.error().message);
  request.stop_if_running = *stop;
  // The range is checked before the narrowing cast below; 4294967295 passes, while 4294967296 is
  // refused instead of wrapping to 0.
  const Json* token = value->find("token");
  if (!token || !token->if_u64() || *token->if_u64() > std::numeric_limits<std::uint32_t>::max())
    return fail("token must be a 32-bit number");
  request.token = static_cast<std::uint32_t>(*token->if_u64());
  return request;
}

Json request_json(const SessionActionRequest& request) {
  Json value;
  value["scope"] = Json(request.scope);
  value["session_id"] = Json(request.session_id);
  value["command_id"] = Json(request.command_id);
  value["action"] = Json(request.action);
  // An absent title is left out, and request_of reads that as no title, so the round trip keeps
  // the difference between no title and an empty one.
  if (request.title) value["title"] = Json(*request.title);
  value["stop_if_running"] = Json(request.stop_if_running);
  value["token"] = Json(request.token);
  return value;
}

Json with_request(std::string_view type, const SessionActionRequest& request) {
  Json value;
  value["type"] = Json(type);
  value["request"] = request_json(request);
  return value;
}

Json release(std::uint32_t token) {
  Json value;
  value["type"] = Json("release");
  value["token"] = Json(token);
  return value;
}

// No character below U+0020 and none from U+007F to U+009F, 1 to 120 characters.
bool valid_name(std::string_view name) {
  // Counts Unicode scalars, not bytes: 120 letters "é" take 240 bytes in UTF-8 and still pass.
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    // next_scalar moves i forward, which is what ends the loop. Text it cannot decode makes the
    // name invalid.
    auto scalar = support::encoding::next_scalar(name, i);
    if (!scalar || *scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F)) return false;
    ++count;
  }
  return count >= 1 && count <= 120;
}

}  // namespace

std::string bulk_command_id(const std::string& scope, const std::string& bulk_id,
                            const std::string& session_id) {
  // Scope "s", bulk id " b " and session "x" hash the text "s:b:x". The same bulk id therefore
  // gives a session the same command id again, while different sessions in one bulk action get
  // different ids.
  return digest_hex(scope + ":" + std::string(unicode::trim(bulk_id)) + ":" + session_id);
}

// Running out of tokens ends the workflow: every later call fails with the sentence.
std::uint32_t SessionActionsWorkflow::next_token() {
  // The counter stops at its maximum instead of wrapping, because a reused token could match an
  // older wait. The value returned here was already issued, so the caller's effects must not go
  // out; SessionActionsInstance replaces the whole answer with an error.
  if (tokens_ == std::numeric_limits<std::uint32_t>::max()) {
    fatal_ = "session action space exhausted";
    closed_ = true;
    return tokens_;
  }
  return ++tokens_;
}

// The pointer leads into source_.sessions and is invalid once apply_source replaces the source, so
// it must not be stored. With duplicate ids the first entry wins.
const SessionActionSession* SessionActionsWorkflow::find(const std::string& session_id) const {
  for (const auto& session : source_.sessions) {
    if (session.session_id == session_id) return &session;
  }
  return nullptr;
}

// Tests the source and the session's state only. Whether an operation is already pending for the
// session is not looked at here, so callers that must not start a second one check operations_
// themselves.
bool SessionActionsWorkflow::allowed(const SessionActionSession& session,
                                     const std::string& action) const {
  if (closed_ || source_.scope.empty() || !source_.connected || !source_.writable ||
      !source_.fresh || session.cached)
    return false;
  if (action == "rename") return !session.trashed;
  if (action == "trash") return !session.trashed && source_.trash_supported;
  if (action == "restore" || action == "delete") return session.trashed && source_.trash_supported;
  return false;
}

// Decides from the source whether the requested end state has been reached, whatever reply came
// in. A request from another scope is never confirmed by the current one, so its operation stays
// until that scope returns.
bool SessionActionsWorkflow::confirmed(const SessionActionRequest& request) const {
  if (request.scope != source_.scope || !source_.connected || !source_.writable) return false;
  const SessionActionSession* session = find(request.session_id);
  // A cached entry counts as absent, so it cannot prove a rename, a trash or a restore.
  if (session && session->cached) session = nullptr;
  if (request.action == "rename")
    return session && request.title && session->title == *request.title;
  if (request.action == "trash") return session && session->trashed;
  if (request.action == "restore") return session && !session->trashed;
  if (request.action == "delete") return !session;
  return false;
}

// The context and all seven facts, as compact JSON: equal facts give equal texts.
std::string SessionActionsWorkflow::revision_of(const std::string& context,
                                                const SessionActionSession& session) const {
  // The context goes in first so that a key made for one purpose, such as "menu", fails where
  // another, such as "actions", is expected. The scope is not hashed, which is why key_current
  // compares it separately.
  Json facts(support::json::Array{});
  facts.push_back(Json(context));
  facts.push_back(Json(session.session_id));
  facts.push_back(Json(session.workspace_id));
  facts.push_back(Json(session.title));
  // Null for no turn keeps that case distinct from a turn whose id is an empty string.
  facts.push_back(session.active_turn_id ? Json(*session.active_turn_id) : Json(nullptr));
  facts.push_back(Json(session.active));
  facts.push_back(Json(session.trashed));
  facts.push_back(Json(session.cached));
  return digest_hex(support::json::to_text(facts));
}

Json SessionActionsWorkflow::key_json(const std::string& context,
                                      const SessionActionSession& session) const {
  Json key;
  key["scope"] = Json(source_.scope);
  key["session_id"] = Json(session.session_id);
  key["revision"] = Json(revision_of(context, session));
  return key;
}

// Recomputes the revision from the current source, so a key stops matching as soon as a hashed
// fact changes, for example when the title is edited elsewhere. The optional session output is
// written only on success.
bool SessionActionsWorkflow::key_current(const Json& key, const std::string& context,
                                         const SessionActionSession** session) const {
  auto scope = text_field(key, "scope");
  auto id = text_field(key, "session_id");
  auto revision = text_field(key, "revision");
  if (!scope || !id || !revision || *scope != source_.scope || source_.scope.empty()) return false;
  const SessionActionSession* found = find(*id);
  if (!found || revision_of(context, *found) != *revision) return false;
  if (session) *session = found;
  return true;
}

std::string SessionActionsWorkflow::selection_fingerprint() const {
  Json facts(support::json::Array{});
  facts.push_back(Json(source_.scope));
  for (const auto& id : selection_) {
    const SessionActionSession* session = find(id);
    // A selected session that the source no longer lists contributes its bare id, so its
    // disappearance changes the fingerprint too.
    facts.push_back(session ? Json(revision_of("selection", *session)) : Json(id));
  }
  return digest_hex(support::json::to_text(facts));
}

// A true result guarantees that the session is in the source; the retry event relies on this when
// it dereferences its pointer. A rejected operation can be dismissed but not retried.
bool SessionActionsWorkflow::may_retry(const Operation& operation) const {
  if (operation.busy || operation.rejected) return false;
  const SessionActionSession* session = find(operation.request.session_id);
  return session && allowed(*session, operation.request.action);
}

bool SessionActionsWorkflow::may_dismiss(const Operation& operation) const {
  if (operation.busy) return false;
  if (operation.rejected || operation.accepted) return true;
  // With neither an acceptance nor a rejection, the operation can be dismissed only when the
  // source is current and still rules out a retry, for instance because the session is gone. While
  // disconnected it can be neither retried nor dismissed, so an unresolved change stays visible.
  return !may_retry(operation) && source_.connected && source_.writable && source_.fresh;
}

bool SessionActionsWorkflow::rename_valid(const std::string& value) const {
  return valid_name(unicode::trim(value));
}

// Used both by snapshot to enable the button and by submit to check the event, so the two agree. A
// menu is never submittable, because its choices go through start.
bool SessionActionsWorkflow::can_submit() const {
  if (!dialog_) return false;
  const SessionActionSession* session = find(dialog_->session_id);
  if (!session) return false;
  const std::string& kind = dialog_->kind;
  if (kind == "rename") {
    // Both sides ignore outer spaces in the input: with the title "A", the value " A " is no
    // change and cannot be submitted.
    return rename_valid(dialog_->value) && allowed(*session, "rename") &&
           std::string(unicode::trim(dialog_->value)) != session->title;
  }
  if (kind == "confirm:delete") return allowed(*session, "delete");
  if (kind == "confirm:trash" || kind == "confirm:retry_trash") return allowed(*session, "trash");
  return false;
}

// One unsuitable session blocks the whole bulk action, and so does one with a pending operation.
// An empty selection allows nothing.
bool SessionActionsWorkflow::bulk_allowed(const std::string& action) const {
  if (selection_.empty()) return false;
  for (const auto& id : selection_) {
    const SessionActionSession* session = find(id);
    if (!session || !allowed(*session, action) || operations_.contains(id)) return false;
  }
  return true;
}

// Begins a first attempt or a retry. The token is renewed before the effects copy the request, and
// command_id stays the same, so a retry repeats the same command under a new token.
void SessionActionsWorkflow::send(Operation& operation, Effects& effects) {
  operation.request.token = next_token();
  operation.busy = true;
  operation.accepted = false;
  operation.rejected = false;
  // The deadline is listed ahead of the command, so a host that works through the list in order
  // has the timer set before a reply can arrive.
  effects.push_back([&] {
    Json value = with_request("schedule", operation.request);
    value["delay_ms"] = Json(kSessionActionDeadlineMs);
    return value;
  }());
  effects.push_back(with_request("execute", operation.request));
}

// A blank command_id starts nothing and leaves the dialog open. Otherwise the operation takes the
// session's slot in operations_, which holds at most one per session.
void SessionActionsWorkflow::start(const SessionActionSession& session, const std::string& action,
                                   const std::string& command_id, bool stop_if_running,
                                   std::optional<std::string> title, Effects& effects) {
  if (unicode::trim(command_id).empty()) return;
  dialog_.reset();
  Operation operation;
  // The final 0 is a placeholder token that send replaces before any effect is built.
  operation.request = {source_.scope,    session.session_id, command_id, action,
                       std::move(title), stop_if_running,    0};
  // This copy of the session keeps its row drawable after the source drops it, and records which
  // turn was active when the action began.
  operation.facts = session;
  auto [slot, inserted] = operations_.insert_or_assign(session.session_id, std::move(operation));
  send(slot->second, effects);
}

// The busy test makes repeated calls harmless: one attempt's token is released here at most once.
void SessionActionsWorkflow::stop_waiting(Operation& operation, Effects& effects) {
  if (!operation.busy) return;
  operation.busy = false;
  effects.push_back(release(operation.request.token));
}

void SessionActionsWorkflow::close_trash() {
  trash_open_ = false;
  selection_.clear();
  bulk_confirmation_.reset();
  inspected_.reset();
}

void SessionActionsWorkflow::apply_source(SessionActionSource source, Effects& effects) {
  // The dialog and the trash view belong to the old scope and go with it. Operations are kept,
  // since their requests carry their own scope.
  if (source.scope != source_.scope) {
    dialog_.reset();
    close_trash();
  }
  // Must be taken before source_ is replaced; it is compared with the new facts further down.
  const std::string fingerprint_before = selection_fingerprint();
  source_ = std::move(source);
  for (auto it = operations_.begin(); it != operations_.end();) {
    // Each operation is tested against the new source, busy or not, so a change whose deadline has
    // passed is still confirmed when the update finally arrives.
    if (!confirmed(it->second.request)) {
      ++it;
      continue;
    }
    // Both effects read the operation, so they are built before the erase destroys it. The wait is
    // released first, then the confirmation is announced.
    stop_waiting(it->second, effects);
    effects.push_back(with_request("confirmed", it->second.request));
    it = operations_.erase(it);
  }
  if (dialog_) {
    const SessionActionSession* session = find(dialog_->session_id);
    if (dialog_->kind == "rename") {
      if (session && !session->trashed) {
        // A rename dialog takes the new revision and keeps the typed text, so an unrelated change
        // to the session does not lose the user's input. The other dialogs close when any hashed
        // fact changes, because the user would be confirming something different.
        dialog_->revision = revision_of("rename", *session);
      } else {
        dialog_.reset();
      }
    } else if (!session || revision_of(dialog_->kind, *session) != dialog_->revision) {
      dialog_.reset();
    }
  }
  for (auto it = selection_.begin(); it != selection_.end();) {
    const SessionActionSession* session = find(*it);
    // Sessions that were restored, deleted or are now merely cached drop out of the selection.
    it = session && session->trashed && !session->cached ? std::next(it) : selection_.erase(it);
  }
  // A bulk confirmation covers the exact facts that were shown. A changed title on one selected
  // session cancels it even when the same ids remain selected.
  if (selection_fingerprint() != fingerprint_before) bulk_confirmation_.reset();
  if (inspected_) {
    const SessionActionSession* session = find(*inspected_);
    if (!session || !session->trashed || session->cached) inspected_.reset();
  }
}

Outcome SessionActionsWorkflow::dispatch(const Json& event) {
  const Json* type = event.is_object() ? event.find("type") : nullptr;
  if (!type || !type->if_string())
    return support::fail("invalid_argument", "SessionActionEvent expected: an event needs a type");
  Effects effects;
  // After closing, an event that has a type succeeds with the old revision and no effects; its
  // other members are not checked.
  if (!closed_) {
    auto changed = apply(event, effects);
    if (!changed)
      return support::unexpected(prefixed("SessionActionEvent expected: ", changed.error()));
    // Only an event that apply reports as a change raises the revision, so a host can skip
    // redrawing when the number is unchanged.
    if (*changed) ++revision_;
  }
  Json result;
  result["revision"] = Json(revision_);
  result["effects"] = Json(support::json::Array{});
  for (auto& item : effects) result["effects"].push_back(std::move(item));
  return result;
}

// Expects an event whose type is a string, which dispatch has checked. An error means the event is
// malformed and is returned before any state changes; false means it was well formed but stale or
// not allowed.
support::Result<bool> SessionActionsWorkflow::apply(const Json& event, Effects& effects) {
  const std::string& type = *event.find("type")->if_string();
  const auto fail = [&](const std::string& why) {
    return support::fail("invalid_argument", type + ": " + why);
  };
  // A missing key is read as JSON null, which the key checks refuse, so the branches below can
  // dereference key freely.
  const Json no_key;
  const Json* key = event.find("key");
  if (!key) key = &no_key;
  const auto text = [&](std::string_view name) { return text_field(event, name); };

  if (type == "source") {
    auto source = source_of(event.find("source"));
    if (!source) return fail(source.error().message);
    apply_source(std::move(*source), effects);
    return true;
  }
  if (type == "reset_transport") {
    // The session list is kept for display, but clearing these flags makes allowed and confirmed
    // return false until a new source arrives.
    source_.connected = false;
    source_.writable = false;
    bulk_confirmation_.reset();
    inspected_.reset();
    dialog_.reset();
    // Operations remain and can be confirmed or retried later; only the waiting ends.
    for (auto& [id, operation] : operations_) stop_waiting(operation, effects);
    return true;
  }
  if (type == "open") {
    auto scope = text("scope");
    auto id = text("session_id");
    if (!scope) return fail(scope.error().message);
    if (!id) return fail(id.error().message);
    const SessionActionSession* session = find(*id);
    if (*scope != source_.scope || source_.scope.empty() || !session || session->trashed)
      return false;
    dialog_ = Dialog{*id, revision_of("menu", *session), "menu", ""};
    return true;
  }
  if (type == "start") {
    auto action = text("action");
    auto command_id = text("command_id");
    if (!action) return fail(action.error().message);
    if (!command_id) return fail(command_id.error().message);
    const SessionActionSession* session = nullptr;
    bool from_menu = false;
    // A key is accepted from the open menu or from a row. The menu is tried first, and its key
    // must also carry the revision the menu was opened with; anything else has to match as an
    // "actions" key.
    if (dialog_ && dialog_->kind == "menu" && key_current(*key, "menu", &session)) {
      from_menu = session->session_id == dialog_->session_id &&
                  *text_field(*key, "revision") == dialog_->revision;
    }
    if (!from_menu && !key_current(*key, "actions", &session)) return false;
    if (operations_.contains(session->session_id) || !allowed(*session, *action)) return false;
    // A rename, a delete and a trash of a running session first open a dialog, and their
    // command_id then comes with submit. Trashing an idle session and restoring start at once.
    if (*action == "rename") {
      dialog_ =
          Dialog{session->session_id, revision_of("rename", *session), "rename", session->title};
    } else if (*action == "delete") {
      dialog_ = Dialog{session->session_id, revision_of("confirm:delete", *session),
                       "confirm:delete", ""};
    } else if (*action == "trash" && (session->active || session->active_turn_id)) {
      dialog_ =
          Dialog{session->session_id, revision_of("confirm:trash", *session), "confirm:trash", ""};
    } else {
      start(*session, *action, *command_id, false, std::nullopt, effects);
    }
    return true;
  }
  if (type == "edit") {
    auto value = text("value");
    if (!value) return fail(value.error().message);
    // The typed value is not part of the revision, so one key stays good through any number of
    // edits.
    if (!dialog_ || dialog_->kind != "rename" || !key_current(*key, "rename", nullptr) ||
        *text_field(*key, "session_id") != dialog_->session_id)
      return false;
    dialog_->value = std::move(*value);
    return true;
  }
  if (type == "submit") {
    auto command_id = text("command_id");
    if (!command_id) return fail(command_id.error().message);
    const SessionActionSession* session = nullptr;
    // Using the dialog's kind as the context means a key from the menu cannot submit a
    // confirmation. can_submit then repeats the permission checks, since the source may have
    // changed since the dialog was drawn.
    if (!dialog_ || !key_current(*key, dialog_->kind, &session) ||
        session->session_id != dialog_->session_id || !can_submit())
      return false;
    // Copied because start and the retry branch clear dialog_, which would destroy the string a
    // reference points to.
    const std::string kind = dialog_->kind;
    if (kind == "rename") {
      start(*session, "rename", *command_id, false, std::string(unicode::trim(dialog_->value)),
            effects);
    } else if (kind == "confirm:delete") {
      start(*session, "delete", *command_id, false, std::nullopt, effects);
    } else if (kind == "confirm:trash") {
      // Here stop_if_running is true because the user has just confirmed that the running response
      // will be stopped.
      start(*session, "trash", *command_id, true, std::nullopt, effects);
    } else if (kind == "confirm:retry_trash") {
      // Resends the stored operation, keeping its original command_id; the one in this event is
      // required but not used. Refreshing the facts records the turn now agreed to, so a further
      // retry asks again only if the turn changes once more.
      auto found = operations_.find(session->session_id);
      if (found == operations_.end()) return false;
      dialog_.reset();
      found->second.facts = *session;
      send(found->second, effects);
    }
    return true;
  }
  if (type == "dismiss_dialog") {
    auto id = text_field(*key, "session_id");
    auto revision = text_field(*key, "revision");
    // Compared with the stored dialog and not with the source, so closing works whatever has
    // happened to the session.
    if (!dialog_ || !id || !revision || *id != dialog_->session_id ||
        *revision != dialog_->revision)
      return false;
    dialog_.reset();
    return true;
  }
  if (type == "reply" || type == "deadline") {
    auto request = request_of(event.find("request"));
    if (!request) return fail(request.error().message);
    // A deadline is handled as an uncertain reply: it ends the wait without saying whether the
    // change took place.
    std::string result = "uncertain";
    if (type == "reply") {
      auto given = text("result");
      if (!given || (*given != "accepted" && *given != "rejected" && *given != "uncertain"))
        return fail("result must be accepted, rejected or uncertain");
      result = *given;
    }
    auto found = operations_.find(request->session_id);
    // The whole request must match, not just the session, so an answer meant for a different
    // operation on the same session is dropped.
    if (found == operations_.end() || !(found->second.request == *request)) return false;
    Operation& operation = found->second;
    // Acceptance leaves busy as it is, because the source still has to show the change. It is also
    // recorded after the deadline, where it replaces the unconfirmed message with the accepted
    // one.
    if (result == "accepted") {
      operation.accepted = true;
    } else {
      if (!operation.busy) return false;
      stop_waiting(operation, effects);
      if (result == "rejected") operation.rejected = true;
    }
    return true;
  }
  if (type == "retry" || type == "dismiss_operation") {
    auto id = text_field(*key, "session_id");
    if (!id) return false;
    auto found = operations_.find(*id);
    if (found == operations_.end()) return false;
    Operation& operation = found->second;
    const SessionActionSession* session = find(*id);
    // Takes the facts from the same place as the operation rows in snapshot, so the key of a row
    // still matches after its session has left the source.
    const SessionActionSession& facts = session ? *session : operation.facts;
    if (text_field(*key, "revision").value_or("") != revision_of("actions", facts) ||
        text_field(*key, "scope").value_or("") != source_.scope)
      return false;
    if (type == "dismiss_operation") {
      if (!may_dismiss(operation)) return false;
      operations_.erase(found);
      return true;
    }
    if (!may_retry(operation)) return false;
    // The user agreed to stop one particular turn. If "t1" was active then and "t2" is now, a new
    // confirmation is opened; if it is still "t1", the request is sent again directly.
    if (operation.request.stop_if_running &&
        session->active_turn_id != operation.facts.active_turn_id) {
      dialog_ =
          Dialog{*id, revision_of("confirm:retry_trash", *session), "confirm:retry_trash", ""};
      return true;
    }
    operation.facts = *session;
    send(operation, effects);
    return true;
  }
  if (type == "trash") {
    auto scope = text("scope");
    auto open = flag_field(event, "open");
    if (!scope) return fail(scope.error().message);
    if (!open) return fail(open.error().message);
    if (*scope != source_.scope) return false;
    // Asking to open a trash that the source does not support closes it instead, which also clears
    // the selection and the inspected session.
    if (*open && source_.trash_supported) {
      trash_open_ = true;
    } else {
      close_trash();
    }
    return true;
  }
  if (type == "select_trash") {
    auto selected = flag_field(event, "selected");
    if (!selected) return fail(selected.error().message);
    const SessionActionSession* session = nullptr;
    if (!trash_open_ || !key_current(*key, "actions", &session) || !session->trashed ||
        session->cached)
      return false;
    if (*selected) {
      selection_.insert(session->session_id);
    } else {
      selection_.erase(session->session_id);
    }
    // Any selection event cancels a pending bulk confirmation, so the user confirms the set as it
    // now stands.
    bulk_confirmation_.reset();
    return true;
  }
  if (type == "select_all_trash") {
    auto scope = text("scope");
    auto selected = flag_field(event, "selected");
    if (!scope) return fail(scope.error().message);
    if (!selected) return fail(selected.error().message);
    if (!trash_open_ || *scope != source_.scope) return false;
    selection_.clear();
    if (*selected) {
      // Picks the same sessions that snapshot lists as trash rows, leaving out cached ones.
      for (const auto& session : source_.sessions) {
        if (session.trashed && !session.cached) selection_.insert(session.session_id);
      }
    }
    bulk_confirmation_.reset();
    return true;
  }
  if (type == "bulk") {
    auto scope = text("scope");
    auto action = text("action");
    auto command_id = text("command_id");
    if (!scope) return fail(scope.error().message);
    if (!action) return fail(action.error().message);
    if (!command_id) return fail(command_id.error().message);
    if (!trash_open_ || *scope != source_.scope || (*action != "restore" && *action != "delete") ||
        !bulk_allowed(*action))
      return false;
    if (*action == "delete") {
      // Deleting several sessions takes two events: this one stores a fingerprint of the selection
      // and starts nothing, and confirm_bulk must send that fingerprint back.
      bulk_confirmation_ = selection_fingerprint();
      return true;
    }
    if (unicode::trim(*command_id).empty()) return false;
    for (const auto& id : selection_) {
      const SessionActionSession* session = find(id);
      // The test is repeated for each session because start can exhaust the tokens, which closes
      // the workflow and makes allowed refuse the rest.
      if (session && allowed(*session, "restore"))
        start(*session, "restore", bulk_command_id(source_.scope, *command_id, id), false,
              std::nullopt, effects);
    }
    return true;
  }
  if (type == "confirm_bulk") {
    auto revision = text("revision");
    auto command_id = text("command_id");
    if (!revision) return fail(revision.error().message);
    if (!command_id) return fail(command_id.error().message);
    // The event must name the confirmation on offer, and the selection must still hash to it. A
    // blank command_id fails here too and leaves the confirmation open for another try.
    if (!bulk_confirmation_ || *revision != *bulk_confirmation_ ||
        selection_fingerprint() != *bulk_confirmation_ || unicode::trim(*command_id).empty())
      return false;
    bulk_confirmation_.reset();
    for (const auto& id : selection_) {
      const SessionActionSession* session = find(id);
      // Sessions that can no longer be deleted, or that gained an operation since the confirmation
      // opened, are passed over while the others go ahead.
      if (session && allowed(*session, "delete") && !operations_.contains(id))
        start(*session, "delete", bulk_command_id(source_.scope, *command_id, id), false,
              std::nullopt, effects);
    }
    return true;
  }
  if (type == "dismiss_bulk") {
    if (!bulk_confirmation_) return false;
    bulk_confirmation_.reset();
    return true;
  }
  if (type == "inspect") {
    const SessionActionSession* session = nullptr;
    if (!trash_open_ || !key_current(*key, "actions", &session) || !session->trashed ||
        session->cached)
      return false;
    inspected_ = session->session_id;
    return true;
  }
  if (type == "close_inspection") {
    if (!inspected_) return false;
    inspected_.reset();
    return true;
  }
  if (type == "close") {
    // Every remaining token is released, even one whose wait has already ended, so the host must
    // accept a release for a token it no longer holds.
    for (auto& [id, operation] : operations_) effects.push_back(release(operation.request.token));
    operations_.clear();
    dialog_.reset();
    close_trash();
    closed_ = true;
    return true;
  }
  return fail("unknown event");
}

// Builds the whole view from current state and changes nothing. The keys it hands out are the ones
// apply expects back, so each context used here must match the one checked there.
Json SessionActionsWorkflow::snapshot() const {
  Json value;
  value["revision"] = Json(revision_);
  if (dialog_) {
    if (const SessionActionSession* session = find(dialog_->session_id)) {
      Json dialog;
      Json key;
      key["scope"] = Json(source_.scope);
      key["session_id"] = Json(session->session_id);
      // Uses the stored revision, which dismiss_dialog compares directly and which key_current
      // finds equal while the session's facts are unchanged.
      key["revision"] = Json(dialog_->revision);
      dialog["key"] = std::move(key);
      dialog["kind"] = Json(dialog_->kind);
      dialog["session_title"] = Json(session->title);
      dialog["value"] = Json(dialog_->kind == "rename" ? dialog_->value : std::string());
      dialog["choices"] = Json(support::json::Array{});
      if (dialog_->kind == "menu") {
        for (auto [id, label, destructive] :
             {std::tuple{"rename", "Rename", false}, {"trash", "Move to trash", true}}) {
          Json choice;
          choice["id"] = Json(id);
          choice["label"] = Json(label);
          // Applies the same two tests as the start event, so an enabled choice is accepted as
          // long as nothing changes in between.
          choice["enabled"] =
              Json(allowed(*session, id) && !operations_.contains(session->session_id));
          choice["destructive"] = Json(destructive);
          dialog["choices"].push_back(std::move(choice));
        }
      }
      dialog["can_submit"] = Json(can_submit());
      const std::string& kind = dialog_->kind;
      // The last case covers both trash confirmations, with and without a retry. A new dialog kind
      // would get their label unless it is added above.
      dialog["submit_label"] = Json(kind == "rename"           ? "Save"
                                    : kind == "confirm:delete" ? "Delete permanently"
                                    : kind == "menu"           ? ""
                                                               : "Stop and move to trash");
      if (kind == "confirm:delete")
        dialog["message"] =
            Json("This conversation and its attachments will be permanently deleted.");
      if (kind == "confirm:trash")
        dialog["message"] =
            Json("Its running response will be stopped. You can restore this conversation later.");
      if (kind == "confirm:retry_trash")
        dialog["message"] = Json(
            "A different response is now running. Retrying may stop it and move this conversation "
            "to trash.");
      // Only an invalid name shows an error; an unchanged one merely leaves can_submit false.
      if (kind == "rename" && !rename_valid(dialog_->value)) dialog["error"] = Json(kInvalidName);
      value["dialog"] = std::move(dialog);
    }
  }
  value["operations"] = Json(support::json::Array{});
  for (const auto& [id, operation] : operations_) {
    const SessionActionSession* session = find(id);
    const SessionActionSession& facts = session ? *session : operation.facts;
    Json row;
    row["key"] = key_json("actions", facts);
    row["session_title"] = Json(facts.title);
    row["action"] = Json(operation.request.action);
    row["busy"] = Json(operation.busy);
    row["can_retry"] = Json(may_retry(operation));
    row["can_dismiss"] = Json(may_dismiss(operation));
    // The order matters because flags can be set together: an accepted operation reads as waiting
    // while busy, and a rejection outranks an earlier acceptance.
    row["message"] = Json(operation.busy       ? kSessionWaiting
                          : operation.rejected ? kSessionRejected
                          : operation.accepted ? kAcceptedUnseen
                                               : kSessionUnconfirmed);
    value["operations"].push_back(std::move(row));
  }
  value["trash_open"] = Json(trash_open_);
  value["can_open_trash"] = Json(source_.trash_supported && !closed_);
  value["trash"] = Json(support::json::Array{});
  if (trash_open_) {
    // Looking into a session needs a live, fresh source but no check of the pending operations,
    // unlike restoring or deleting it.
    const bool inspectable = source_.connected && source_.writable && source_.fresh;
    for (const auto& session : source_.sessions) {
      if (!session.trashed || session.cached) continue;
      const bool idle = !operations_.contains(session.session_id);
      Json row;
      row["key"] = key_json("actions", session);
      row["title"] = Json(session.title);
      row["workspace_id"] = Json(session.workspace_id);
      row["selected"] = Json(selection_.contains(session.session_id));
      row["can_inspect"] = Json(inspectable);
      row["can_restore"] = Json(idle && allowed(session, "restore"));
      row["can_delete"] = Json(idle && allowed(session, "delete"));
      value["trash"].push_back(std::move(row));
    }
  }
  value["selected_count"] = Json(selection_.size());
  value["can_restore_selected"] = Json(bulk_allowed("restore"));
  value["can_delete_selected"] = Json(bulk_allowed("delete"));
  // This value is what confirm_bulk expects as its revision. Like the inspected id, it is left out
  // entirely when unset, not written as null.
  if (bulk_confirmation_) value["bulk_confirmation"] = Json(*bulk_confirmation_);
  if (inspected_) value["inspected_session_id"] = Json(*inspected_);
  return value;
}

// Lets a host that queued effects check one again just before running it, since later events may
// have overtaken it. An effect that cannot be read counts as outdated.
bool SessionActionsWorkflow::is_effect_current(const Json& effect) const {
  auto type = text_field(effect, "type");
  if (!type) return false;
  // A release stays valid in any state, even after closing, because the host still has to drop the
  // wait.
  if (*type == "release") return true;
  auto request = request_of(effect.find("request"));
  if (!request) return false;
  // Judged from the source alone, since the operation was already erased when this effect was
  // made.
  if (*type == "confirmed") return confirmed(*request);
  if (*type == "execute" || *type == "schedule") {
    if (closed_) return false;
    auto found = operations_.find(request->session_id);
    // Requires the operation to be still waiting on this very request, so a command whose
    // operation has ended or been replaced is not run.
    return found != operations_.end() && found->second.busy && found->second.request == *request;
  }
  return false;
}

namespace {

class SessionActionsInstance final : public Instance {
 public:
  Outcome call(std::string_view method, const Json& arg) override {
    if (workflow_.fatal()) return support::fail("exhausted", *workflow_.fatal());
    // Starts as the unknown-method answer and is overwritten when one of the names below matches.
    Outcome outcome = unknown_method(method);
    if (method == "dispatch") outcome = workflow_.dispatch(arg);
    if (method == "snapshot") outcome = workflow_.snapshot();
    if (method == "is_effect_current") outcome = Json(workflow_.is_effect_current(arg));
    // Checked again because this very call may have used up the tokens. Its effects would carry a
    // token that was already issued, so the error replaces them.
    if (workflow_.fatal()) return support::fail("exhausted", *workflow_.fatal());
    return outcome;
  }

 private:
  SessionActionsWorkflow workflow_;
};

}  // namespace

// The argument is ignored; each call creates an independent workflow, which the caller owns.
support::Result<std::unique_ptr<Instance>> make_session_actions_workflow(const Json&) {
  return std::unique_ptr<Instance>(new SessionActionsInstance());
}

}  // namespace libclient
