/*
 * Plays the part of the page's host for the message composer and the model catalog: it dispatches
 * events, collects the effects they ask for and answers them with further events. The composer
 * tests follow a draft through saving, sending, permission changes and session creation, where a
 * request goes out only after the save before it has succeeded. The catalog tests follow one read
 * through retries, its time budget and malformed replies. Tokens, command ids and keys match
 * answers to requests, so the helpers copy them from the latest effects, which each step replaces.
 */
#include "libclient/composer_workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "libclient/model_catalog_workflow.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace composer_workflow_test {

// A text that doesn't parse fails the test but still returns a null value, so the caller carries
// on instead of reading an empty result.
Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

std::string text(const Json& value) {
  return support::json::to_text(value);
}

// Turns a member into text so that checks can compare plain strings: a string gives its content,
// true gives "true" and null gives "null". A missing member gives "", and so can't be told from an
// empty string.
std::string member(const Json& value, std::string_view name) {
  const Json* found = value.find(name);
  if (!found) return "";
  return found->if_string() ? *found->if_string() : text(*found);
}

// Keys are themselves JSON texts naming a scope and a session. Both constants share the scope and
// differ in the second part, so moving from a draft to its session changes the key.
const std::string kDraftKey = R"(["scope-1","draft:w1"])";
const std::string kSessionKey = R"(["scope-1","s-1"])";

// Source facts: a connected, writable selection with one coding agent and one model loaded.
Json source(const std::string& key, const std::string& session_id, bool draft,
            std::string_view extra = "") {
  // The base facts have one model with a single thinking level and no attachment support, so a
  // test states just what differs.
  Json value = parse(R"({"harness":"fake","workspace_id":"w1",
    "harnesses":[{"id":"fake","label":"Fake"}],"connected":true,"writable":true,
    "working":false,"preparing":false,"models_loaded":true,"models_loading":false,
    "models_failed":false,"models":[{"id":"m1","label":"Model one","thinking":
    [{"id":"low","label":"Low"}],"supports_default":true,"is_default":true}],
    "files":[],"attachments_supported":false,"image_only":false,"mime_types":[],
    "max_files":0,"max_file_bytes":0,"max_total_bytes":0})");
  value["key"] = Json(key);
  value["session_id"] = Json(session_id);
  value["is_draft"] = Json(draft);
  // Members of extra replace whole fields of the same name: passing "models" drops the default
  // list instead of adding to it. The parsed object stays in a named local while the loop runs
  // over it.
  if (!extra.empty()) {
    const Json fields = parse(extra);
    for (const auto& [name, field] : *fields.if_object()) value[name] = field;
  }
  return value;
}

// Drives the workflow as the page's host would, keeping the effects of each step.
struct Composer {
  ComposerWorkflow workflow;
  // Holds the effects of the latest step only. Pointers from find lead in here and must not be
  // used after another send.
  std::vector<Json> effects;

  // Effects are cleared even when the dispatch fails, so a refused event can't leave old effects
  // that a later check would find.
  std::vector<Json>& send(const Json& event) {
    auto result = workflow.dispatch(event);
    EXPECT_TRUE(result) << text(event) << ": " << (result ? "" : result.error().message);
    effects.clear();
    if (result) {
      for (const auto& effect : *result->find("effects")->if_array()) effects.push_back(effect);
    }
    return effects;
  }
  std::vector<Json>& send(const char* event) { return send(parse(event)); }

  const Json* find(std::string_view type) const {
    for (const auto& effect : effects) {
      if (member(effect, "type") == type) return &effect;
    }
    return nullptr;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& effect : effects) out.push_back(member(effect, "type"));
    return out;
  }
  // A null document means that nothing is stored for this key. The effects of the selection remain
  // available, and the permission or authentication read among them is normally answered next.
  Json select(const Json& facts, const Json& document = Json(nullptr)) {
    Json event;
    event["type"] = Json("source");
    event["source"] = facts;
    event["document"] = document;
    send(event);
    return snapshot();
  }
  // Answers every save of the last step.
  void saved(bool success = true) {
    // The saves are copied out first, because each send in the loop below clears the effects being
    // walked here.
    std::vector<Json> saves;
    for (const auto& effect : effects) {
      if (member(effect, "type") == "save") saves.push_back(effect);
    }
    // Collects what all the answers caused, so that after saved() a test can look for the "send"
    // or "create_session" that was waiting. Effects of the original step that were not saves are
    // dropped and must be inspected beforehand.
    std::vector<Json> all;
    for (const auto& save : saves) {
      Json event;
      event["type"] = Json("saved");
      event["key"] = *save.find("key");
      event["token"] = *save.find("token");
      event["success"] = Json(success);
      send(event);
      for (auto& effect : effects) all.push_back(effect);
    }
    effects = all;
  }
  Json snapshot() const { return workflow.snapshot(); }
  std::string message() const { return member(snapshot(), "message"); }
  // Answers with a policy that isn't supported, which settles the read without offering any modes.
  // It has to follow a step that issued read_permissions, whose token it returns.
  void permissions(const std::string& key) {
    const Json* read = find("read_permissions");
    ASSERT_TRUE(read);
    Json event;
    event["type"] = Json("permissions_loaded");
    event["key"] = Json(key);
    event["token"] = *read->find("token");
    event["policy"] = parse(R"({"supported":false,"mode":"","revision":0,"choices":[]})");
    send(event);
  }
  // The counterpart for drafts, which ask for authentication where the session tests ask for
  // permissions. An unsupported answer is enough to let a draft be sent.
  void authentication() {
    const Json* read = find("read_authentication");
    ASSERT_TRUE(read);
    Json event;
    event["type"] = Json("authentication_loaded");
    event["key"] = *read->find("key");
    event["token"] = *read->find("token");
    event["authentication"] = parse(R"({"supported":false,"ready":false,"state":"unknown"})");
    send(event);
  }
  // Returns the document of the first save in the latest step, before saved() replaces the
  // effects. The document is itself JSON text, so callers parse it or hand it back to select as
  // stored data.
  std::string stored() const {
    for (const auto& effect : effects) {
      if (member(effect, "type") == "save") return member(effect, "document");
    }
    return "";
  }
};

// A session selected with its permission policy read and some text typed.
void open_session(Composer& composer, std::string_view typed = "hello") {
  // The order matters: the permission read is answered from the effects of the selection, then the
  // edit produces a save, and answering that leaves the composer with nothing outstanding before a
  // send.
  composer.select(source(kSessionKey, "s-1", false));
  composer.permissions(kSessionKey);
  Json edit;
  edit["type"] = Json("edit");
  edit["text"] = Json(typed);
  composer.send(edit);
  composer.saved();
}

// The key and command id together name the send being answered. The key defaults to the session,
// since that is where these tests send from.
Json reply(std::string_view command_id, std::string_view result,
           const std::string& key = kSessionKey) {
  Json event;
  event["type"] = Json("reply");
  event["key"] = Json(key);
  event["command_id"] = Json(command_id);
  event["result"] = Json(result);
  return event;
}

TEST(ComposerWorkflowTest, SendIsMadeOnlyAfterItsSaveAndClearsTheTextWhenAccepted) {
  Composer composer;
  open_session(composer, "  hello  ");
  ASSERT_EQ(member(composer.snapshot(), "can_send"), "true") << composer.message();
  composer.send(R"({"type":"send","command_id":"c-1"})");
  // The step yields the save alone. The request must not leave before the pending send is stored,
  // or a reload in between would lose its id.
  EXPECT_EQ(composer.types(), std::vector<std::string>{"save"});
  EXPECT_EQ(composer.message(), "Sending\u2026");
  composer.saved();
  const Json* sent = composer.find("send");
  ASSERT_TRUE(sent);
  const Json& request = *sent->find("request");
  EXPECT_EQ(member(request, "command_id"), "c-1");
  EXPECT_EQ(member(request, "session_id"), "s-1");
  // The payload travels as text, so both sides are parsed before comparing. The spaces typed
  // around "hello" are gone, and with no thinking level chosen the reasoning is "model_default".
  EXPECT_EQ(parse(member(request, "payload")),
            parse(R"({"attachments":[],"expectedHarness":"fake","input":[{"text":"hello"}],
                      "modelId":"m1","reasoning":{"kind":"model_default"}})"));
  const Json* deadline = composer.find("schedule");
  ASSERT_TRUE(deadline);
  EXPECT_EQ(member(*deadline, "delay_ms"), "30000");
  EXPECT_TRUE(composer.workflow.is_effect_current(*sent));

  composer.send(reply("c-1", "accepted"));
  EXPECT_TRUE(composer.find("cancel_timer"));
  EXPECT_TRUE(composer.find("remove_files"));
  EXPECT_EQ(member(composer.snapshot(), "text"), "");
  // Acceptance also clears the pending send in the stored draft; otherwise a reload would bring it
  // back as unconfirmed.
  EXPECT_EQ(member(parse(composer.stored()), "pending"), "null");
}

TEST(ComposerWorkflowTest, FailedSaveWithholdsTheSend) {
  Composer composer;
  open_session(composer);
  composer.send(R"({"type":"send","command_id":"c-1"})");
  // A failed save answers the step but releases no send, and sending stays blocked until the
  // storage is retried with success.
  composer.saved(false);
  EXPECT_FALSE(composer.find("send"));
  EXPECT_EQ(composer.message(), "Can\u2019t save your draft on this device. Try saving again.");
  EXPECT_EQ(member(composer.snapshot(), "can_send"), "false");
  composer.send(R"({"type":"retry_storage"})");
  composer.saved();
  EXPECT_EQ(member(composer.snapshot(), "storage_failed"), "false");
}

TEST(ComposerWorkflowTest, UnconfirmedSendRetriesWithTheSameIdAndKeepsNewerText) {
  Composer composer;
  open_session(composer, "first");
  composer.send(R"({"type":"send","command_id":"c-1"})");
  // Taken before saved() replaces the effects. This is the draft as it would be found after a
  // reload in the middle of the send, with c-1 still pending.
  const std::string stored_pending = composer.stored();
  composer.saved();
  // The deadline passes without a reply. The workflow can't tell whether the message arrived, so
  // it offers a retry rather than a fresh send.
  composer.send(
      parse(R"({"type":"deadline","key":)" + text(Json(kSessionKey)) + R"(,"command_id":"c-1"})"));
  EXPECT_EQ(composer.message(),
            "Send unconfirmed. Retry checks the original message; your newer draft is kept.");
  EXPECT_EQ(member(composer.snapshot(), "uncertain"), "true");
  EXPECT_EQ(member(composer.snapshot(), "can_retry"), "true");
  // An uncertain reply changes nothing either.
  composer.send(R"({"type":"retry"})");
  // A retry goes through a save as well, and the send appears only once that has been answered.
  composer.saved();
  ASSERT_TRUE(composer.find("send"));
  composer.send(reply("c-1", "uncertain"));
  EXPECT_EQ(member(composer.snapshot(), "uncertain"), "true");

  // A reload restores the unconfirmed send from the stored draft; text edited after it (a newer
  // text revision) is kept when the retry is accepted.
  Composer reloaded;
  // Starts from the document stored with the pending send and changes just the text and its
  // revision. The high revision of 99 marks the text as edited after the send was made.
  Json document = parse(stored_pending);
  ASSERT_TRUE(document.is_object());
  document["text"] = Json("newer");
  document["text_revision"] = Json(99);
  reloaded.select(source(kSessionKey, "s-1", false), Json(text(document)));
  reloaded.permissions(kSessionKey);
  EXPECT_EQ(reloaded.message(),
            "Send unconfirmed. Retry checks the original message; your newer draft is kept.");
  reloaded.send(R"({"type":"retry"})");
  reloaded.saved();
  const Json* again = reloaded.find("send");
  ASSERT_TRUE(again);
  // The restored send goes out under its first id, so a message that did arrive the first time can
  // be recognized as the same one.
  EXPECT_EQ(member(*again->find("request"), "command_id"), "c-1");
  reloaded.send(reply("c-1", "accepted"));
  // Acceptance settles the pending message but doesn't clear the box, because the text now there
  // is newer than what was sent.
  EXPECT_EQ(member(reloaded.snapshot(), "text"), "newer");
  EXPECT_EQ(member(reloaded.snapshot(), "uncertain"), "false");
}

TEST(ComposerWorkflowTest, RefusedSendKeepsTheDraft) {
  Composer composer;
  open_session(composer, "keep me");
  composer.send(R"({"type":"send","command_id":"c-1"})");
  composer.saved();
  // A refusal is a definite answer, unlike an uncertain one: nothing stays pending, and the user
  // may edit the text and send it again.
  composer.send(reply("c-1", "rejected"));
  EXPECT_EQ(
      composer.message(),
      "The Agent didn\u2019t accept the message. Your draft is kept. Review it and send again.");
  EXPECT_EQ(member(composer.snapshot(), "text"), "keep me");
}

TEST(ComposerWorkflowTest, UnreadableStoredDraftIsNeverOverwritten) {
  for (const char* stored : {"unreadable", "{\"version\":2}", "not json"}) {
    SCOPED_TRACE(stored);
    Composer composer;
    // The short {"version":2} merely picks the case; a full document with that version takes its
    // place. The other two are passed on as plain strings that hold no draft.
    Json document = std::string_view(stored) == "{\"version\":2}"
                        ? Json(R"({"creation":null,"editor_revision":0,"permission_uncertain":false,
          "harness":null,"harness_explicit":false,"choices":{},"version":2,"text":"kept",
          "text_revision":1,"model":null,"thinking":null,"chosen":false,"pending":null})")
                        : Json(stored);
    composer.select(source(kSessionKey, "s-1", false), document);
    composer.permissions(kSessionKey);
    EXPECT_EQ(composer.message(), "Can\u2019t restore this draft. Your saved data has been kept.");
    // An edit, a send and a storage retry must each yield no effects at all, since any save would
    // replace the stored data that couldn't be read.
    composer.send(R"({"type":"edit","text":"other"})");
    EXPECT_TRUE(composer.effects.empty());
    composer.send(R"({"type":"send","command_id":"c-1"})");
    EXPECT_TRUE(composer.effects.empty());
    composer.send(R"({"type":"retry_storage"})");
    EXPECT_TRUE(composer.effects.empty());
  }
}

TEST(ComposerWorkflowTest, PermissionChangeWaitsForItsSaveAndStaysUnconfirmedWhenItFails) {
  Composer composer;
  composer.select(source(kSessionKey, "s-1", false));
  const Json* read = composer.find("read_permissions");
  ASSERT_TRUE(read);
  Json loaded;
  // Built by hand because the helper reports an unsupported policy. The event is kept and reused
  // below with a new token and policy for the second read.
  loaded["type"] = Json("permissions_loaded");
  loaded["key"] = Json(kSessionKey);
  loaded["token"] = *read->find("token");
  loaded["policy"] = parse(R"({"supported":true,"mode":"ask","revision":7,"choices":
      [{"id":"ask","label":"Ask first"},{"id":"full_access","label":"Full access"}]})");
  composer.send(loaded);
  composer.saved();
  composer.send(R"({"type":"permission","mode":"elsewhere"})");
  EXPECT_TRUE(composer.effects.empty()) << "a mode the policy does not offer";
  composer.send(R"({"type":"permission","mode":"full_access"})");
  EXPECT_EQ(composer.types(), std::vector<std::string>{"save"});
  EXPECT_EQ(composer.message(), "Changing permissions\u2026");
  composer.saved();
  const Json* change = composer.find("permission");
  ASSERT_TRUE(change);
  EXPECT_EQ(member(*change, "mode"), "full_access");
  // The change names revision 7, the one the policy was read at, so that the receiver can notice
  // if the policy has moved on since.
  EXPECT_EQ(member(*change, "expected_revision"), "7");
  Json finished;
  finished["type"] = Json("permission_finished");
  finished["token"] = *change->find("token");
  // A failed change may still have taken effect, so the mode counts as unknown and sending stays
  // blocked until a new read settles it.
  finished["success"] = Json(false);
  composer.send(finished);
  EXPECT_EQ(composer.message(),
            "Can\u2019t confirm the permission change. Refresh permissions before sending.");
  EXPECT_EQ(member(composer.snapshot(), "can_send"), "false");
  // A policy read that answers clears the doubt.
  composer.send(R"({"type":"refresh_permissions"})");
  read = composer.find("read_permissions");
  ASSERT_TRUE(read);
  // The refresh issued its own read, and the answer must carry that token rather than the one of
  // the first read.
  loaded["token"] = *read->find("token");
  loaded["policy"] = parse(R"({"supported":true,"mode":"full_access","revision":8,"choices":[]})");
  composer.send(loaded);
  EXPECT_EQ(member(composer.snapshot(), "permissions_uncertain"), "false");
}

TEST(ComposerWorkflowTest, MissingModelShowsAsUnavailable) {
  Composer composer;
  open_session(composer);
  // Choosing m1 explicitly is what matters here. When the same session is selected again with m2
  // alone, the choice is kept and shown as unavailable instead of silently moving to the new
  // default.
  composer.send(R"({"type":"model","id":"m1"})");
  composer.select(source(kSessionKey, "s-1", false, R"({"models":[{"id":"m2","label":"Two",
      "thinking":[],"supports_default":false,"is_default":true}]})"));
  const Json snapshot = composer.snapshot();
  EXPECT_EQ(member(snapshot, "model_label"), "m1 (unavailable)");
  EXPECT_EQ(member(snapshot, "message"),
            "Choose an available model and thinking level before sending.");
  EXPECT_EQ(member(snapshot, "can_send"), "false");
}

// An adapter without a model list: the provider's default applies, even where the agent named a
// default id that no listed model carries, and the turn asks for no model.
TEST(ComposerWorkflowTest, ProviderDefaultSendsWithoutAModel) {
  Composer composer;
  // The empty list replaces the one from source(), while "p-1" names a default that has no entry
  // to match it.
  composer.select(source(kSessionKey, "s-1", false, R"({"models":[],"default_model":"p-1"})"));
  composer.permissions(kSessionKey);
  composer.send(R"({"type":"edit","text":"hello"})");
  composer.saved();
  const Json snapshot = composer.snapshot();
  EXPECT_EQ(member(snapshot, "model_label"), "Provider default");
  ASSERT_EQ(member(snapshot, "can_send"), "true") << composer.message();
  composer.send(R"({"type":"send","command_id":"c-1"})");
  composer.saved();
  const Json* sent = composer.find("send");
  ASSERT_TRUE(sent);
  const Json payload = parse(member(*sent->find("request"), "payload"));
  // The member must be absent, not null or "p-1"; comparing the pointer with nullptr tells those
  // apart.
  EXPECT_EQ(payload.find("modelId"), nullptr) << text(payload);
}

// The whole road of a draft: save, "session.create", the session in the list, activation,
// preparation and the first message under the send id.
TEST(ComposerWorkflowTest, DraftBecomesASessionAndSendsItsFirstMessage) {
  Composer composer;
  composer.select(source(kDraftKey, "draft:w1", true));
  composer.authentication();
  composer.send(R"({"type":"edit","text":"build it"})");
  ASSERT_EQ(member(composer.snapshot(), "can_send"), "true") << composer.message();
  // Three ids with separate jobs: s-1 names the session to be made, k-1 the creation request and
  // t-1 the first message. They are fixed at the start so that a retry can repeat them.
  Json create = parse(R"({"type":"create","session_id":"s-1","command_id":"k-1","send_id":"t-1"})");
  create["session_key"] = Json(kSessionKey);
  composer.send(create);
  EXPECT_EQ(composer.message(), "Creating session\u2026");
  // As with a send, the creation request is held back until the draft that records it has been
  // saved.
  EXPECT_FALSE(composer.find("create_session"));
  composer.saved();
  const Json* request_effect = composer.find("create_session");
  ASSERT_TRUE(request_effect);
  // A copy, because the creation reply and the activation event both return this request after
  // later steps have replaced the effects.
  const Json request = *request_effect->find("request");
  // The expected text is parsed and written again, so that spacing and member order in the literal
  // don't affect the comparison.
  EXPECT_EQ(text(request), text(parse(R"({"command_id":"k-1","key":)" + text(Json(kDraftKey)) +
                                      R"(,"session":{"harness":"fake","session_id":"s-1",
                                      "workspace_id":"w1"},"session_key":)" +
                                      text(Json(kSessionKey)) + "}")));
  EXPECT_EQ(member(*composer.find("schedule_creation"), "delay_ms"), "30000");

  // An uncertain reply, then the session appears in the list: activation goes ahead.
  Json answer;
  // An uncertain reply doesn't end the creation. The session list below can still prove that it
  // succeeded, as long as id, workspace and harness match.
  answer["type"] = Json("creation_reply");
  answer["request"] = request;
  answer["result"] = Json("uncertain");
  composer.send(answer);
  EXPECT_EQ(composer.message(),
            "Session creation is unconfirmed. Retry checks the same session; your draft is kept.");
  composer.send(R"({"type":"sessions","sessions":[{"session_id":"s-1","workspace_id":"w1",
      "harness":"fake"}]})");
  const Json* activate = composer.find("activate_created_session");
  ASSERT_TRUE(activate);
  EXPECT_TRUE(composer.workflow.is_effect_current(*activate));

  Json activated;
  // Activation moves the composer from the draft key to the session key in one event, which brings
  // the source facts of the new session along.
  activated["type"] = Json("creation_activated");
  activated["request"] = request;
  activated["source"] = source(kSessionKey, "s-1", false);
  composer.send(activated);
  ASSERT_TRUE(composer.find("prepare_created_session"));
  ASSERT_TRUE(composer.find("read_permissions"));
  // The new session has a permission policy of its own, and this read is answered before the
  // preparation is reported.
  composer.permissions(kSessionKey);
  Json prepared;
  // The preparation is matched by the session key and the creation's command id, k-1, rather than
  // by a token.
  prepared["type"] = Json("creation_prepared");
  prepared["key"] = Json(kSessionKey);
  prepared["command_id"] = Json("k-1");
  prepared["success"] = Json(true);
  composer.send(prepared);
  // The save that ends the creation comes before the first message. The "send" appears only after
  // saved(), under the id t-1 set aside at the beginning.
  EXPECT_EQ(member(parse(composer.stored()), "creation"), "null");
  composer.saved();
  const Json* sent = composer.find("send");
  ASSERT_TRUE(sent);
  EXPECT_EQ(member(*sent->find("request"), "command_id"), "t-1");
  EXPECT_EQ(member(*sent->find("request"), "session_id"), "s-1");
  EXPECT_NE(member(*sent->find("request"), "payload").find("build it"), std::string::npos);
}

// Both ways a creation can end without a usable session: a refusal, and an accepted id that turns
// out to belong to another workspace. In either case the timer is cancelled, the creation is
// cleared and the typed text is kept.
TEST(ComposerWorkflowTest, CreationOutcomes) {
  struct Case {
    const char* result;
    const char* sessions;
    const char* message;
  } cases[] = {
      {"rejected", nullptr,
       "The Agent didn\u2019t create the session. Your draft is kept. Review it and try again."},
      {"accepted", R"([{"session_id":"s-1","workspace_id":"other","harness":"fake"}])",
       "That session belongs to a different workspace or coding agent. Your draft is kept. Try "
       "sending again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Composer composer;
    composer.select(source(kDraftKey, "draft:w1", true));
    composer.authentication();
    composer.send(R"({"type":"edit","text":"x"})");
    Json create =
        parse(R"({"type":"create","session_id":"s-1","command_id":"k-1","send_id":"t-1"})");
    create["session_key"] = Json(kSessionKey);
    composer.send(create);
    composer.saved();
    const Json request = *composer.find("create_session")->find("request");
    Json answer;
    answer["type"] = Json("creation_reply");
    answer["request"] = request;
    answer["result"] = Json(c.result);
    composer.send(answer);
    // Checked before the session list is sent, as that step would replace the effects. A refusal
    // makes the workflow read the authentication again.
    if (std::string_view(c.result) == "rejected") {
      EXPECT_TRUE(composer.find("read_authentication"));
    }
    // The refused case has no list, so the checks below look at the effects of its reply; the
    // other case looks at those of the list event.
    if (c.sessions)
      composer.send(parse(std::string(R"({"type":"sessions","sessions":)") + c.sessions + "}"));
    EXPECT_TRUE(composer.find("cancel_creation_timer"));
    EXPECT_EQ(composer.message(), c.message);
    EXPECT_EQ(member(composer.snapshot(), "creation"), "null");
    EXPECT_EQ(member(composer.snapshot(), "text"), "x");
  }
}

TEST(ComposerWorkflowTest, UnconfirmedCreationSurvivesAReloadAndRetriesTheSameIds) {
  Composer composer;
  composer.select(source(kDraftKey, "draft:w1", true));
  composer.authentication();
  composer.send(R"({"type":"edit","text":"x"})");
  Json create = parse(R"({"type":"create","session_id":"s-1","command_id":"k-1","send_id":"t-1"})");
  create["session_key"] = Json(kSessionKey);
  composer.send(create);
  // The save is never answered here, so the stored document is the one a page would leave behind
  // if it closed right after asking for the session.
  const std::string stored = composer.stored();

  Composer reloaded;
  reloaded.select(source(kDraftKey, "draft:w1", true), Json(stored));
  EXPECT_EQ(reloaded.message(),
            "Session creation is unconfirmed. Retry checks the same session; your draft is kept.");
  // The restored creation isn't repeated by itself. It waits for the user's retry, which then
  // saves and asks again with k-1 and s-1, so no second session is made.
  EXPECT_EQ(member(*reloaded.snapshot().find("creation"), "can_retry"), "true");
  reloaded.send(R"({"type":"retry_creation"})");
  reloaded.saved();
  const Json* again = reloaded.find("create_session");
  ASSERT_TRUE(again);
  EXPECT_EQ(member(*again->find("request"), "command_id"), "k-1");
  EXPECT_EQ(member(*again->find("request")->find("session"), "session_id"), "s-1");
}

// Maps the status of a creation call to one of three results. Only a definite refusal counts as
// "rejected"; where the session might exist the result is "uncertain", which keeps the creation
// open for a retry. For status 6 the message decides: the authentication text means a refusal, any
// other text leaves the matter open.
TEST(ComposerWorkflowTest, CreationAcknowledgement) {
  struct Case {
    const char* arg;
    const char* result;
  } cases[] = {
      {R"({"status":0})", "uncertain"},
      {R"({"status":1})", "accepted"},
      {R"({"status":2})", "accepted"},
      {R"({"status":4,"message":"anything"})", "rejected"},
      {R"({"status":6,"message":"adapter authentication required"})", "rejected"},
      {R"({"status":6,"message":"something else"})", "uncertain"},
      {R"({"status":7})", "uncertain"},
  };
  for (const auto& c : cases) {
    auto result = creation_acknowledgement_function(parse(c.arg));
    ASSERT_TRUE(result) << c.arg;
    EXPECT_EQ(*result->if_string(), c.result) << c.arg;
  }
}

// --- The model catalog ---------------------------------------------------------------------

struct Catalog {
  ModelCatalogWorkflow workflow;
  std::vector<Json> effects;
  std::vector<Json>& send(const Json& event) {
    auto result = workflow.dispatch(event);
    EXPECT_TRUE(result) << text(event);
    effects.clear();
    if (result) {
      for (const auto& effect : *result->find("effects")->if_array()) effects.push_back(effect);
    }
    return effects;
  }
  std::vector<Json>& send(const char* event) { return send(parse(event)); }
  // An empty kind matches any, so reads can be found by type alone, whereas the deadline, budget
  // and retry timers share the type "schedule" and need the kind.
  const Json* find(std::string_view type, std::string_view kind = "") const {
    for (const auto& effect : effects) {
      if (member(effect, "type") == type && (kind.empty() || member(effect, "kind") == kind)) {
        return &effect;
      }
    }
    return nullptr;
  }
  // The reply is passed as text rather than as a parsed value, so the workflow has to cope with
  // malformed JSON itself.
  void loaded(std::string_view json) {
    const Json* read = find("read");
    ASSERT_TRUE(read);
    Json event;
    event["type"] = Json("loaded");
    event["token"] = *read->find("token");
    event["json"] = Json(json);
    send(event);
  }
};

constexpr const char* kDraftCatalogSource = R"({"type":"source","source":{"key":"k","scope":"sc",
    "session_id":"draft:w1","harness":"fake","workspace_id":"w1","is_draft":true,
    "connected":true,"active":true}})";

// A reply for the draft source above, whose harness and workspace it repeats. The state is the one
// part that varies: "pending" sends the same model list as "available" but must not count as
// loaded.
std::string discovery(std::string_view state) {
  return std::string(R"({"adapters":[{"harness":"fake","display_name":"Fake agent"}],
    "catalog":{"schemaVersion":2,"id":"fake","workspaceId":"w1","revision":1,"modelDiscovery":")") +
         std::string(state) + R"(","refreshing":false,"error":null,"permissionModes":[],
    "defaultModelId":"m1","models":[{"id":"m1","displayName":"One","supportedReasoningOptions":
    [{"optionId":"hi","label":"","level":"high"}],"supportsReasoningDefault":true,
    "isDefault":true}]}})";
}

TEST(ModelCatalogWorkflowTest, PendingDiscoveryRetriesThenGivesUp) {
  Catalog catalog;
  catalog.send(kDraftCatalogSource);
  ASSERT_TRUE(catalog.find("read"));
  EXPECT_EQ(member(*catalog.find("read"), "force"), "false");
  EXPECT_EQ(member(*catalog.find("schedule", "deadline"), "delay_ms"), "15000");
  EXPECT_EQ(member(*catalog.find("schedule", "budget"), "delay_ms"), "15000");
  std::vector<std::string> delays;
  // Each round answers the read with "pending" and fires the retry timer it gets, which starts the
  // next read. The budget is set by the first step alone, so retries can't extend the time allowed
  // for the load.
  for (int attempt = 0; attempt < 5; ++attempt) {
    catalog.loaded(discovery("pending"));
    const Json* retry = catalog.find("schedule", "retry");
    ASSERT_TRUE(retry) << attempt;
    delays.push_back(member(*retry, "delay_ms"));
    EXPECT_EQ(catalog.find("schedule", "budget"), nullptr) << "one budget per load";
    Json timer = parse(R"({"type":"timer","kind":"retry"})");
    timer["token"] = *retry->find("token");
    catalog.send(timer);
  }
  // The five waits add up to 10,500 ms, less than the 15,000 ms budget. Here the load therefore
  // ends by running out of retries on the sixth pending reply, not by the budget.
  EXPECT_EQ(delays, (std::vector<std::string>{"500", "1000", "2000", "3000", "4000"}));
  catalog.loaded(discovery("pending"));
  EXPECT_EQ(member(catalog.workflow.snapshot(), "error"), kModelsStillLoading);
  EXPECT_EQ(member(catalog.workflow.snapshot(), "loading"), "false");

  catalog.send(R"({"type":"refresh"})");
  // A refresh asked for by the user forces the read, unlike the automatic first one, and starts
  // over after the load has given up.
  EXPECT_EQ(member(*catalog.find("read"), "force"), "true");
  catalog.loaded(discovery("available"));
  const Json snapshot = catalog.workflow.snapshot();
  EXPECT_EQ(member(snapshot, "loaded"), "true");
  EXPECT_EQ(member(snapshot, "default_model"), "m1");
  // The reasoning option comes with an empty label, so its level, "high", is shown instead.
  EXPECT_EQ(*snapshot.find("models"),
            parse(R"([{"id":"m1","is_default":true,"label":"One","supports_default":true,
              "thinking":[{"id":"hi","label":"high"}]}])"));
  EXPECT_EQ(text(*snapshot.find("harnesses")), R"([{"id":"fake","label":"Fake agent"}])");
}

TEST(ModelCatalogWorkflowTest, BudgetEndsALoadAndHiddenPagesDoNotRead) {
  Catalog catalog;
  // The page is connected but not active, so nothing is read. The same source with active set to
  // true then starts the load.
  catalog.send(R"({"type":"source","source":{"key":"k","scope":"sc","session_id":"s-1",
      "harness":"fake","workspace_id":"w1","is_draft":false,"connected":true,"active":false}})");
  EXPECT_FALSE(catalog.find("read"));
  catalog.send(R"({"type":"source","source":{"key":"k","scope":"sc","session_id":"s-1",
      "harness":"fake","workspace_id":"w1","is_draft":false,"connected":true,"active":true}})");
  ASSERT_TRUE(catalog.find("read"));
  Json budget = parse(R"({"type":"timer","kind":"budget"})");
  // The budget token and the read are both copied out now, since firing the timer replaces the
  // effects.
  budget["token"] = *catalog.find("schedule", "budget")->find("token");
  const Json read = *catalog.find("read");
  catalog.send(budget);
  EXPECT_EQ(member(catalog.workflow.snapshot(), "error"), kModelsTooSlow);
  EXPECT_FALSE(catalog.workflow.is_effect_current(read));
  // A late reply of the released read is ignored.
  Json late;
  late["type"] = Json("loaded");
  late["token"] = *read.find("token");
  // The late reply does carry a model, so "loaded" would become true if its token were still
  // accepted.
  late["json"] = Json(R"({"adapters":[],"catalog":{"models":[{"id":"m"}]},"info":{}})");
  catalog.send(late);
  EXPECT_EQ(member(catalog.workflow.snapshot(), "loaded"), "false");
}

// "provider_default" and a session whose set-up ended without models are both loaded: the
// provider's default applies. A session still starting is read again.
TEST(ModelCatalogWorkflowTest, NoModelListIsTheProvidersDefault) {
  Catalog draft;
  draft.send(kDraftCatalogSource);
  // The empty list is final at once here, because the discovery state itself says that the
  // provider's default applies; no retry is needed.
  draft.loaded(R"({"adapters":[{"harness":"fake"}],"catalog":{"schemaVersion":2,"id":"fake",
      "workspaceId":"w1","revision":0,"modelDiscovery":"provider_default","models":[],
      "permissionModes":[],"refreshing":false,"defaultModelId":null,"error":null}})");
  EXPECT_EQ(member(draft.workflow.snapshot(), "loaded"), "true");
  EXPECT_EQ(member(draft.workflow.snapshot(), "error"), "");
  EXPECT_EQ(member(draft.workflow.snapshot(), "models"), "[]");

  Catalog session;
  session.send(R"({"type":"source","source":{"key":"k","scope":"sc","session_id":"s-1",
      "harness":"fake","workspace_id":"w1","is_draft":false,"connected":true,"active":true}})");
  // While the session is still starting, an empty list says nothing yet. The retry that follows
  // brings the same empty list with health "ready", and then it is accepted.
  session.loaded(R"({"adapters":[],"catalog":{"models":[]},"info":{"health":"starting"}})");
  ASSERT_TRUE(session.find("schedule", "retry")) << "a session still starting has no models yet";
  Json retry = parse(R"({"type":"timer","kind":"retry"})");
  retry["token"] = *session.find("schedule", "retry")->find("token");
  session.send(retry);
  session.loaded(R"({"adapters":[],"catalog":{"models":[]},"info":{"health":"ready"}})");
  EXPECT_EQ(member(session.workflow.snapshot(), "loaded"), "true");
  EXPECT_EQ(member(session.workflow.snapshot(), "loading"), "false");
  EXPECT_FALSE(session.find("schedule", "retry"));
}

// A resumed session can report its set-up ended before its list arrives: an empty list is read
// again once before it counts as the provider's default, so the models that follow are shown.
TEST(ModelCatalogWorkflowTest, AnEmptyListRightAfterSetUpIsReadAgain) {
  Catalog session;
  session.send(R"({"type":"source","source":{"key":"k","scope":"sc","session_id":"s-1",
      "harness":"fake","workspace_id":"w1","is_draft":false,"connected":true,"active":true}})");
  // The same reply that ends the load in the test above is not accepted here, because it is the
  // first one of this load and no empty list came before it.
  session.loaded(R"({"adapters":[],"catalog":{"models":[]},"info":{"health":"ready"}})");
  ASSERT_TRUE(session.find("schedule", "retry")) << "an empty list is read once more";
  Json retry = parse(R"({"type":"timer","kind":"retry"})");
  retry["token"] = *session.find("schedule", "retry")->find("token");
  session.send(retry);
  // The second read brings the model that was still missing. Had the first empty list been final,
  // the page would have kept showing the provider's default.
  session.loaded(R"({"adapters":[],"catalog":{"models":[{"id":"m-1","name":"M"}],
      "currentModelId":"m-1"},"info":{"health":"ready"}})");
  EXPECT_EQ(member(session.workflow.snapshot(), "loaded"), "true");
  EXPECT_NE(member(session.workflow.snapshot(), "models"), "[]");
}

TEST(ModelCatalogWorkflowTest, MalformedRepliesFail) {
  // The replies go from text that isn't JSON, through a wrong outer shape, to faults deep inside:
  // an adapter without a harness, schema version 1, a model without an id and an error holding
  // just a code. Each must fail the whole load rather than show part of a catalog.
  for (const char* reply : {"", "[]", R"({"adapters":[{"id":"x"}]})",
                            R"({"adapters":[],"catalog":{"schemaVersion":1,"id":"fake",
                                "workspaceId":"w1","models":[]}})",
                            R"({"adapters":[],"catalog":{"schemaVersion":2,"id":"fake",
                                "workspaceId":"w1","models":[{"name":"no id"}]}})",
                            R"({"adapters":[],"catalog":{"schemaVersion":2,"id":"fake",
                                "workspaceId":"w1","models":[],"error":{"code":"x"}}})"}) {
    SCOPED_TRACE(reply);
    Catalog catalog;
    catalog.send(kDraftCatalogSource);
    catalog.loaded(reply);
    EXPECT_EQ(member(catalog.workflow.snapshot(), "error"), kModelsLoadFailed);
  }
}

}  // namespace composer_workflow_test
}  // namespace libclient
