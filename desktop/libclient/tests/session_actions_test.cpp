/*
 * Drives SessionActionsWorkflow with JSON events and checks the effects it answers and the
 * snapshot it then shows. The Actions wrapper feeds in session summaries with source(), opens a
 * menu to get a key, and sends events that carry this key. A start or submit can answer effects
 * with a request, which the tests hand back in reply and deadline events. A change is complete
 * when new summaries show it, not when a reply accepts it. Summaries must therefore come first,
 * and a key works only while the dialog or notice it came from is current.
 */
#include "libclient/session_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace session_actions_test {

// Bad text is recorded as a test failure and gives a null value, so the empty result is not
// dereferenced.
Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

std::string text(const Json& value) {
  return support::json::to_text(value);
}

// The defaults describe an idle session outside the trash. An empty turn makes source() leave out
// active_turn_id altogether, which is not the same as sending an empty string.
struct Facts {
  std::string id;
  std::string title = "Plan";
  bool active = false;
  bool trashed = false;
  std::string turn;
};

class Actions {
 public:
  // An event that the workflow ignores still counts as a successful dispatch and answers an empty
  // effect list. Tests for ignored events therefore look for an empty list, not for an error.
  Json send(const Json& event) {
    auto result = workflow.dispatch(event);
    EXPECT_TRUE(result) << text(event) << ": " << (result ? "" : result.error().message);
    return result ? *result->find("effects") : Json{};
  }
  Json send(const std::string& event) { return send(parse(event)); }
  // A string literal matches this overload exactly, so the choice doesn't depend on conversions to
  // std::string or Json.
  Json send(const char* event) { return send(parse(event)); }

  // Each call sends the complete list, so a session left out of it is gone for the workflow. The
  // delete test relies on this. Ids and titles are inserted without escaping and must not contain
  // quotes or backslashes.
  Json source(const std::vector<Facts>& sessions, bool connected = true) {
    std::string list = "[";
    for (const auto& s : sessions) {
      // The list starts as "[" with size 1, so a larger size means that an entry is already there
      // and needs a comma after it.
      if (list.size() > 1) list += ",";
      list += R"({"session_id":")" + s.id + R"(","workspace_id":"w1","title":")" + s.title +
              R"(","active":)" + (s.active ? "true" : "false") + R"(,"trashed":)" +
              (s.trashed ? "true" : "false") + R"(,"cached":false)" +
              (s.turn.empty() ? "" : R"(,"active_turn_id":")" + s.turn + "\"") + "}";
    }
    list += "]";
    return send(R"({"type":"source","source":{"scope":"computer-1","connected":)" +
                std::string(connected ? "true" : "false") +
                R"(,"fresh":true,"writable":true,"trash_supported":true,"sessions":)" + list +
                "}}");
  }

  Json snapshot() const { return workflow.snapshot(); }
  // The key of a trash row, or of the first operation notice.
  Json trash_key(std::size_t n) const {
    return *snapshot().find("trash")->if_array()->at(n).find("key");
  }
  Json operation() const { return snapshot().find("operations")->if_array()->at(0); }
  // Null means that no dialog is open. The snapshot is kept in a local because find() points into
  // it, and the value is copied out before the local goes away.
  Json dialog() const {
    const Json held = snapshot();
    const Json* dialog = held.find("dialog");
    return dialog ? *dialog : Json{};
  }

  // The extra text is raw JSON members and must begin with a comma: with ,"command_id":"c3" the
  // event ends in the key, then that member, then the closing brace.
  Json event(std::string_view type, const Json& key, std::string_view more = "") {
    return parse(R"({"type":")" + std::string(type) + R"(","key":)" + text(key) +
                 std::string(more) + "}");
  }

  // Opens the session's menu as a side effect. The session must be in the current summaries, or
  // there is no dialog to take a key from. When nested in event(), it runs before the outer event
  // is sent.
  Json menu_key(std::string_view id) {
    send(R"({"type":"open","scope":"computer-1","session_id":")" + std::string(id) + "\"}");
    return *dialog().find("key");
  }

  SessionActionsWorkflow workflow;
};

std::vector<std::string> types(const Json& effects) {
  std::vector<std::string> out;
  for (const auto& effect : *effects.if_array()) out.push_back(*effect.find("type")->if_string());
  return out;
}

// Gives the request of the first effect of this type, or null if there is none.
Json request_of(const Json& effects, std::string_view type = "execute") {
  for (const auto& effect : *effects.if_array()) {
    if (*effect.find("type")->if_string() == type) return *effect.find("request");
  }
  return Json{};
}

TEST(SessionActions, TrashIsImmediateWhenIdleAndConfirmedWhenRunning) {
  Actions a;
  a.source({{.id = "idle"}, {.id = "busy", .active = true, .turn = "t1"}});
  Json effects =
      a.send(a.event("start", a.menu_key("idle"), R"(,"action":"trash","command_id":"c1")"));
  // The order counts: the deadline is scheduled before the request is executed. Both carry token
  // 1, which ties the timer to this attempt.
  EXPECT_EQ(types(effects), (std::vector<std::string>{"schedule", "execute"}));
  EXPECT_EQ(
      text(request_of(effects)),
      R"({"action":"trash","command_id":"c1","scope":"computer-1","session_id":"idle","stop_if_running":false,"token":1})");
  EXPECT_EQ(*request_of(effects, "schedule").find("token")->if_u64(), 1u);
  EXPECT_TRUE(a.dialog().is_null());

  effects = a.send(a.event("start", a.menu_key("busy"), R"(,"action":"trash","command_id":"c2")"));
  // A running session gets no request yet. The start event only swaps the menu for a confirmation,
  // whose key the submit must use.
  EXPECT_TRUE(effects.if_array()->empty());
  EXPECT_EQ(*a.dialog().find("kind")->if_string(), "confirm:trash");
  EXPECT_EQ(*a.dialog().find("submit_label")->if_string(), "Stop and move to trash");
  effects = a.send(a.event("submit", *a.dialog().find("key"), R"(,"command_id":"c3")"));
  EXPECT_TRUE(*request_of(effects).find("stop_if_running")->if_bool());
  // The id comes from the submit event; c2 from the start event is not used.
  EXPECT_EQ(*request_of(effects).find("command_id")->if_string(), "c3");
}

TEST(SessionActions, RenameNeedsAValidDifferentName) {
  Actions a;
  a.source({{.id = "s"}});
  a.send(a.event("start", a.menu_key("s"), R"(,"action":"rename","command_id":"c")"));
  const Json key = *a.dialog().find("key");
  EXPECT_EQ(*a.dialog().find("value")->if_string(), "Plan");
  EXPECT_FALSE(*a.dialog().find("can_submit")->if_bool());  // the same title

  struct Case {
    std::string value;
    bool valid;
  };
  // The length is counted after trimming: 120 letters and two spaces pass, 121 letters don't. The
  // doubled backslashes leave the escapes for the JSON parser, so the workflow receives real
  // control characters. U+0085 at the end is refused and not trimmed away like a space.
  const std::vector<Case> cases = {{std::string(121, 'x'), false},
                                   {std::string(120, 'x'), true},
                                   {"   ", false},
                                   {"", false},
                                   {"two\\u0007bells", false},
                                   {"  Renamed  ", true},
                                   {"Caf\\u00e9 \\u0085", false},
                                   {std::string(120, 'x') + "  ", true}};
  for (const auto& c : cases) {
    a.send(a.event("edit", key, R"(,"value":")" + c.value + "\""));
    const Json dialog = a.dialog();
    EXPECT_EQ(*dialog.find("can_submit")->if_bool(), c.valid) << c.value;
    // An error sentence must be present exactly when the edited name can't be submitted.
    EXPECT_EQ(dialog.find("error") != nullptr, !c.valid) << c.value;
    if (!c.valid) {
      EXPECT_EQ(*dialog.find("error")->if_string(),
                "Enter a name with 1–120 characters and no control characters.");
    }
  }
  // The loop ended on another value, so the name is entered again. The dialog key stays the same
  // through all the edits.
  a.send(a.event("edit", key, R"(,"value":"  Renamed  ")"));
  Json effects = a.send(a.event("submit", key, R"(,"command_id":"c9")"));
  EXPECT_EQ(*request_of(effects).find("title")->if_string(), "Renamed");

  // Accepted and then seen in the summaries: the notice goes and "confirmed" is emitted.
  Json request = request_of(effects);
  a.send(R"({"type":"reply","request":)" + text(request) + R"(,"result":"accepted"})");
  // Acceptance alone keeps the operation busy, because the summaries still show the old title.
  EXPECT_TRUE(*a.operation().find("busy")->if_bool());
  effects = a.source({{.id = "s", .title = "Renamed"}});
  EXPECT_EQ(types(effects), (std::vector<std::string>{"release", "confirmed"}));
  EXPECT_TRUE(a.snapshot().find("operations")->if_array()->empty());
}

TEST(SessionActions, AnUnseenChangeTurnsIntoANoticeAndRetriesWithTheSameId) {
  Actions a;
  a.source({{.id = "s"}});
  Json request = request_of(
      a.send(a.event("start", a.menu_key("s"), R"(,"action":"trash","command_id":"cmd-1")")));
  a.send(R"({"type":"reply","request":)" + text(request) + R"(,"result":"accepted"})");
  // The deadline passes after the acceptance with no new summaries, so the wait ends and the
  // operation becomes a notice the user can act on.
  EXPECT_EQ(types(a.send(R"({"type":"deadline","request":)" + text(request) + "}")),
            (std::vector<std::string>{"release"}));
  EXPECT_EQ(*a.operation().find("message")->if_string(),
            "Change accepted, but the session update hasn’t arrived. Check the connection.");
  EXPECT_TRUE(*a.operation().find("can_retry")->if_bool());
  EXPECT_TRUE(*a.operation().find("can_dismiss")->if_bool());

  Json retried = request_of(a.send(a.event("retry", *a.operation().find("key"))));
  EXPECT_EQ(*retried.find("command_id")->if_string(), "cmd-1");
  // A retry keeps the command id but takes a new token. Replies are matched by the whole attempt,
  // so the reply to token 1 below changes nothing.
  EXPECT_EQ(*retried.find("token")->if_u64(), 2u);
  // The old request's reply no longer counts.
  EXPECT_TRUE(a.send(R"({"type":"reply","request":)" + text(request) + R"(,"result":"rejected"})")
                  .if_array()
                  ->empty());
  a.send(R"({"type":"reply","request":)" + text(retried) + R"(,"result":"rejected"})");
  EXPECT_EQ(*a.operation().find("message")->if_string(),
            "Can’t change this session. Check its current state and try again.");
  // A rejection is final for this request: the notice can be dismissed but not retried.
  EXPECT_FALSE(*a.operation().find("can_retry")->if_bool());
  a.send(a.event("dismiss_operation", *a.operation().find("key")));
  EXPECT_TRUE(a.snapshot().find("operations")->if_array()->empty());
}

TEST(SessionActions, RetryingAStopAfterAnotherResponseStartedAsksAgain) {
  Actions a;
  a.source({{.id = "s", .active = true, .turn = "t1"}});
  a.send(a.event("start", a.menu_key("s"), R"(,"action":"trash","command_id":"c")"));
  Json request =
      request_of(a.send(a.event("submit", *a.dialog().find("key"), R"(,"command_id":"c")")));
  a.send(R"({"type":"reply","request":)" + text(request) + R"(,"result":"uncertain"})");
  EXPECT_EQ(*a.operation().find("message")->if_string(),
            "The session change isn’t confirmed. Check the connection and retry the same action.");
  // The confirmation was given for turn t1. With t2 running, a retry must not stop it unasked, so
  // it opens a new confirmation and sends nothing.
  a.source({{.id = "s", .active = true, .turn = "t2"}});
  EXPECT_TRUE(a.send(a.event("retry", *a.operation().find("key"))).if_array()->empty());
  EXPECT_EQ(*a.dialog().find("kind")->if_string(), "confirm:retry_trash");
  Json again =
      request_of(a.send(a.event("submit", *a.dialog().find("key"), R"(,"command_id":"new")")));
  // Submitting a retry keeps the first id c and drops the id "new" from the event, unlike the
  // first submit of a trash action.
  EXPECT_EQ(*again.find("command_id")->if_string(), "c");
  EXPECT_TRUE(*again.find("stop_if_running")->if_bool());
}

TEST(SessionActions, BulkDeleteConfirmsAndDerivesOneIdPerSession) {
  // The fixed value pins how ids are derived. The same scope, bulk id and session must keep giving
  // the same id, or a repeated bulk action would look like a new one.
  EXPECT_EQ(bulk_command_id("computer-1", " bulk-7 ", "s-a"),
            "95b0431026ad627a6c5806fb405a7b184354a0572187a7140fba0adf44522d54");
  Actions a;
  a.source({{.id = "s-a", .trashed = true},
            {.id = "s-b", .trashed = true},
            {.id = "s-c", .trashed = true},
            {.id = "live"}});
  a.send(R"({"type":"trash","scope":"computer-1","open":true})");
  EXPECT_EQ(a.snapshot().find("trash")->if_array()->size(), 3u);
  a.send(R"({"type":"select_all_trash","scope":"computer-1","selected":true})");
  EXPECT_EQ(*a.snapshot().find("selected_count")->if_u64(), 3u);
  a.send(R"({"type":"bulk","scope":"computer-1","action":"delete","command_id":"bulk-7"})");
  // The revision ties a confirmation to the selection it was shown for, and confirm_bulk has to
  // send it back.
  const std::string revision = *a.snapshot().find("bulk_confirmation")->if_string();

  // A change of the selection cancels the confirmation.
  a.send(a.event("select_trash", a.trash_key(0), R"(,"selected":false)"));
  EXPECT_FALSE(a.snapshot().find("bulk_confirmation"));
  EXPECT_TRUE(
      a.send(R"({"type":"confirm_bulk","revision":")" + revision + R"(","command_id":"bulk-7"})")
          .if_array()
          ->empty());
  a.send(a.event("select_trash", a.trash_key(0), R"(,"selected":true)"));
  a.send(R"({"type":"bulk","scope":"computer-1","action":"delete","command_id":"bulk-7"})");
  // The revision read before the deselection is used again: the same three rows are selected, so
  // the new confirmation must carry the same revision.
  Json effects =
      a.send(R"({"type":"confirm_bulk","revision":")" + revision + R"(","command_id":"bulk-7"})");
  std::vector<std::string> ids;
  for (const auto& effect : *effects.if_array()) {
    // The effects also contain other types, so only the execute requests are counted, one for each
    // session.
    if (*effect.find("type")->if_string() == "execute")
      ids.push_back(*effect.find("request")->find("command_id")->if_string());
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], bulk_command_id("computer-1", "bulk-7", "s-a"));
  EXPECT_NE(ids[0], ids[1]);
  // The summaries without the three sessions confirm all three deletes.
  effects = a.source({{.id = "live"}});
  // Three operations with two effects each, matching the release and confirmed pair of a finished
  // rename.
  EXPECT_EQ(types(effects).size(), 6u);
  EXPECT_TRUE(a.snapshot().find("operations")->if_array()->empty());
  EXPECT_EQ(*a.snapshot().find("selected_count")->if_u64(), 0u);
}

TEST(SessionActions, StaleKeysOtherScopesAndAClosedWorkflowAreIgnored) {
  Actions a;
  a.source({{.id = "s"}});
  const Json key = a.menu_key("s");
  // The new title changes the facts behind the open menu, so the key taken before it is stale from
  // here on.
  a.source({{.id = "s", .title = "Renamed elsewhere"}});
  EXPECT_TRUE(a.dialog().is_null());  // the menu closed with the changed facts
  EXPECT_TRUE(
      a.send(a.event("start", key, R"(,"action":"trash","command_id":"c")")).if_array()->empty());
  EXPECT_TRUE(
      a.send(R"({"type":"open","scope":"computer-2","session_id":"s"})").if_array()->empty());
  EXPECT_TRUE(a.dialog().is_null());

  a.send(a.event("start", a.menu_key("s"), R"(,"action":"trash","command_id":"c")"));
  EXPECT_EQ(types(a.send(R"({"type":"reset_transport"})")), (std::vector<std::string>{"release"}));
  // The reset ends the wait but keeps the operation as a notice, since the request may have
  // reached the other side.
  EXPECT_FALSE(*a.operation().find("busy")->if_bool());
  // The kept notice is released on close, even though the reset had already answered a release.
  // After this, events that worked before have no effect.
  EXPECT_EQ(types(a.send(R"({"type":"close"})")), (std::vector<std::string>{"release"}));
  EXPECT_TRUE(
      a.send(R"({"type":"open","scope":"computer-1","session_id":"s"})").if_array()->empty());
  EXPECT_FALSE(*a.snapshot().find("can_open_trash")->if_bool());
}

}  // namespace session_actions_test
}  // namespace libclient
