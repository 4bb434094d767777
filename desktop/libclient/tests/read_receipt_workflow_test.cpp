/*
 * Tests when ReadReceiptWorkflow reports a session as read. It needs facts about the session and a
 * viewport report that fits them; then it waits a short dwell, sends a `mark`, and repeats with
 * longer pauses until the facts confirm the read. The `Reads` fixture feeds in both and records
 * what is scheduled and marked, and `fire` stands in for the clock.
 */
#include "libclient/read_receipt_workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace read_receipt_workflow_test {

Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

std::string text(const Json& value) {
  return support::json::to_text(value);
}

// The defaults are a case that should be marked: attention at 5 lies beyond the read point 2, and
// the history is loaded through 5. A test changes single members to break one condition at a time.
struct Facts {
  std::uint64_t attention = 5;
  std::uint64_t read = 2;
  std::uint64_t read_through = 5;
  bool trashed = false;
  bool has_newer = false;
  std::string session = "s1";
};

// Must agree with the scope, session, generation and revision that `facts` sends, or the viewport
// report is ignored.
constexpr const char* kKey = R"({"scope":"c1","session_id":"s1","generation":1,"revision":3})";

class Reads {
 public:
  Json send(const std::string& event) {
    auto result = workflow.dispatch(parse(event));
    EXPECT_TRUE(result) << event << ": " << (result ? "" : result.error().message);
    effects = result ? *result->find("effects") : Json{};
    for (const auto& effect : *effects.if_array()) {
      const std::string type = *effect.find("type")->if_string();
      if (type == "schedule") {
        // Holds the newest scheduled request, dwell or pause, so `fire` triggers whichever is due.
        // `delays` and `marks`, in contrast, grow over the whole test.
        timer = *effect.find("request");
        delays.push_back(*effect.find("delay_ms")->if_u64());
      }
      if (type == "mark") marks.push_back(*effect.find("request"));
    }
    return effects;
  }
  void facts(const Facts& f) {
    send(
        R"({"type":"facts","facts":{"scope":"c1","session_id":")" + f.session +
        R"(","connected":true,"supported":true,"fresh":true,"read_only":)" +
        (f.trashed ? "true" : "false") + R"(,"attention_seq":)" + std::to_string(f.attention) +
        R"(,"read_seq":)" + std::to_string(f.read) +
        R"(,"conversation":{"revision":3,"generation":1,"session_id":"s1","source_revision":1,"read_through_seq":)" +
        std::to_string(f.read_through) +
        R"(,"connected":true,"read_only":false,"loaded":true,"loading":false,"has_more":false,"has_newer":)" +
        (f.has_newer ? "true" : "false") +
        R"(,"following_latest":true,"can_load_older":false,"can_retry":false}}})");
  }
  // Sets visible and at-bottom together, so `false` means neither holds.
  void viewport(bool shown) {
    send(std::string(R"({"type":"viewport","key":)") + kKey + R"(,"visible":)" +
         (shown ? "true" : "false") + R"(,"at_bottom":)" + (shown ? "true" : "false") + "}");
  }
  void fire() { send(R"({"type":"timer","request":)" + text(timer) + "}"); }

  ReadReceiptWorkflow workflow;
  Json effects;
  Json timer;
  std::vector<std::uint64_t> delays;
  std::vector<Json> marks;
};

TEST(ReadReceiptWorkflow, MarksAfterDwellAndRepeatsWithGrowingPauses) {
  Reads r;
  r.facts({});
  r.viewport(true);
  ASSERT_EQ(r.delays, std::vector<std::uint64_t>{kReadDwellMs});
  EXPECT_TRUE(r.marks.empty());
  for (int n = 0; n < 6; ++n) {
    r.fire();  // the dwell: sends
    r.fire();  // the pause: starts over with a new dwell
  }
  ASSERT_EQ(r.marks.size(), 6u);
  // Thirteen delays: the first dwell, then a pause and a new dwell for each of six rounds. The
  // pause doubles from 2000 to 16000, and the next doubling, 32000, is held at 30000.
  EXPECT_EQ(r.delays, (std::vector<std::uint64_t>{200, 2000, 200, 4000, 200, 8000, 200, 16000, 200,
                                                  30000, 200, 30000, 200}));
  for (const auto& mark : r.marks) {
    // Built from the session and the sequence, so each repeat carries the same command id and can
    // be recognized as the same command.
    EXPECT_EQ(*mark.find("command_id")->if_string(), "libclient.read:s1:5");
    EXPECT_EQ(*mark.find("seq")->if_u64(), 5u);
  }
  EXPECT_NE(r.marks[0], r.marks[1]);  // new tokens
  // The summary confirms: the pending request goes.
  r.facts({.read = 5});
  // Six rounds are over and the seventh dwell is waiting; it is the request with token 7 that is
  // let go.
  EXPECT_EQ(text(r.effects), R"([{"token":7,"type":"release"}])");
  r.facts({.attention = 9, .read = 5, .read_through = 9});
  EXPECT_EQ(r.delays.back(), kReadDwellMs);
}

TEST(ReadReceiptWorkflow, ScrollingAwayWithinTheDwellCancels) {
  Reads r;
  r.facts({});
  r.viewport(true);
  const Json dwell = r.timer;
  r.viewport(false);
  EXPECT_EQ(*(*r.effects.if_array())[0].find("type")->if_string(), "release");
  // The host can ask whether an effect still counts before acting on it; a released dwell does
  // not.
  EXPECT_FALSE(
      r.workflow.is_effect_current(parse(R"({"type":"schedule","request":)" + text(dwell) + "}")));
  // Fires the old dwell anyway, as a timer that went off just before its release would. It must
  // not lead to a mark.
  r.timer = dwell;
  r.fire();
  EXPECT_TRUE(r.marks.empty());
}

TEST(ReadReceiptWorkflow, NoMarkUnlessEverythingHolds) {
  const Facts cases[] = {
      {.read_through = 4},  // loaded only below the attention point
      {.has_newer = true},  // newer history waiting
      {.trashed = true},    // a trashed session
      {.attention = 2},     // already read
  };
  // With the bottom in view, a dwell would start if the facts allowed it, so an empty list of
  // delays shows that the facts alone held it back.
  for (const auto& f : cases) {
    Reads r;
    r.facts(f);
    r.viewport(true);
    EXPECT_TRUE(r.delays.empty());
  }
  // A viewport report for another revision is ignored.
  Reads r;
  r.facts({});
  r.send(
      R"({"type":"viewport","key":{"scope":"c1","session_id":"s1","generation":1,"revision":2},"visible":true,"at_bottom":true})");
  EXPECT_TRUE(r.delays.empty());
  // A transport reset drops the viewport.
  r.viewport(true);
  r.send(R"({"type":"reset_transport"})");
  r.facts({});
  r.timer = Json{};
  // The single delay is from the viewport report before the reset. The same facts afterwards start
  // no dwell until the viewport is reported again.
  EXPECT_EQ(r.delays.size(), 1u);
}

}  // namespace read_receipt_workflow_test
}  // namespace libclient
