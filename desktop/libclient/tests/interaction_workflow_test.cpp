/*
 * Drives the interaction state machine with JSON events and checks the snapshot and effects that
 * come back. A source event describes the session and may name item i1 as pending; the prompt
 * built from it carries a key, which choose, custom, answer and retry events send as their target.
 * Answering yields a deadline to schedule and a request to send, and the tests feed that same
 * request back as a reply or a deadline. A prompt therefore has to be on show before a test can
 * read its key or flags.
 */
#include "libclient/interaction_workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace interaction_workflow_test {

// Bad JSON is recorded as a test failure, but the run goes on with a default value, so the log
// names the text that did not parse.
Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

// Comparing serialized text checks the whole value at once. The expected strings list object keys
// alphabetically, so an added field or another key order makes them differ.
std::string text(const Json& value) {
  return support::json::to_text(value);
}

// Joins the effect types in order with a space after each: two effects give "schedule answer " and
// an empty array gives "". The argument must be an array whose elements have a string type, since
// neither is checked.
std::string types(const Json& effects) {
  std::string out;
  for (const auto& effect : *effects.if_array()) out += *effect.find("type")->if_string() + " ";
  return out;
}

// Defaults describe a pending approval. The content is JSON text held in a string, not a nested
// object, and tests fill the fields by position, so their order matters.
struct Item {
  std::string kind = "approval";
  std::string content;
  std::string status = "pending";
};

// State builds up in the one workflow from event to event, so a test that needs a fresh start
// makes another card.
class Card {
 public:
  // The dispatch is expected to succeed even when the event is refused or stale: such an event
  // comes back with an empty effects array, not with an error.
  Json send(const std::string& event) {
    auto result = workflow.dispatch(parse(event));
    EXPECT_TRUE(result) << event << ": " << (result ? "" : result.error().message);
    return result ? *result->find("effects") : Json{};
  }
  // One selected session s1 naming item i1 as pending (unless `pending` is false).
  Json source(const Item& item, bool pending = true, bool loaded = true, bool with_item = true) {
    Json source = parse(R"({"scope":"c1","session_id":"s1","connected":true,"writable":true,
                            "fresh":true,"sessions":[{"session_id":"s1"}],"items":[]})");
    source["loaded"] = Json(loaded);
    // Replaces the sessions array instead of adding to it, so s1 is still listed once.
    if (pending) source["sessions"] = parse(R"([{"session_id":"s1","pending_item_id":"i1"}])");
    // Leaving the entry out while pending is true gives a session that points at an item the
    // source does not contain.
    if (with_item) {
      Json entry;
      entry["item_id"] = Json("i1");
      entry["kind"] = Json(item.kind);
      entry["status"] = Json(item.status);
      entry["content"] = Json(item.content);
      source["items"].push_back(std::move(entry));
    }
    // Serializing the source escapes the quotes inside the item content, which plain string
    // joining would not do.
    return send(R"({"type":"source","source":)" + text(source) + "}");
  }
  // Returns a copy because the snapshot is a local value. With no prompt the result is a default
  // Json, so tests for absence look at the snapshot itself.
  Json prompt() const {
    const Json snapshot = workflow.snapshot();
    const Json* prompt = snapshot.find("prompt");
    return prompt ? *prompt : Json{};
  }
  // Serialized so that it can be spliced into the text of the next event as its target. The prompt
  // must exist.
  std::string key() const { return text(*prompt().find("key")); }
  // The named field must be present and boolean; unlike message(), a missing one is not handled.
  bool flag(const char* name) const { return *prompt().find(name)->if_bool(); }
  std::string message() const {
    const Json shown = prompt();
    const Json* message = shown.find("message");
    return message ? *message->if_string() : "";
  }
  // Takes the inner fields without braces and reads the key at the time of the call, so the answer
  // goes to the prompt now on show. Tests for stale keys build their event by hand.
  Json answer(const std::string& fields) {
    return send(R"({"type":"answer","target":)" + key() + "," + fields + "}");
  }

  InteractionWorkflow workflow;
};

TEST(InteractionWorkflow, ApprovalActionsAreKnownIdsOnceInOrder) {
  struct Case {
    const char* content;
    const char* actions;
  };
  // In the first case the repeated allow_once is dropped along with its label "Again", and the
  // kept one gets the default label. In the second, plain option texts map to ids: "Accept" to
  // allow_once and "Reject once" to deny. A blank label falls back to the default, while "Stop" is
  // kept. In the last, an actions list with no known id gives an empty result and the options
  // beside it are not consulted.
  const Case cases[] = {
      {R"({"providerItem":{"actions":[{"id":"allow_once"},{"id":"unknown"},{"id":"allow_once","label":"Again"}]}})",
       R"([{"id":"allow_once","label":"Allow once"}])"},
      {R"({"options":["Accept","Reject once"]})",
       R"([{"id":"allow_once","label":"Allow once"},{"id":"deny","label":"Deny"}])"},
      {R"({"actions":[{"id":"allow_for_session","label":" ","scopeDescription":"This session"},{"id":"cancel_turn","label":"Stop"}]})",
       R"([{"id":"allow_for_session","label":"Allow for session","scope_description":"This session"},{"id":"cancel_turn","label":"Stop"}])"},
      {R"({"actions":[{"id":"nope"}],"options":["Accept"]})", "[]"},
  };
  for (const auto& c : cases) {
    Card card;
    card.source({"approval", c.content});
    EXPECT_EQ(text(*card.prompt().find("actions")), c.actions) << c.content;
  }
  Card card;
  card.source({"approval", R"({"actions":[{"id":"deny"}]})"});
  EXPECT_EQ(*card.prompt().find("title")->if_string(), "Approval required");
  EXPECT_TRUE(card.flag("can_edit"));
  // Content without any action still shows a prompt, but one that explains itself with a message
  // and cannot be edited.
  card.source({"approval", "{}"});
  EXPECT_EQ(card.message(), kInteractionUnsupported);
  EXPECT_FALSE(card.flag("can_edit"));
}

TEST(InteractionWorkflow, TitleAndDetailsComeFromTheProviderRecord) {
  Card card;
  // The title is blank, so the description takes its place. The details keep command, cwd,
  // description and input, and leave out "other" and the actions.
  card.source(
      {"approval",
       R"({"providerItem":{"title":" ","description":"Run tests","command":"make","cwd":"/w","input":{"a":1},"other":2,"actions":[{"id":"deny"}]}})"});
  EXPECT_EQ(*card.prompt().find("title")->if_string(), "Run tests");
  EXPECT_EQ(*card.prompt().find("details")->if_string(),
            R"({"command":"make","cwd":"/w","description":"Run tests","input":{"a":1}})");
  // For a question the prompt text wins over a title that is also present.
  card.source({"question", R"({"title":"T","prompt":"Pick one","options":["a"]})"});
  EXPECT_EQ(*card.prompt().find("title")->if_string(), "Pick one");
  // Pins the length of the revision but not its value, which depends on the content.
  EXPECT_EQ(card.prompt().find("key")->find("content_revision")->if_string()->size(), 64u);
}

TEST(InteractionWorkflow, PendingItemOutsideTheTranscriptNeedsLatest) {
  Card card;
  card.source({}, true, true, false);
  EXPECT_TRUE(*card.workflow.snapshot().find("needs_latest")->if_bool());
  EXPECT_FALSE(card.workflow.snapshot().find("prompt"));
  // The item is present but already approved while the session still names it as pending. The two
  // disagree, so newer data is needed.
  card.source({"approval", R"({"actions":[{"id":"deny"}]})", "approved"});
  EXPECT_TRUE(*card.workflow.snapshot().find("needs_latest")->if_bool());
  // The session no longer names a pending item, and that decides: no prompt appears even though
  // the item itself still says pending.
  card.source({"approval", R"({"actions":[{"id":"deny"}]})"}, false);
  EXPECT_FALSE(*card.workflow.snapshot().find("needs_latest")->if_bool());
  EXPECT_FALSE(card.workflow.snapshot().find("prompt"));
}

TEST(InteractionWorkflow, AcceptedWaitsThenDeadlineOffersRetryOfTheSameRequest) {
  Card card;
  card.source({"approval", R"({"actions":[{"id":"allow_once"},{"id":"deny"}]})"});
  // An unknown action and a blank command id are both refused without effects, and the card stays
  // open for the valid answer that follows.
  EXPECT_EQ(types(card.answer(R"("action_id":"unknown","command_id":"x")")), "");
  EXPECT_EQ(types(card.answer(R"("action_id":"allow_once","command_id":" ")")), "");
  const Json effects = card.answer(R"("action_id":"allow_once","command_id":"cmd-1")");
  ASSERT_EQ(types(effects), "schedule answer ");
  // The deadline is scheduled ahead of the answer, and later checks rely on these positions: index
  // 0 is the schedule, index 1 the answer.
  EXPECT_EQ(*(*effects.if_array())[0].find("delay_ms")->if_u64(), kInteractionDeadlineMs);
  const Json request = *(*effects.if_array())[1].find("request");
  // The token is 1 although two answers were refused before, so a refusal does not use one up.
  EXPECT_EQ(
      text(request),
      R"({"action_id":"allow_once","command_id":"cmd-1","item_id":"i1","kind":"approval","scope":"c1","session_id":"s1","token":1})");
  EXPECT_TRUE(card.flag("submitting"));
  EXPECT_FALSE(card.flag("can_edit"));
  EXPECT_EQ(card.message(), kInteractionSending);
  // Only one response per item.
  EXPECT_EQ(types(card.answer(R"("action_id":"deny","command_id":"cmd-2")")), "");
  // Acceptance does not settle the response. It goes on showing as sending until the item resolves
  // or the deadline passes.
  card.send(R"({"type":"reply","result":"accepted","request":)" + text(request) + "}");
  EXPECT_EQ(card.message(), kInteractionSending);
  EXPECT_EQ(types(card.send(R"({"type":"deadline","request":)" + text(request) + "}")), "release ");
  EXPECT_EQ(card.message(), kInteractionUnconfirmed);
  EXPECT_TRUE(card.flag("can_retry"));
  const Json again = card.send(R"({"type":"retry","target":)" + card.key() + "}");
  ASSERT_EQ(types(again), "schedule answer ");
  // A retry repeats the request unchanged, with the same command id and token, instead of making a
  // new one.
  EXPECT_EQ(*(*again.if_array())[1].find("request"), request);
  EXPECT_TRUE(card.workflow.is_effect_current((*again.if_array())[1]));
  // The item resolves: the response goes, and so does the card.
  EXPECT_EQ(
      types(card.source({"approval", R"({"actions":[{"id":"allow_once"}]})", "approved"}, false)),
      "release ");
  EXPECT_FALSE(card.workflow.snapshot().find("prompt"));
  // The same effect was current a moment ago; once the response is released it no longer counts.
  EXPECT_FALSE(card.workflow.is_effect_current((*again.if_array())[1]));
}

TEST(InteractionWorkflow, RejectedShowsSentenceAndEditsAgain) {
  Card card;
  card.source({"approval", R"({"actions":[{"id":"deny"}]})"});
  const Json effects = card.answer(R"("action_id":"deny","command_id":"c")");
  const Json request = *(*effects.if_array())[1].find("request");
  // Unlike a passed deadline, a rejection is a definite result: the response is released at once
  // and the user edits again instead of retrying.
  EXPECT_EQ(
      types(card.send(R"({"type":"reply","result":"rejected","request":)" + text(request) + "}")),
      "release ");
  EXPECT_EQ(card.message(), kInteractionRejected);
  EXPECT_TRUE(card.flag("can_edit"));
  EXPECT_FALSE(card.flag("can_retry"));
  // The rejected response no longer blocks the item, so a second answer with a new command id goes
  // out.
  card.answer(R"("action_id":"deny","command_id":"c2")");
  EXPECT_EQ(card.message(), kInteractionSending);
}

TEST(InteractionWorkflow, TransportResetMakesSendingResponseUnconfirmed) {
  Card card;
  card.source({"approval", R"({"actions":[{"id":"deny"}]})"});
  card.answer(R"("action_id":"deny","command_id":"c")");
  // Losing the transport ends in the same state as a passed deadline: the outcome is unknown, so a
  // retry is offered.
  EXPECT_EQ(types(card.send(R"({"type":"reset_transport"})")), "release ");
  EXPECT_FALSE(card.flag("submitting"));
  EXPECT_TRUE(card.flag("can_retry"));
  EXPECT_EQ(card.message(), kInteractionUnconfirmed);
  // Closing gives a release of its own, even though the reset has already given one.
  EXPECT_EQ(types(card.send(R"({"type":"close"})")), "release ");
}

TEST(InteractionWorkflow, SingleChoiceReplacesMultipleChoiceTogglesCustomSentOnce) {
  Card single;
  // The blank option and the second "a" are dropped, leaving two choices.
  single.source({"question", R"({"prompt":"Q","options":["a","b"," ","a"]})"});
  EXPECT_EQ(text(*single.prompt().find("options")), R"(["a","b"])");
  EXPECT_FALSE(single.flag("can_submit"));
  single.send(R"({"type":"choose","target":)" + single.key() + R"(,"option":"a"})");
  single.send(R"({"type":"choose","target":)" + single.key() + R"(,"option":"b"})");
  // An option that is not offered changes nothing, so "b", which replaced "a", stays selected.
  single.send(R"({"type":"choose","target":)" + single.key() + R"(,"option":"zzz"})");
  EXPECT_EQ(text(*single.prompt().find("selected")), R"(["b"])");
  EXPECT_TRUE(single.flag("can_submit"));
  // Custom text is ignored where custom answers are not allowed.
  single.send(R"({"type":"custom","target":)" + single.key() + R"(,"text":"own"})");
  Json sent = single.answer(R"("command_id":"q1")");
  EXPECT_EQ(text(*(*sent.if_array())[1].find("request")->find("answers")), R"(["b"])");

  Card multiple;
  multiple.source(
      {"question", R"({"prompt":"Q","options":["a","b","c"],"multiple":true,"allowCustom":true})"});
  // Choosing "b" twice switches it on and off again. The rest is listed in the order of the
  // options, not of the choices, so c then a reads as a, c.
  for (const char* option : {"c", "a", "b", "b"})
    multiple.send(R"({"type":"choose","target":)" + multiple.key() + R"(,"option":")" + option +
                  "\"}");
  EXPECT_EQ(text(*multiple.prompt().find("selected")), R"(["a","c"])");
  // Trimmed, the custom text equals the chosen "c", so the answers hold it once.
  multiple.send(R"({"type":"custom","target":)" + multiple.key() + R"(,"text":"  c "})");
  sent = multiple.answer(R"("command_id":"q2")");
  EXPECT_EQ(text(*(*sent.if_array())[1].find("request")->find("answers")), R"(["a","c"])");

  Card custom;
  // With no options to choose from, the custom text alone makes the question submittable, and it
  // is sent trimmed.
  custom.source({"question", R"({"prompt":"Q","allowCustom":true})"});
  EXPECT_FALSE(custom.flag("can_submit"));
  custom.send(R"({"type":"custom","target":)" + custom.key() + R"(,"text":" mine "})");
  EXPECT_TRUE(custom.flag("can_submit"));
  sent = custom.answer(R"("command_id":"q3")");
  EXPECT_EQ(text(*(*sent.if_array())[1].find("request")->find("answers")), R"(["mine"])");
}

TEST(InteractionWorkflow, NewContentRevisionDiscardsDraftAndStaleKeysChangeNothing) {
  Card card;
  card.source({"question", R"({"prompt":"Q","options":["a","b"]})"});
  const std::string old_key = card.key();
  card.send(R"({"type":"choose","target":)" + old_key + R"(,"option":"a"})");
  // The options are the same, but the changed prompt text is enough to give a new key and drop the
  // selection of "a".
  card.source({"question", R"({"prompt":"Q2","options":["a","b"]})"});
  EXPECT_NE(card.key(), old_key);
  EXPECT_EQ(text(*card.prompt().find("selected")), "[]");
  // Taken before the stale events, so that an equal value afterwards shows that neither of them
  // touched the state.
  const auto revision = *card.workflow.snapshot().find("revision")->if_u64();
  card.send(R"({"type":"choose","target":)" + old_key + R"(,"option":"a"})");
  EXPECT_EQ(types(card.send(R"({"type":"answer","target":)" + old_key + R"(,"command_id":"x"})")),
            "");
  EXPECT_EQ(*card.workflow.snapshot().find("revision")->if_u64(), revision);
}

TEST(InteractionWorkflow, NotLoadedOrReadOnlyCannotEdit) {
  Card card;
  // The source is still connected, writable and fresh, so the missing load alone blocks editing.
  // The prompt is shown all the same, and an answer yields no effects.
  card.source({"approval", R"({"actions":[{"id":"deny"}]})"}, true, false);
  EXPECT_FALSE(card.flag("can_edit"));
  EXPECT_EQ(types(card.answer(R"("action_id":"deny","command_id":"c")")), "");
}

}  // namespace interaction_workflow_test
}  // namespace libclient
