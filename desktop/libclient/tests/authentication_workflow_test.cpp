/*
 * Drives the sign-in workflow purely through dispatched events and checks its snapshots and
 * effects, with no real browser, timer or status source behind it. A Panel opens a source, answers
 * the resulting read effect with a JSON status record, then acts, submits or plays an effect back
 * as an event. Tokens and keys tie the steps together: an answer carries the token of the effect
 * it answers, an action the key of the snapshot it was taken from. Each successful send replaces
 * the stored effects, so a test copies what it needs later before taking the next step.
 */
#include "libclient/authentication_workflow.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace authentication_workflow_test {

using support::json::Array;
using support::json::Object;

constexpr std::uint64_t kNow = 1'000'000;

// Builds the status record a read would bring back, offering two methods, "key" and "device". With
// an empty flow the "flow" member is left out altogether instead of being null; the text is closed
// only after that choice.
std::string record(std::string_view flow = "", bool ready = false) {
  std::string text =
      R"({"schemaVersion":1,"supported":true,"methods":[{"id":"key","label":"API key","scheme":"api_key"},)"
      R"({"id":"device","label":"Device code","scheme":"oauth"}],"status":{"state":")" +
      std::string(ready ? "authenticated" : "signed_out") + R"(","ready":)" +
      (ready ? "true" : "false") + R"(},"busy":false)";
  if (!flow.empty()) text += R"(,"flow":)" + std::string(flow);
  return text + "}";
}

// The interaction is pasted in as raw JSON, so callers pass a complete object. Expiry defaults to
// a minute after kNow; passing kNow - 1 gives a flow that has already run out.
std::string flow(std::string_view interaction, std::uint64_t expires = kNow + 60'000,
                 std::string_view progress = "waiting") {
  return R"({"flowId":"f1","revision":1,"progress":")" + std::string(progress) +
         R"(","status":{"state":"signed_out","ready":false},"expiresAtMs":)" +
         std::to_string(expires) + R"(,"interactionId":"i1","interaction":)" +
         std::string(interaction) + "}";
}

class Panel {
 public:
  Array effects;

  // ASSERT_TRUE needs a void function and leaves just this helper on failure, so the test goes on
  // with the effects of the step before.
  void send(const Json& event) {
    auto out = workflow.dispatch(event);
    ASSERT_TRUE(out) << out.error().message;
    effects = *out->find("effects")->if_array();
  }
  void open(bool can_change = true) {
    send(Json(Object{{"type", Json("source")},
                     {"now_ms", Json(kNow)},
                     {"source", Json(Object{{"scope", Json("local")},
                                            {"provider_id", Json("codex")},
                                            {"connected", Json(true)},
                                            {"supported", Json(true)},
                                            {"available", Json(true)},
                                            {"can_change", Json(can_change)},
                                            {"visible", Json(true)},
                                            {"foreground", Json(true)}})}}));
  }
  // Gives the first match in dispatch order; an empty kind matches on type alone. The pointer
  // leads into effects and dangles after the next successful send, so later steps copy the value.
  const Json* effect(std::string_view type, std::string_view kind = {}) const {
    for (const Json& e : effects) {
      if (*e.find("type")->if_string() != type) continue;
      if (!kind.empty() && *e.find("kind")->if_string() != kind) continue;
      return &e;
    }
    return nullptr;
  }
  // Must follow a step that produced a read effect, since its token is taken from there. The event
  // is built in full before send replaces effects, so the token is copied in time.
  void load(const std::string& json) {
    send(Json(Object{{"type", Json("loaded")},
                     {"token", *effect("read")->find("token")},
                     {"json", Json(json)},
                     {"now_ms", Json(kNow)}}));
  }
  Json snap() const { return workflow.snapshot(); }
  // The snapshot is held in a local because find returns a pointer into it. A missing or
  // non-string member reads as "", which is how a cleared error is checked.
  std::string text(std::string_view key) const {
    const Json s = snap();
    const Json* v = s.find(key);
    return v && v->if_string() ? *v->if_string() : std::string();
  }
  bool flag(std::string_view key) const { return *snap().find(key)->if_bool(); }
  // Takes the key from the snapshot at the moment of the call, so the action counts as current. A
  // test of a stale key has to build its event by hand.
  void act(std::string_view action, std::string_view method = "") {
    send(Json(Object{{"type", Json("act")},
                     {"key", *snap().find("key")},
                     {"action", Json(action)},
                     {"method_id", Json(method)},
                     {"now_ms", Json(kNow)}}));
  }
  // Passes just the size of the response and whether it has control characters; the typed text
  // itself never enters the event.
  void submit(std::uint64_t bytes, bool control = false) {
    send(Json(Object{{"type", Json("submit")},
                     {"key", *snap().find("key")},
                     {"input_bytes", Json(bytes)},
                     {"has_control", Json(control)},
                     {"now_ms", Json(kNow)}}));
  }

  AuthenticationWorkflow workflow;
};

TEST(AuthenticationWorkflow, ADeviceCodeShowsItsCodeAndOpensThroughTheShell) {
  Panel p;
  p.open();
  ASSERT_TRUE(p.effect("read"));
  EXPECT_EQ(*p.effect("schedule", "read")->find("delay_ms")->if_u64(), 20'000u);
  // An hour of validity is chosen to exceed the hand-off limit: the flow has 3,600,000 ms left,
  // yet the hand-off timer below is set to 600,000.
  p.load(record(
      flow(R"({"kind":"device_code","url":"https://example.test/device","code":"ABCD-1234"})",
           kNow + 3'600'000)));
  EXPECT_EQ(p.text("status"), "Complete sign-in");
  EXPECT_EQ(p.text("device_code"), "ABCD-1234");
  EXPECT_FALSE(p.snap().find("input"));
  EXPECT_EQ(*p.effect("schedule", "poll")->find("delay_ms")->if_u64(), 1'000u);
  p.act("open");
  EXPECT_EQ(*p.effect("open_browser")->find("url")->if_string(), "https://example.test/device");
  // The hand-off never outlasts ten minutes, however far away the expiry is.
  EXPECT_EQ(*p.effect("schedule", "handoff")->find("delay_ms")->if_u64(), 600'000u);
  EXPECT_TRUE(p.flag("keep_connection"));
  EXPECT_FALSE(p.flag("can_open"));
  // The failed result has to carry the token of the open_browser effect. It ends the hand-off, so
  // the connection is no longer held and an error asks the user to try again.
  p.send(Json(Object{{"type", Json("browser_result")},
                     {"token", *p.effect("open_browser")->find("token")},
                     {"opened", Json(false)}}));
  EXPECT_EQ(p.text("error"), "Couldn’t open the browser. Try Open sign-in page again.");
  EXPECT_FALSE(p.flag("keep_connection"));
}

TEST(AuthenticationWorkflow, TypedResponsesAreCheckedByLengthAndSentOnce) {
  struct Case {
    std::string interaction;
    std::uint64_t bytes;
    bool control;
    bool sent;
  };
  const std::string secret = R"({"kind":"secret_input","label":"API key"})";
  const std::string callback =
      R"({"kind":"browser","url":"https://example.test/a","callback":true})";
  // The limits are inclusive and depend on the interaction: 4,096 bytes pass for a secret and
  // 8,192 for a callback, and one byte more is refused. An empty response is refused, and so is a
  // short one with a control character.
  const Case cases[] = {
      {secret, 4'096, false, true}, {secret, 4'097, false, false},  {secret, 0, false, false},
      {secret, 10, true, false},    {callback, 8'192, false, true}, {callback, 8'193, false, false},
  };
  for (const Case& c : cases) {
    Panel p;
    p.open();
    p.load(record(flow(c.interaction)));
    ASSERT_TRUE(p.snap().find("input")) << c.interaction;
    // Copied before submit, which replaces the effects. The poll timer set by the load is still
    // valid after a refused submit, so the refusal branch can fire it.
    const Json poll = *p.effect("schedule", "poll")->find("token");
    p.submit(c.bytes, c.control);
    const Json* execute = p.effect("execute");
    EXPECT_EQ(execute != nullptr, c.sent) << c.bytes;
    if (!c.sent) {
      const std::string refused = "Enter a valid response without line breaks, then try again.";
      EXPECT_EQ(p.text("error"), refused);
      // The next status poll of the same flow (a second later) leaves the refusal in view.
      p.send(Json(Object{{"type", Json("timer")},
                         {"token", poll},
                         {"kind", Json("poll")},
                         {"now_ms", Json(kNow)}}));
      p.load(record(flow(c.interaction)));
      EXPECT_EQ(p.text("error"), refused) << c.bytes;
      // A response that fits is taken, and the refusal goes with it.
      p.submit(10);
      EXPECT_TRUE(p.effect("execute")) << c.bytes;
      EXPECT_EQ(p.text("error"), "") << c.bytes;
      continue;
    }
    // A copy, since execute points into the effects that the reply below replaces, and the reply
    // has to return the same request.
    const Json request = *execute->find("request");
    EXPECT_EQ(*request.find("action")->if_string(), "respond");
    EXPECT_EQ(*request.find("flow_id")->if_string(), "f1");
    EXPECT_EQ(*request.find("interaction_id")->if_string(), "i1");
    EXPECT_EQ(*request.find("response_kind")->if_string(),
              c.interaction == secret ? "secret" : "callback");
    // While the request runs there is nothing to submit again; an uncertain reply never
    // resends it.
    EXPECT_FALSE(p.flag("can_submit"));
    p.send(Json(Object{{"type", Json("reply")},
                       {"request", request},
                       {"rejected", Json(false)},
                       {"now_ms", Json(kNow)}}));
    // The reply was not a rejection, yet the workflow doesn't take it as success: it reads the
    // status again to learn the outcome.
    EXPECT_FALSE(p.effect("execute"));
    EXPECT_TRUE(p.effect("read"));
    EXPECT_EQ(p.text("status"), "Checking the sign-in result…");
  }
}

TEST(AuthenticationWorkflow, MethodsFollowTheCredentialPolicyAndExpiry) {
  Panel p;
  p.open(false);
  p.load(record());
  EXPECT_EQ(p.text("message"),
            "Finish running work and pending approvals or questions before changing accounts.");
  // The snapshot is kept in a named local so that the array being looped over outlives the loop
  // header.
  const Json shown = p.snap();
  for (const Json& m : *shown.find("methods")->if_array())
    EXPECT_FALSE(*m.find("enabled")->if_bool());
  p.act("start", "key");
  EXPECT_FALSE(p.effect("execute"));

  Panel q;
  q.open();
  q.load(record(flow(R"({"kind":"secret_input","label":"API key"})", kNow - 1)));
  EXPECT_EQ(q.text("status"), "Sign-in expired. Choose a method to try again.");
  EXPECT_FALSE(q.snap().find("input"));
  q.act("start", "device");
  ASSERT_TRUE(q.effect("execute"));
  EXPECT_EQ(*q.effect("execute")->find("request")->find("method_id")->if_string(), "device");

  // Signed in: sign out and change account are offered; a stale key does nothing.
  Panel r;
  r.open();
  r.load(record("", true));
  EXPECT_EQ(r.text("status"), "Signed in");
  EXPECT_TRUE(r.snap().find("methods")->if_array()->empty());
  // Choosing to change account gives the snapshot a new key, so this earlier one must no longer be
  // able to sign the user out.
  const Json stale = *r.snap().find("key");
  r.act("change_account");
  EXPECT_TRUE(r.flag("changing_account"));
  EXPECT_EQ(r.snap().find("methods")->if_array()->size(), 2u);
  r.send(Json(Object{{"type", Json("act")},
                     {"key", stale},
                     {"action", Json("logout")},
                     {"method_id", Json("")},
                     {"now_ms", Json(kNow)}}));
  EXPECT_FALSE(r.effect("execute"));
}

TEST(AuthenticationWorkflow, AFailedReadKeepsTheSavedStatus) {
  Panel p;
  p.open();
  p.load(record("", true));
  // Firing the poll timer makes the workflow issue a new read; without it, load would have no
  // token to answer with.
  p.send(Json(Object{{"type", Json("timer")},
                     {"token", *p.effect("schedule", "poll")->find("token")},
                     {"kind", Json("poll")},
                     {"now_ms", Json(kNow)}}));
  // The text can't be parsed, so the read fails. The earlier "Signed in" stays on show, marked as
  // cached, with a retry on offer.
  p.load("{not json");
  EXPECT_EQ(p.text("error"), "Can’t check coding-agent sign-in. Check your connection and retry.");
  EXPECT_TRUE(p.flag("cached"));
  EXPECT_EQ(p.text("status"), "Signed in");
  EXPECT_TRUE(p.flag("can_retry"));
}

}  // namespace authentication_workflow_test
}  // namespace libclient
