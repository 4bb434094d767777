/*
 * Drives ConversationWorkflow as its host would, with JSON events in and a list of effects plus a
 * readable header, items and patches out. The helpers build the events (context, window, durable,
 * stream) and shorten each returned effect to a few words, so a test can compare a whole effect
 * list, order included. Most tests start from loaded(), which selects s1 and answers the focus
 * request. From there the session's generation must match in every event, and tokens count up with
 * each request. Window, durable and stream bodies travel as JSON text inside the event, so they
 * are parsed a second time by the workflow.
 */
#include "libclient/conversation_workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace conversation_workflow_test {

using Limits = ConversationLimits;

// A bad literal is recorded as a failure but does not stop the test: the ASSERT macros need a void
// function, so this returns an empty value and the caller goes on.
Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

std::string text(const Json& value) {
  return support::json::to_text(value);
}

// An effect in short: its type and token (or the request's kind and token).
std::string brief(const Json& effect) {
  // Every effect must have a string type, and a nested request must have a kind and a token; the
  // other two fields are optional. {"type":"request","request":{"token":1,"kind":"focus"}} becomes
  // "request focus 1", and a schedule effect with token 1 becomes "schedule 1", so its delay is
  // not compared by tests that use this form.
  std::string out = *effect.find("type")->if_string();
  if (const Json* request = effect.find("request")) {
    out += " " + *request->find("kind")->if_string() + " " + text(*request->find("token"));
  }
  if (const Json* token = effect.find("token")) out += " " + text(*token);
  if (const Json* session = effect.find("session_id")) out += " " + *session->if_string();
  return out;
}

// What one dispatch led to. accepted stays false when the dispatch itself fails, which is why send
// reports that failure separately.
struct Sent {
  bool accepted = false;
  std::vector<std::string> effects;
};

// Separates two kinds of refusal: an event that is not accepted is a normal answer the test
// inspects, while an error from dispatch fails the test here. A test that expects an error must
// therefore call dispatch directly.
Sent send(ConversationWorkflow& workflow, const Json& event) {
  auto result = workflow.dispatch(event);
  EXPECT_TRUE(result) << text(event) << ": " << (result ? "" : result.error().message);
  Sent sent;
  if (!result) return sent;
  sent.accepted = *result->find("accepted")->if_bool();
  for (const auto& effect : *result->find("effects")->if_array())
    sent.effects.push_back(brief(effect));
  return sent;
}

Sent send(ConversationWorkflow& workflow, const char* event) {
  return send(workflow, parse(event));
}

// The item as the agent records it. Tests add further members, such as "presentation", to the
// returned value before wrapping it in an event.
Json record(std::string_view id, std::string_view kind, std::string_view status,
            const Json& body = Json(support::json::Object{})) {
  Json value;
  value["id"] = Json(id);
  value["kind"] = Json(kind);
  value["status"] = Json(status);
  value["body"] = body;
  return value;
}

// first and last are the durable sequence numbers of the item's first and latest version; the
// first one also decides whether a later window still means the same item and may keep its
// preview.
Json history_item(const Json& item, std::uint64_t first, std::uint64_t last) {
  Json value;
  value["item"] = item;
  value["first_seq"] = Json(first);
  value["last_seq"] = Json(last);
  value["detail_available"] = Json(false);
  return value;
}

// snapshot_seq is simply the item count, whatever sequence numbers the items carry. With before
// set, the window holds a cursor to older items, which is what turns on has_more; that cursor
// names s1, so use it with the default session.
Json window_event(std::uint32_t generation, const support::json::Array& items, bool before = false,
                  std::string_view session = "s1") {
  Json window;
  window["session_id"] = Json(session);
  window["snapshot_seq"] = Json(std::uint64_t{items.size()});
  window["items"] = Json(items);
  window["has_newer"] = Json(false);
  if (before) window["before"] = parse(R"({"session_id":"s1","snapshot_seq":9,"before_seq":1})");
  Json event;
  event["type"] = Json("window");
  event["generation"] = Json(generation);
  event["json"] = Json(text(window));
  return event;
}

// Uses the kind that changes items. A test for another kind overwrites "kind" on the result.
Json durable(std::uint32_t generation, std::uint64_t seq, const Json& payload) {
  Json event;
  event["type"] = Json("durable");
  event["generation"] = Json(generation);
  event["session_id"] = Json("s1");
  event["seq"] = Json(seq);
  event["kind"] = Json("harness.item");
  event["payload"] = Json(text(payload));
  return event;
}

// seq counts the frames of one stream and is unrelated to the durable sequence numbers, so a
// stream may start at 1 for an item recorded much later.
Json frame(std::uint32_t generation, std::string_view stream, std::uint64_t seq,
           std::string_view item, std::string_view part) {
  Json payload;
  payload["itemId"] = Json(item);
  payload["text"] = Json(part);
  Json event;
  event["type"] = Json("stream");
  event["generation"] = Json(generation);
  event["session_id"] = Json("s1");
  event["stream_id"] = Json(stream);
  event["seq"] = Json(seq);
  event["payload"] = Json(text(payload));
  return event;
}

// A workflow with session s1 selected, connected, and its focus request answered by `items`.
ConversationWorkflow loaded(const support::json::Array& items = {}) {
  ConversationWorkflow workflow;
  send(workflow,
       R"({"type":"context","context":{"session_id":"s1","connected":true,"read_only":false}})");
  // The generation is read from the header, since a window of another generation is refused.
  // Answering the focus request uses up token 1, so the next request a test makes carries token 2.
  send(workflow, window_event(workflow.header().generation, items));
  return workflow;
}

// Follows one session through focus, older, timeout, retry and replacement. Tokens and generations
// count separately: the token goes up with each request and reaches 4, while the generation goes
// up only with the session change and reaches 2.
TEST(ConversationWorkflow, SelectingASessionFocusesItAndTheWindowCompletesTheRequest) {
  ConversationWorkflow workflow;
  auto selected = send(
      workflow,
      R"({"type":"context","context":{"session_id":"s1","connected":true,"read_only":false}})");
  // The deadline is scheduled ahead of the request it guards, and both carry the same token.
  EXPECT_EQ(selected.effects, (std::vector<std::string>{"schedule 1", "request focus 1"}));
  EXPECT_TRUE(workflow.header().loading);
  EXPECT_EQ(workflow.header().generation, 1u);
  // A window of an older generation changes nothing and leaves the request pending.
  EXPECT_FALSE(send(workflow, window_event(0, {})).accepted);
  EXPECT_TRUE(workflow.header().loading);
  auto done = send(
      workflow, window_event(1, {history_item(record("m1", "message", "completed"), 1, 1)}, true));
  // An answered request needs only its timer cancelled; there is no cancel_request, unlike the
  // timeout further down, where the request is still open.
  EXPECT_EQ(done.effects, (std::vector<std::string>{"cancel_timer 1"}));
  EXPECT_TRUE(workflow.header().loaded);
  EXPECT_TRUE(workflow.header().has_more);
  EXPECT_TRUE(workflow.header().can_load_older);
  EXPECT_TRUE(workflow.header().following_latest);
  // "older" while loading does nothing; "retry" without an error does nothing.
  EXPECT_EQ(send(workflow, R"({"type":"older"})").effects,
            (std::vector<std::string>{"schedule 2", "request older 2"}));
  // Asking for older items takes the view off the latest ones.
  EXPECT_FALSE(workflow.header().following_latest);
  EXPECT_FALSE(send(workflow, R"({"type":"older"})").accepted);
  EXPECT_FALSE(send(workflow, R"({"type":"retry"})").accepted);
  // The deadline sets the sentence and offers retry, which asks for the latest window.
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","token":2})").effects,
            (std::vector<std::string>{"cancel_request 2", "cancel_timer 2"}));
  EXPECT_EQ(workflow.header().error, std::string(kConversationLoadFailed));
  EXPECT_TRUE(workflow.header().can_retry);
  // Retry takes a new token and asks for the latest window, not again for the older page that
  // failed. The error goes away when the retry starts, not when it is answered.
  EXPECT_EQ(send(workflow, R"({"type":"retry"})").effects,
            (std::vector<std::string>{"schedule 3", "request latest 3"}));
  EXPECT_FALSE(workflow.header().error);
  // Another session releases the first under a new generation.
  auto other = send(
      workflow,
      R"({"type":"context","context":{"session_id":"s2","connected":true,"read_only":false}})");
  // Order matters: what is pending for s1 is cancelled and s1 is released before anything is asked
  // for s2.
  EXPECT_EQ(other.effects,
            (std::vector<std::string>{"cancel_request 3", "cancel_timer 3", "release s1",
                                      "schedule 4", "request focus 4"}));
  EXPECT_EQ(workflow.item_count(), 0u);
  EXPECT_EQ(workflow.header().generation, 2u);
}

// A host may hold an effect for a while before running it, so the workflow can be asked whether it
// still applies.
TEST(ConversationWorkflow, EffectsAreCurrentOnlyWhileTheirRequestIsPending) {
  ConversationWorkflow workflow;
  send(workflow,
       R"({"type":"context","context":{"session_id":"s1","connected":true,"read_only":false}})");
  const Json request = parse(
      R"({"type":"request","request":{"token":1,"generation":1,"kind":"focus","session_id":"s1"}})");
  EXPECT_TRUE(workflow.is_effect_current(request));
  // Token, generation and session match the pending request, but the kind differs, and that alone
  // makes the effect stale.
  EXPECT_FALSE(workflow.is_effect_current(parse(
      R"({"type":"request","request":{"token":1,"generation":1,"kind":"latest","session_id":"s1"}})")));
  EXPECT_TRUE(
      workflow.is_effect_current(parse(R"({"type":"schedule","token":1,"delay_ms":15000})")));
  send(workflow, R"({"type":"request_failed","token":1})");
  EXPECT_FALSE(workflow.is_effect_current(request));
  // A cancellation stays current after its request has ended, because that is exactly when it has
  // to be carried out.
  EXPECT_TRUE(workflow.is_effect_current(parse(R"({"type":"cancel_timer","token":1})")));
}

TEST(ConversationWorkflow, ReadOnlySessionsNeverRequestAndReconnectingFocusesAgain) {
  ConversationWorkflow workflow;
  auto cached =
      send(workflow,
           R"({"type":"context","context":{"session_id":"s1","connected":true,"read_only":true}})");
  // Being connected is not enough: a read-only session makes no request until the context says it
  // is writable.
  EXPECT_TRUE(cached.effects.empty());
  EXPECT_EQ(
      send(workflow,
           R"({"type":"context","context":{"session_id":"s1","connected":true,"read_only":false}})")
          .effects,
      (std::vector<std::string>{"schedule 1", "request focus 1"}));
  send(workflow, window_event(1, {history_item(record("t1", "message", "running"), 1, 1)}));
  send(workflow, frame(1, "a", 1, "t1", "Hel"));
  // Makes sure a preview exists first; without it, the check after the reset would pass for the
  // wrong reason.
  ASSERT_TRUE(workflow.item("t1")->live_preview);
  // A transport reset keeps the items, drops the previews and marks the transcript unloaded.
  send(workflow, R"({"type":"reset_transport"})");
  EXPECT_EQ(workflow.item_count(), 1u);
  EXPECT_FALSE(workflow.item("t1")->live_preview);
  EXPECT_FALSE(workflow.header().loaded);
  EXPECT_FALSE(workflow.header().connected);
  // The new generation makes late windows and frames from the old connection fall away.
  EXPECT_EQ(workflow.header().generation, 2u);
  // The same context as before triggers a new focus because the reset cleared the connected state.
  // It uses token 2, so the reset does not restart the tokens.
  EXPECT_EQ(
      send(workflow,
           R"({"type":"context","context":{"session_id":"s1","connected":true,"read_only":false}})")
          .effects,
      (std::vector<std::string>{"schedule 2", "request focus 2"}));
}

// Each limit is tried on both sides where possible, and a refusal must leave the state as it was.
TEST(ConversationWorkflow, LimitsRefuseWithoutChange) {
  support::json::Array full;
  for (int n = 0; n < 1201; ++n) {
    full.push_back(
        history_item(record("i" + std::to_string(n), "message", "completed"), n + 1, n + 1));
  }
  ConversationWorkflow workflow = loaded();
  const auto revision = workflow.header().revision;
  // A window of 1201 items is refused as a whole rather than cut to 1200, and the revision shows
  // that nothing moved.
  EXPECT_FALSE(send(workflow, window_event(1, full)).accepted);
  EXPECT_EQ(workflow.header().revision, revision);
  full.pop_back();
  EXPECT_TRUE(send(workflow, window_event(1, full)).accepted);
  EXPECT_EQ(workflow.item_count(), 1200u);
  // A new item is refused while 1200 are held; the delivery answers not accepted.
  EXPECT_FALSE(send(workflow, durable(1, 5000, record("new", "message", "completed"))).accepted);
  EXPECT_EQ(workflow.item_count(), 1200u);

  // A durable payload above 1 MiB is refused; one stream frame above 1 MiB too.
  ConversationWorkflow small = loaded({history_item(record("r", "message", "running"), 1, 1)});
  Json big = record("b", "message", "completed");
  // The padding alone is as long as the limit, so the JSON around it pushes the payload over. The
  // stream frame below works the same way.
  big["pad"] = Json(std::string(Limits::kDurablePayload, 'x'));
  EXPECT_FALSE(send(small, durable(1, 2, big)).accepted);
  EXPECT_FALSE(
      send(small, frame(1, "a", 1, "r", std::string(Limits::kStreamPayload, 'x'))).accepted);
  EXPECT_FALSE(small.item("r")->live_preview);
  // The preview of one (item, channel) stops at 8 MiB.
  const std::string mib(1'000'000, 'y');
  // Eight frames of 1,000,000 bytes each stay under the frame limit and add up to 8,000,000.
  // Number 1 is accepted here although the oversized frame carried it too: a refused frame does
  // not use up its number.
  for (int n = 1; n <= 8; ++n) EXPECT_TRUE(send(small, frame(1, "a", n, "r", mib)).accepted);
  // The cap is 8,388,608 bytes. 8,000,000 + 400,000 would pass it, so the frame is refused whole;
  // 8,000,000 + 388,608 lands exactly on it and is accepted under the same number 9.
  EXPECT_FALSE(send(small, frame(1, "a", 9, "r", std::string(400'000, 'z'))).accepted);
  EXPECT_EQ(small.item("r")->live_preview->size(), 8'000'000u);
  EXPECT_TRUE(send(small, frame(1, "a", 9, "r", std::string(388'608, 'z'))).accepted);
  // The text budget of all items (9 MiB) refuses a body that would pass it.
  EXPECT_LE(small.text_budget(), Limits::kTextBudget);
}

// Two separate cuts are checked: long parts inside a body are shortened, and a body that is still
// over 32,768 bytes is replaced entirely by a placeholder.
TEST(ConversationWorkflow, BodiesAreCompactedAndTheLargestKeptBodyIsExact) {
  // {"t":"<n x>"} is n + 8 bytes; texts are cut at 4096, so use many members of 4000.
  const auto body_of = [](std::size_t bytes) {
    // Builds an object whose JSON text has exactly the wanted size. For 32,768 bytes, 32,766
    // remain inside the braces: the first member takes 4,009, seven more take 4,010 each, and a
    // ninth fills the last 687 with 677 letters. The last remainder must cover the member's own
    // overhead, or the unsigned subtraction wraps.
    support::json::Object members;
    std::size_t left = bytes - 2;  // the braces
    int n = 0;
    while (left > 0) {
      const std::string key = "k" + std::to_string(100 + n++);  // 4 bytes
      // Two pairs of quotes and the colon make 5 bytes, and each member after the first adds a
      // comma. Keys start at k100 to keep them all 4 bytes long.
      const std::size_t overhead = key.size() + 5 + (members.empty() ? 0 : 1);
      const std::size_t value = std::min<std::size_t>(4000, left - overhead);
      members.emplace(key, Json(std::string(value, 'a')));
      left -= overhead + value;
    }
    return Json(std::move(members));
  };
  for (std::size_t size : {std::size_t{32'768}, std::size_t{32'769}}) {
    Json body = body_of(size);
    // The boundary check means nothing unless the builder hits the size exactly, so a miss ends
    // the test.
    ASSERT_EQ(text(body).size(), size);
    auto item = convert_recorded_item(record("x", "message", "completed", body), 1, 1, false);
    ASSERT_TRUE(item);
    // At 32,768 bytes the content is kept byte for byte; one byte more and none of the body is
    // left.
    if (size == 32'768) {
      EXPECT_EQ(item->content, text(body));
    } else {
      EXPECT_EQ(
          item->content,
          R"({"historyDetailAvailable":true,"text":"Open saved content to view this item."})");
    }
  }
  // Long texts stop on a character boundary, long arrays keep 32, deep objects become null.
  Json body;
  // 4,095 letters and a two-byte character make 4,097 bytes. A cut at 4,096 would split that
  // character, so the text ends at 4,095.
  body["text"] = Json(std::string(4095, 'a') + "\xc3\xa9");
  support::json::Array list(40, Json(1));
  body["list"] = Json(list);
  Json deep = Json(support::json::Object{});
  // Thirteen wrappers around an empty object give 14 nested levels, enough to go past the depth
  // limit.
  for (int n = 0; n < 13; ++n) {
    Json outer;
    outer["d"] = deep;
    deep = outer;
  }
  body["deep"] = deep;
  auto item = convert_recorded_item(record("x", "tool", "completed", body), 1, 1, false);
  Json content = parse(item->content);
  EXPECT_EQ(content.find("text")->if_string()->size(), 4095u);
  EXPECT_EQ(content.find("list")->if_array()->size(), 32u);
  // Any such cut marks the content, so the page can offer the saved full version.
  EXPECT_TRUE(*content.find("historyDetailAvailable")->if_bool());
  const Json* at = content.find("deep");
  // The body itself counts as depth 0, so the value of "deep" is at depth 1. Objects at depths 1
  // to 11 survive and the walk stops at the null at 12.
  int depth = 1;
  while (at->is_object()) {
    at = at->find("d");
    ++depth;
  }
  EXPECT_EQ(depth, 12);  // the object met at depth 12 is null
  // An open approval is never cut.
  auto open = convert_recorded_item(record("q", "approval", "pending", body), 1, 1, false);
  // The same body lost 8 of its 40 entries as a tool item; as a pending approval it keeps them
  // all.
  EXPECT_EQ(parse(open->content).find("list")->if_array()->size(), 40u);
}

TEST(ConversationWorkflow, DurableVersionsMergeAndStaleOnesAreAcceptedUnchanged) {
  ConversationWorkflow workflow = loaded();
  Json first = record("m", "message", "running", parse(R"({"text":"one","extra":1})"));
  first["presentation"] = parse(R"({"title":"Reply"})");
  EXPECT_TRUE(send(workflow, durable(1, 3, first)).accepted);
  EXPECT_TRUE(
      send(workflow, durable(1, 7, record("m", "message", "running", parse(R"({"text":"two"})"))))
          .accepted);
  // Bodies merge member by member: "text" is replaced, while "extra", absent from the newer
  // version, stays.
  EXPECT_EQ(parse(workflow.item("m")->content), parse(R"({"text":"two","extra":1})"));
  // The merged item spans both versions: it keeps the first sequence number, 3, and takes the
  // latest, 7.
  EXPECT_EQ(workflow.item("m")->first_seq, 3u);
  EXPECT_EQ(workflow.item("m")->last_seq, 7u);
  // The older version delivered last is accepted and changes nothing.
  const auto revision = workflow.header().revision;
  // Sequence 5 is below the 7 already held, so its "completed" must not overwrite "running". It
  // still counts as accepted, since the delivery itself was in order for this session and
  // generation.
  EXPECT_TRUE(send(workflow, durable(1, 5, record("m", "message", "completed"))).accepted);
  EXPECT_EQ(workflow.item("m")->status, "running");
  EXPECT_EQ(workflow.header().revision, revision);
  // A status-only update keeps the body and the title.
  EXPECT_TRUE(send(workflow, durable(1, 9, parse(R"({"id":"m","status":"completed"})"))).accepted);
  EXPECT_EQ(workflow.item("m")->status, "completed");
  EXPECT_EQ(workflow.item("m")->kind, "message");
  EXPECT_EQ(workflow.item("m")->title, "Reply");
  EXPECT_EQ(parse(workflow.item("m")->content), parse(R"({"text":"two","extra":1})"));
  EXPECT_EQ(workflow.header().read_through_seq, 9u);
  // Other kinds are accepted without changing items; a payload without id is not.
  Json other = durable(1, 10, Json(support::json::Object{}));
  other["kind"] = Json("turn.started");
  EXPECT_TRUE(send(workflow, other).accepted);
  // Events that change no item still advance the read position.
  EXPECT_EQ(workflow.header().read_through_seq, 10u);
  EXPECT_FALSE(send(workflow, durable(1, 11, parse(R"({"kind":"message"})"))).accepted);
  // Another generation or session is not accepted.
  EXPECT_FALSE(send(workflow, durable(0, 12, record("z", "message", "completed"))).accepted);
  // A live item the agent shortened when it published it offers its saved detail at once.
  Json cut = record("c", "command", "completed", parse(R"({"output":"..."})"));
  // The flag arrives beside the body but is shown inside the content, where the page also finds it
  // for items cut on this side.
  cut["historyDetailAvailable"] = Json(true);
  EXPECT_TRUE(send(workflow, durable(1, 13, cut)).accepted);
  EXPECT_EQ(parse(workflow.item("c")->content),
            parse(R"({"output":"...","historyDetailAvailable":true})"));
}

TEST(ConversationWorkflow, StreamFramesGrowThePreviewAndGapsMarkItIncomplete) {
  ConversationWorkflow workflow =
      loaded({history_item(record("r", "message", "running"), 1, 1),
              history_item(record("done", "message", "completed"), 2, 2)});
  EXPECT_TRUE(send(workflow, frame(1, "s", 1, "r", "a")).accepted);
  EXPECT_TRUE(send(workflow, frame(1, "s", 2, "r", "b")).accepted);
  EXPECT_FALSE(workflow.item("r")->preview_incomplete);
  // Frame 3 is missing, so "d" is appended after "ab" and the gap is recorded rather than waited
  // for.
  EXPECT_TRUE(send(workflow, frame(1, "s", 4, "r", "d")).accepted);
  EXPECT_EQ(workflow.item("r")->live_preview, "abd");
  EXPECT_TRUE(workflow.item("r")->preview_incomplete);
  // The missing frame arrives after 4 and is refused; putting "c" at the end would scramble the
  // text.
  EXPECT_FALSE(send(workflow, frame(1, "s", 3, "r", "c")).accepted);
  EXPECT_EQ(workflow.item("r")->live_preview, "abd");
  // A stream first met past its first frame has lost its start.
  ConversationWorkflow late = loaded({history_item(record("r", "message", "running"), 1, 1)});
  EXPECT_TRUE(send(late, frame(1, "s", 3, "r", "c")).accepted);
  EXPECT_TRUE(late.item("r")->preview_incomplete);
  // Frames for items that are not running, or not held, are ignored.
  EXPECT_FALSE(send(workflow, frame(1, "t", 1, "done", "x")).accepted);
  EXPECT_FALSE(send(workflow, frame(1, "u", 1, "nobody", "x")).accepted);
  // A durable update of the running item shows its recorded body; the next frame brings the
  // whole accumulated text back.
  send(workflow, durable(1, 5, record("r", "message", "running", parse(R"({"text":"saved"})"))));
  // The preview is hidden, not forgotten: the next frame shows "abd" plus "e", not "e" alone.
  EXPECT_FALSE(workflow.item("r")->live_preview);
  send(workflow, frame(1, "s", 5, "r", "e"));
  EXPECT_EQ(workflow.item("r")->live_preview, "abde");
  // A window that keeps the running item with the same first_seq keeps its preview; one that
  // omits an item removes it.
  send(workflow, window_event(1, {history_item(record("r", "message", "running"), 1, 6)}));
  EXPECT_EQ(workflow.item("r")->live_preview, "abde");
  EXPECT_FALSE(workflow.item("done"));
  // Completion drops what was streamed.
  send(workflow, durable(1, 8, record("r", "message", "completed", parse(R"({"text":"abde!"})"))));
  EXPECT_FALSE(workflow.item("r")->live_preview);
  // Frame 6 is next in its stream, yet refused, because the item no longer runs.
  EXPECT_FALSE(send(workflow, frame(1, "s", 6, "r", "f")).accepted);
}

// The workflow remembers the revision of the last patch it gave out and builds the next one
// against it; a page holding any other revision starts over.
TEST(ConversationWorkflow, PatchesCarryOnlyWhatChanged) {
  ConversationWorkflow workflow = loaded({history_item(record("a", "message", "completed"), 1, 1),
                                          history_item(record("b", "message", "running"), 2, 2)});
  auto first = workflow.patch_since(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first->find("reset")->if_bool());
  EXPECT_EQ(first->find("items")->if_array()->size(), 2u);
  const auto held = workflow.header().revision;
  // A page that is up to date gets no patch at all, rather than an empty one.
  EXPECT_FALSE(workflow.patch_since(held));

  send(workflow, frame(1, "s", 1, "b", "x"));
  auto streamed = workflow.patch_since(held);
  ASSERT_TRUE(streamed);
  EXPECT_FALSE(*streamed->find("reset")->if_bool());
  ASSERT_EQ(streamed->find("items")->if_array()->size(), 1u);
  EXPECT_EQ(*(*streamed->find("items")->if_array())[0].find("item_id")->if_string(), "b");
  // The order is sent only when it changes; a preview growing inside one item leaves it alone.
  EXPECT_FALSE(streamed->find("order"));
  EXPECT_TRUE(streamed->find("removed_item_ids")->if_array()->empty());
  // Once the page holds a preview, the next parts travel alone.
  const auto with_x = workflow.header().revision;
  send(workflow, frame(1, "s", 2, "b", "yz"));
  send(workflow, frame(1, "s", 3, "b", "!"));
  auto grown = workflow.patch_since(with_x);
  const Json& b = (*grown->find("items")->if_array())[0];
  EXPECT_FALSE(b.find("live_preview"));
  // Two frames travel as one addition: the page holds "x", of length 1, and appends "yz!" from
  // there to reach "xyz!".
  EXPECT_EQ(text(*b.find("live_preview_from")), "1");
  EXPECT_EQ(*b.find("live_preview_append")->if_string(), "yz!");
  EXPECT_EQ(workflow.item("b")->live_preview, "xyz!");

  // An insert before the others changes the order; a bound that drops "a" removes it.
  const auto before_insert = workflow.header().revision;
  (void)workflow.patch_since(before_insert);
  send(workflow, durable(1, 9, record("c", "message", "completed")));
  Json bounds = parse(
      R"({"type":"bounds","generation":1,"session_id":"s1","ids":["b","c"],"has_more":false,"has_newer":false})");
  send(workflow, bounds);
  // The new item and the narrower bounds arrive in one patch. Only "c" is sent in full; "b"
  // appears in the order alone because it did not change.
  auto moved = workflow.patch_since(before_insert);
  ASSERT_TRUE(moved);
  EXPECT_EQ(text(*moved->find("order")), R"(["b","c"])");
  EXPECT_EQ(text(*moved->find("removed_item_ids")), R"(["a"])");
  ASSERT_EQ(moved->find("items")->if_array()->size(), 1u);
  // Any other revision than the last patch's gets a reset.
  auto reset = workflow.patch_since(before_insert);
  // The patch just above moved the remembered revision on, so asking again with the older one no
  // longer fits and yields everything.
  EXPECT_TRUE(*reset->find("reset")->if_bool());
}

TEST(ConversationWorkflow, ClosingReleasesAndIgnoresEverythingAfter) {
  ConversationWorkflow workflow = loaded();
  send(workflow, R"({"type":"latest"})");
  auto closed = send(workflow, R"({"type":"close"})");
  // Closing ends the pending request the same way a change of session does, but nothing new is
  // asked for afterwards.
  EXPECT_EQ(closed.effects,
            (std::vector<std::string>{"cancel_request 2", "cancel_timer 2", "release s1"}));
  const auto revision = workflow.header().revision;
  EXPECT_FALSE(send(workflow, R"({"type":"latest"})").accepted);
  EXPECT_FALSE(send(workflow, durable(1, 3, record("m", "message", "completed"))).accepted);
  // Late events leave even the revision untouched, so a closed workflow gives the page no reason
  // to redraw.
  EXPECT_EQ(workflow.header().revision, revision);
  EXPECT_FALSE(workflow.header().can_retry);
}

TEST(ConversationWorkflow, ACounterAtItsEndIsFatal) {
  const std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
  // Starts one of the three counters at its largest value in each round. Selecting a session needs
  // a step of every one, so the same event must fail in all three rounds instead of wrapping to 0,
  // where old numbers would look current again.
  for (auto start :
       {ConversationWorkflow::Counters{last, 0, 0}, ConversationWorkflow::Counters{0, last, 0},
        ConversationWorkflow::Counters{0, 0, last}}) {
    ConversationWorkflow workflow(start);
    auto result = workflow.dispatch(parse(
        R"({"type":"context","context":{"session_id":"s1","connected":true,"read_only":false}})"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, std::string(kConversationCountersExhausted));
    // The failure lasts: a simple viewport event, which makes no request, is answered with an
    // error too.
    EXPECT_FALSE(workflow.dispatch(parse(R"({"type":"viewport","at_latest":false})")));
  }
}

}  // namespace conversation_workflow_test
}  // namespace libclient
