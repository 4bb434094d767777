/*
 * Turns events about pending approvals and questions into one JSON view plus a list of effects for
 * the host to carry out. dispatch() runs an event through apply(), which changes the stored
 * source, drafts, responses and messages, and then build() derives the view afresh through
 * prompt(). The revision counter moves only when that view differs from the last one. User events
 * carry the key of the prompt they were aimed at, and current_key() compares it with the prompt
 * derived now, so input for replaced content has no effect. An answer stays in responses_ from
 * sending until it is rejected, its item stops being pending, or the workflow closes.
 */
#include "libclient/interaction_workflow.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "libclient/unicode_lower.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace interaction_io {

constexpr std::array<std::string_view, 4> kActionIds = {"allow_once", "allow_for_session", "deny",
                                                        "cancel_turn"};
constexpr std::array<std::string_view, 6> kDetailMembers = {
    "command", "cwd", "workingDirectory", "reason", "description", "input"};

// Builds the whole source in a local value and returns on the first bad member, so a caller never
// receives a half-filled one. The null check covers an event that has no such member.
support::Result<InteractionSource> source_of(const Json* value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "InteractionSource expected: " + why);
  };
  if (!value || !value->is_object()) return fail("not an object");
  InteractionSource source;
  auto scope = fields::text(*value, "scope");
  if (!scope) return fail(scope.error().message);
  source.scope = std::move(*scope);
  auto session = fields::optional_text(*value, "session_id");
  if (!session) return fail(session.error().message);
  source.session_id = std::move(*session);
  // Pairs each member name with the address of the field it fills, so one loop handles reading,
  // error reporting and storing. All four flags must be readable or the source is refused.
  for (auto [name, field] : {std::pair{"connected", &source.connected},
                             {"writable", &source.writable},
                             {"fresh", &source.fresh},
                             {"loaded", &source.loaded}}) {
    auto flag = fields::flag(*value, name);
    if (!flag) return fail(flag.error().message);
    *field = *flag;
  }
  const Json* sessions = value->find("sessions");
  if (!sessions || !sessions->if_array()) return fail("sessions must be a list");
  // One malformed entry refuses the entire source, not just that entry. The prefix in the message
  // tells which kind of entry was at fault.
  for (const auto& entry : *sessions->if_array()) {
    auto id = fields::text(entry, "session_id");
    if (!id) return fail("InteractionSession: " + id.error().message);
    auto pending = fields::optional_text(entry, "pending_item_id");
    if (!pending) return fail("InteractionSession: " + pending.error().message);
    source.sessions.emplace_back(std::move(*id), std::move(*pending));
  }
  const Json* items = value->find("items");
  if (!items || !items->if_array()) return fail("items must be a list");
  for (const auto& entry : *items->if_array()) {
    InteractionItem item;
    for (auto [name, field] : {std::pair{"item_id", &item.item_id},
                               {"kind", &item.kind},
                               {"status", &item.status},
                               {"content", &item.content}}) {
      auto text = fields::text(entry, name);
      if (!text) return fail("InteractionItem: " + text.error().message);
      *field = std::move(*text);
    }
    auto title = fields::optional_text(entry, "title");
    if (!title) return fail("InteractionItem: " + title.error().message);
    item.title = std::move(*title);
    source.items.push_back(std::move(item));
  }
  return source;
}

// The first member of `names` holding a text that is not blank.
std::optional<std::string> first_text(const Json& record,
                                      std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const Json* value = record.find(name);
    // A member that is not text, or is blank, does not end the search. With names title and
    // description, a title of two spaces and a description of "Run ls" give "Run ls".
    if (value && value->if_string() && !fields::blank(*value->if_string()))
      return *value->if_string();
  }
  return std::nullopt;
}

// Derives a readable label from an id, for actions that bring none: "allow_for_session" becomes
// "Allow for session". Only an ASCII lowercase first letter is raised, by subtracting 32; an empty
// id stays empty.
std::string default_label(std::string_view id) {
  std::string label(id);
  std::replace(label.begin(), label.end(), '_', ' ');
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z')
    label[0] = static_cast<char>(label[0] - 32);
  return label;
}

// Keeps ASCII letters only, in lower case, so spelling variants compare equal: "Allow once",
// "allow_once" and "ALLOW-ONCE" all give "allowonce". Digits, spaces, punctuation and non-ASCII
// bytes are dropped.
std::string letters_lowered(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c + 32));
    if (c >= 'a' && c <= 'z') out.push_back(c);
  }
  return out;
}

Json action_json(std::string_view id, std::string label, std::optional<std::string> scope) {
  Json action;
  action["id"] = Json(id);
  action["label"] = Json(std::move(label));
  if (scope) action["scope_description"] = Json(std::move(*scope));
  return action;
}

bool is_pending_interaction(const InteractionItem& item) {
  return item.status == "pending" && (item.kind == "approval" || item.kind == "question");
}

}  // namespace interaction_io

// Hashes kind, title and content as a JSON array, which keeps the field borders distinct and
// separates a missing title (null) from an empty one. Status and item id are left out, so a change
// of status alone does not alter the revision.
std::string interaction_content_revision(const InteractionItem& item) {
  support::json::Array array;
  array.push_back(Json(item.kind));
  array.push_back(item.title ? Json(*item.title) : Json(nullptr));
  array.push_back(Json(item.content));
  const auto digest = support::encoding::sha256(support::json::to_text(Json(std::move(array))));
  return support::encoding::hex_encode(support::encoding::ByteView(digest.data(), digest.size()));
}

// Tokens count upwards and are not reused. At the maximum of the 32-bit range the workflow records
// a fatal message and closes itself, and the value returned then is not a new token, so a caller
// has to test closed_ before using it.
std::uint32_t InteractionWorkflow::next_token() {
  if (tokens_ == std::numeric_limits<std::uint32_t>::max()) {
    fatal_ = "interaction token space exhausted";
    closed_ = true;
    return tokens_;
  }
  return ++tokens_;
}

// Tells whether the selected session names a pending item. build() asks this only when prompt()
// found nothing to show, so true there means the named item is absent from the items or is not a
// pending approval or question.
bool InteractionWorkflow::needs_latest() const {
  if (!source_.session_id) return false;
  for (const auto& [id, pending] : source_.sessions) {
    if (id == *source_.session_id) return pending.has_value();
  }
  return false;
}

// Derives the current prompt from source_, responses_ and drafts_ on every call and caches
// nothing. It is not const because it also discards an outdated draft, which means handlers that
// go through current_key() see drafts_ already cleaned for this item.
std::optional<InteractionWorkflow::Prompt> InteractionWorkflow::prompt() {
  using namespace interaction_io;
  if (!source_.session_id) return std::nullopt;
  const std::optional<std::string>* pending = nullptr;
  for (const auto& [id, item_id] : source_.sessions) {
    if (id == *source_.session_id) pending = &item_id;
  }
  // Two levels are tested: the first pointer is null when the selected session is not listed, the
  // optional is empty when that session has no pending item.
  if (!pending || !*pending) return std::nullopt;
  const InteractionItem* item = nullptr;
  for (const auto& candidate : source_.items) {
    if (candidate.item_id == **pending) item = &candidate;
  }
  if (!item || !is_pending_interaction(*item)) return std::nullopt;

  Prompt prompt;
  prompt.ref = {*source_.session_id, item->item_id};
  prompt.kind = item->kind;
  const std::string revision = interaction_content_revision(*item);
  // These four members are the identity that events must send back. Because the content revision
  // is among them, editing an item's text makes keys handed out earlier stop matching.
  prompt.key["scope"] = Json(source_.scope);
  prompt.key["session_id"] = Json(*source_.session_id);
  prompt.key["item_id"] = Json(item->item_id);
  prompt.key["content_revision"] = Json(revision);

  // Content that does not parse, or is not an object, leaves this empty record in place. The
  // prompt then still appears with a default title, but without actions or options it counts as
  // unsupported.
  Json record = Json(support::json::Object{});
  if (auto parsed = support::json::parse(item->content); parsed && parsed->is_object()) {
    // A nested providerItem object takes the place of the outer object completely; members beside
    // it are not consulted afterwards.
    const Json* provider = parsed->find("providerItem");
    record = provider && provider->is_object() ? *provider : std::move(*parsed);
  }
  const bool question = item->kind == "question";
  prompt.title = question
                     ? first_text(record, {"prompt", "title"}).value_or("Question")
                     : first_text(record, {"title", "description"}).value_or("Approval required");
  Json details = Json(support::json::Object{});
  for (auto name : kDetailMembers) {
    if (const Json* value = record.find(name)) details[name] = *value;
  }
  if (!details.if_object()->empty()) prompt.details = support::json::to_text(details);

  // The first entry for an id wins and later ones are ignored. Options "accept" and "Allow once"
  // both map to allow_once and so yield a single action.
  const auto add_action = [&](std::string_view id, std::string label,
                              std::optional<std::string> scope) {
    for (const auto& [known, action] : prompt.actions) {
      if (known == id) return;
    }
    prompt.actions.emplace_back(std::string(id),
                                action_json(id, std::move(label), std::move(scope)));
  };
  const Json* actions = record.find("actions");
  const Json* options = record.find("options");
  // A list under actions takes precedence over options, even when it is empty or none of its ids
  // are known. Options are looked at for an approval only when there is no such list.
  if (!question && actions && actions->if_array()) {
    for (const auto& action : *actions->if_array()) {
      const Json* id = action.is_object() ? action.find("id") : nullptr;
      if (!id || !id->if_string()) continue;
      // Ids outside the fixed set are skipped, so an approval can only ever offer, and later send,
      // one of those four.
      if (std::find(kActionIds.begin(), kActionIds.end(), *id->if_string()) == kActionIds.end())
        continue;
      const Json* scope = action.find("scopeDescription");
      add_action(*id->if_string(),
                 first_text(action, {"label"}).value_or(default_label(*id->if_string())),
                 scope && scope->if_string() ? std::optional<std::string>(*scope->if_string())
                                             : std::nullopt);
    }
  } else if (!question && options && options->if_array()) {
    for (const auto& option : *options->if_array()) {
      if (!option.if_string()) continue;
      const std::string normal = letters_lowered(*option.if_string());
      // Plain option texts can produce only allow_once and deny. Any other text, such as "Allow
      // for session", is passed over.
      if (normal == "allowonce" || normal == "accept")
        add_action("allow_once", "Allow once", std::nullopt);
      if (normal == "deny" || normal == "reject" || normal == "rejectonce")
        add_action("deny", "Deny", std::nullopt);
    }
  }
  if (question) {
    if (options && options->if_array()) {
      for (const auto& option : *options->if_array()) {
        if (!option.if_string() || fields::blank(*option.if_string())) continue;
        // Duplicates are removed because choices are identified by their text alone; two equal
        // options could not be told apart when toggled.
        if (std::find(prompt.options.begin(), prompt.options.end(), *option.if_string()) ==
            prompt.options.end())
          prompt.options.push_back(*option.if_string());
      }
    }
    const Json* multiple = record.find("multiple");
    // Anything but a boolean true counts as false, for this flag and the next.
    prompt.multiple = multiple && multiple->if_bool() && *multiple->if_bool();
    const Json* custom = record.find("allowCustom");
    prompt.allow_custom = custom && custom->if_bool() && *custom->if_bool();
  }

  // A draft belongs to the content it was written against. Dropping it on a revision change keeps
  // its selections a subset of the options shown now, which the answer step relies on.
  if (auto draft = drafts_.find(prompt.ref);
      draft != drafts_.end() && draft->second.content_revision != revision)
    drafts_.erase(draft);
  const bool supported =
      question ? !prompt.options.empty() || prompt.allow_custom : !prompt.actions.empty();
  // Any stored response blocks editing, including one that is no longer sending but unconfirmed.
  // Such a prompt can only be retried until the response is removed, so a second, different answer
  // cannot go out beside the first.
  prompt.can_edit = !closed_ && source_.connected && source_.writable && source_.fresh &&
                    source_.loaded && !responses_.contains(prompt.ref) && supported;
  // Submitting needs at least one selected option, or custom text that is not blank where custom
  // text is allowed. For approvals can_submit is not raised here; their answers are checked
  // against the offered actions instead.
  if (question && prompt.can_edit) {
    auto draft = drafts_.find(prompt.ref);
    if (draft != drafts_.end()) {
      prompt.can_submit = !draft->second.selected.empty() ||
                          (prompt.allow_custom && !fields::blank(draft->second.custom));
    }
  }
  return prompt;
}

Json InteractionWorkflow::build() {
  Json shown;
  shown["needs_latest"] = Json(false);
  auto current = prompt();
  if (!current) {
    shown["needs_latest"] = Json(needs_latest());
    return shown;
  }
  // prompt() writes content_revision as text into each key it builds, so both dereferences have a
  // value here and in apply().
  const std::string& revision = *current->key.find("content_revision")->if_string();
  const auto response = responses_.find(current->ref);
  const Response* in_flight = response == responses_.end() ? nullptr : &response->second;
  const auto draft = drafts_.find(current->ref);

  Json prompt;
  prompt["key"] = current->key;
  prompt["kind"] = Json(current->kind);
  prompt["title"] = Json(current->title);
  if (current->details) prompt["details"] = Json(*current->details);
  prompt["actions"] = Json(support::json::Array{});
  for (const auto& [id, action] : current->actions) prompt["actions"].push_back(action);
  prompt["options"] = Json(support::json::Array{});
  for (const auto& option : current->options) prompt["options"].push_back(Json(option));
  prompt["multiple"] = Json(current->multiple);
  prompt["allow_custom"] = Json(current->allow_custom);
  prompt["selected"] = Json(support::json::Array{});
  if (draft != drafts_.end()) {
    for (const auto& option : draft->second.selected) prompt["selected"].push_back(Json(option));
    if (!draft->second.custom.empty()) prompt["custom"] = Json(draft->second.custom);
  }
  prompt["can_edit"] = Json(current->can_edit);
  prompt["can_submit"] = Json(current->can_submit);
  prompt["submitting"] = Json(in_flight && in_flight->sending);
  // Offers a retry under the same conditions the retry event checks: the response has stopped
  // sending, the content is unchanged and the source is loaded. Connected, writable and fresh are
  // not required.
  prompt["can_retry"] = Json(in_flight && !in_flight->sending &&
                             in_flight->content_revision == revision && source_.loaded && !closed_);
  const bool supported = current->kind == "question"
                             ? !current->options.empty() || current->allow_custom
                             : !current->actions.empty();
  // One message is shown, by priority: the state of a stored response first, then a message kept
  // from a rejection, then the notice that the prompt cannot be answered here.
  if (in_flight) {
    prompt["message"] = Json(in_flight->sending ? kInteractionSending : kInteractionUnconfirmed);
  } else if (auto message = messages_.find(current->ref); message != messages_.end()) {
    prompt["message"] = Json(message->second);
  } else if (!supported) {
    prompt["message"] = Json(kInteractionUnsupported);
  }
  shown["prompt"] = std::move(prompt);
  return shown;
}

// Returns false in two different cases. A missing or non-object target fills error and callers
// report it; a key that no longer matches leaves error empty and callers ignore the event quietly.
// On true, current holds a value.
bool InteractionWorkflow::current_key(const Json& event, std::optional<Prompt>& current,
                                      std::string& error) {
  const Json* target = event.find("target");
  if (!target || !target->is_object()) {
    error = "target must be an interaction key";
    return false;
  }
  current = prompt();
  return current && current->key == *target;
}

// Used for the first attempt and for retries. A retry sends the stored request unchanged, with the
// same command_id and token. The deadline effect is queued ahead of the answer effect.
void InteractionWorkflow::send(Response& response, Effects& effects) {
  response.sending = true;
  effects.push_back(fields::schedule(response.request, kInteractionDeadlineMs));
  effects.push_back(fields::with_request("answer", response.request));
}

// The release effect must be queued before the erase, since it reads the token from the entry. An
// unknown ref does nothing.
void InteractionWorkflow::drop(const ItemRef& ref, Effects& effects) {
  auto found = responses_.find(ref);
  if (found == responses_.end()) return;
  effects.push_back(fields::release(found->second.token));
  responses_.erase(found);
}

support::Result<void> InteractionWorkflow::apply(const Json& event, Effects& effects) {
  const std::string type = *event.find("type")->if_string();
  std::string error;
  std::optional<Prompt> current;
  if (type == "source") {
    auto source = interaction_io::source_of(event.find("source"));
    if (!source) return support::unexpected(source.error());
    // Replaced only after the parse succeeded, so a malformed source event leaves the former
    // source and all state built on it untouched.
    source_ = std::move(*source);
    // Captures source_ by reference and therefore judges against the new source. Entries of any
    // session other than the selected one count as not pending, so switching sessions discards
    // their drafts, messages and responses.
    const auto pending = [&](const ItemRef& ref) {
      if (!source_.session_id || *source_.session_id != ref.first) return false;
      for (const auto& item : source_.items) {
        if (item.item_id == ref.second) return interaction_io::is_pending_interaction(item);
      }
      return false;
    };
    // Refs are collected first because drop() erases from responses_, which would invalidate the
    // iterator of a loop over that map.
    std::vector<ItemRef> gone;
    for (const auto& [ref, response] : responses_) {
      if (!pending(ref)) gone.push_back(ref);
    }
    for (const auto& ref : gone) drop(ref, effects);
    std::erase_if(messages_, [&](const auto& entry) { return !pending(entry.first); });
    std::erase_if(drafts_, [&](const auto& entry) { return !pending(entry.first); });
    return {};
  }
  if (type == "choose" || type == "custom") {
    if (!current_key(event, current, error)) {
      if (!error.empty()) return support::fail("invalid_argument", error);
      return {};
    }
    if (!current->can_edit || current->kind != "question") return {};
    const std::string revision = *current->key.find("content_revision")->if_string();
    Draft& draft = drafts_[current->ref];
    draft.content_revision = revision;
    if (type == "custom") {
      auto text = fields::text(event, "text");
      if (!text) return support::unexpected(text.error());
      // Stored as typed, so the view returns exactly what the user entered; trimming waits until
      // the answer is built.
      draft.custom = std::move(*text);
      return {};
    }
    auto option = fields::text(event, "option");
    if (!option) return support::unexpected(option.error());
    if (std::find(current->options.begin(), current->options.end(), *option) ==
        current->options.end())
      return {};
    const bool had =
        std::find(draft.selected.begin(), draft.selected.end(), *option) != draft.selected.end();
    std::vector<std::string> selected;
    // Rebuilds the selection in option order rather than click order. With options A, B, C,
    // multiple set and A, C selected, choosing B gives A, B, C, and choosing A then gives B, C.
    // Without multiple, the chosen option replaces the rest, and choosing it again keeps it
    // selected.
    for (const auto& known : current->options) {
      const bool chosen =
          known == *option
              ? (current->multiple ? !had : true)
              : current->multiple && std::find(draft.selected.begin(), draft.selected.end(),
                                               known) != draft.selected.end();
      if (chosen) selected.push_back(known);
    }
    draft.selected = std::move(selected);
    return {};
  }
  if (type == "answer") {
    // Both fields are read before the key is compared, so a malformed answer is reported as an
    // error even when its target is outdated.
    auto command_id = fields::text(event, "command_id");
    if (!command_id) return support::unexpected(command_id.error());
    auto action_id = fields::optional_text(event, "action_id");
    if (!action_id) return support::unexpected(action_id.error());
    if (!current_key(event, current, error)) {
      if (!error.empty()) return support::fail("invalid_argument", error);
      return {};
    }
    if (!current->can_edit || fields::blank(*command_id)) return {};
    Json request;
    request["scope"] = Json(source_.scope);
    request["session_id"] = Json(current->ref.first);
    request["item_id"] = Json(current->ref.second);
    request["kind"] = Json(current->kind);
    request["command_id"] = Json(*command_id);
    if (current->kind == "approval") {
      if (!*action_id) return {};
      const bool offered =
          std::any_of(current->actions.begin(), current->actions.end(),
                      [&](const auto& action) { return action.first == **action_id; });
      if (!offered) return {};
      request["action_id"] = Json(**action_id);
    } else {
      // can_submit is true only when a draft exists, so the lookup below finds an entry and does
      // not create one.
      if (!current->can_submit) return {};
      const Draft& draft = drafts_[current->ref];
      Json answers = Json(support::json::Array{});
      for (const auto& option : draft.selected) answers.push_back(Json(option));
      const std::string custom(unicode::trim(draft.custom));
      // Custom text repeating a selected option is not sent twice: with "Yes" selected and " Yes "
      // typed, the answers hold "Yes" once.
      if (current->allow_custom && !custom.empty() &&
          std::find(draft.selected.begin(), draft.selected.end(), custom) == draft.selected.end())
        answers.push_back(Json(custom));
      request["answers"] = std::move(answers);
    }
    // Taken after all checks, so ignored answers use up no token. If the tokens ran out, closed_
    // is now set and nothing may be stored or sent.
    const std::uint32_t token = next_token();
    if (closed_) return {};
    request["token"] = Json(token);
    messages_.erase(current->ref);
    Response response;
    response.request = std::move(request);
    response.token = token;
    response.content_revision = *current->key.find("content_revision")->if_string();
    // The assignment yields a reference to the entry in the map, so send() marks the stored
    // response as sending and not a temporary copy.
    send(responses_[current->ref] = std::move(response), effects);
    return {};
  }
  if (type == "retry") {
    if (!current_key(event, current, error)) {
      if (!error.empty()) return support::fail("invalid_argument", error);
      return {};
    }
    auto found = responses_.find(current->ref);
    if (found == responses_.end() || found->second.sending || !source_.loaded ||
        found->second.content_revision != *current->key.find("content_revision")->if_string())
      return {};
    send(found->second, effects);
    return {};
  }
  if (type == "reply" || type == "deadline") {
    const Json* request = event.find("request");
    if (!request || !request->is_object())
      return support::fail("invalid_argument", "request must be an object");
    // A deadline follows the same path as a reply whose result is uncertain.
    std::string result = "uncertain";
    if (type == "reply") {
      auto given = fields::text(event, "result");
      if (!given) return support::unexpected(given.error());
      if (*given != "accepted" && *given != "rejected" && *given != "uncertain")
        return support::fail("invalid_argument", "result must be accepted, rejected or uncertain");
      result = *given;
    }
    for (auto it = responses_.begin(); it != responses_.end(); ++it) {
      // The complete request must match and still be sending. Since the token is part of it, a
      // reply to an earlier answer does not touch a newer one, and a reply that arrives after the
      // response became unconfirmed is ignored.
      if (!(it->second.request == *request) || !it->second.sending) continue;
      // Acceptance alone changes nothing: the response stays in the sending state until a source
      // event shows the item is no longer pending. If a deadline event arrives before that, the
      // response becomes unconfirmed.
      if (result == "accepted") return {};
      effects.push_back(fields::release(it->second.token));
      if (result == "rejected") {
        // The message is stored before the erase because the key comes from the entry being
        // removed. With the response gone editing can resume, and the draft is kept, so a question
        // still shows the earlier selections.
        messages_[it->first] = std::string(kInteractionRejected);
        responses_.erase(it);
      } else {
        // The entry is kept, not erased, so its request is there for a retry.
        it->second.sending = false;
      }
      return {};
    }
    return {};
  }
  if (type == "reset_transport") {
    // With both flags down, can_edit stays false until a new source event restores them. Answers
    // under way turn into unconfirmed ones, because their outcome can no longer be known from this
    // connection.
    source_.connected = false;
    source_.fresh = false;
    for (auto& [ref, response] : responses_) {
      if (!response.sending) continue;
      response.sending = false;
      effects.push_back(fields::release(response.token));
    }
    return {};
  }
  if (type == "close") {
    closed_ = true;
    // Releases every stored token, including those of responses that had already stopped sending.
    // dispatch() skips apply() from then on, so this is the last event to produce effects.
    for (auto& [ref, response] : responses_) effects.push_back(fields::release(response.token));
    responses_.clear();
    return {};
  }
  return support::fail("unknown_event", "unknown event type " + type);
}

Outcome InteractionWorkflow::dispatch(const Json& event) {
  const Json* type = event.is_object() ? event.find("type") : nullptr;
  if (!type || !type->if_string())
    return support::fail("invalid_argument", "InteractionEvent expected: an event needs a type");
  Effects effects;
  // Once closed, events still get a regular transition, with the unchanged revision and no
  // effects.
  if (!closed_) {
    auto applied = apply(event, effects);
    // Effects gathered before a failure are discarded with the error, and neither the view nor the
    // revision is updated.
    if (!applied)
      return support::unexpected(prefixed("InteractionEvent expected: ", applied.error()));
    Json shown = build();
    // Effects are returned whether or not the view changed; only the revision depends on this
    // comparison.
    if (!(shown == shown_)) {
      shown_ = std::move(shown);
      ++revision_;
    }
  }
  return fields::transition(revision_, effects);
}

// Works before the first dispatch too: if no view has been built yet, it starts from an empty
// object and supplies needs_latest as false.
Json InteractionWorkflow::snapshot() const {
  Json value = shown_.is_object() ? shown_ : Json(support::json::Object{});
  if (!value.find("needs_latest")) value["needs_latest"] = Json(false);
  value["revision"] = Json(revision_);
  return value;
}

// Lets the host test an effect before acting on it. A release is current even after closing, as
// tokens must still be given back; any other effect needs a stored response that is sending and
// has an equal request.
bool InteractionWorkflow::is_effect_current(const Json& effect) const {
  auto type = fields::text(effect, "type");
  if (!type) return false;
  if (*type == "release") return true;
  if (closed_) return false;
  const Json* request = effect.find("request");
  if (!request) return false;
  return std::any_of(responses_.begin(), responses_.end(), [&](const auto& entry) {
    return entry.second.sending && entry.second.request == *request;
  });
}

support::Result<std::unique_ptr<Instance>> make_interaction_workflow(const Json&) {
  return std::unique_ptr<Instance>(new FatalWorkflowInstance<InteractionWorkflow>());
}

}  // namespace libclient
