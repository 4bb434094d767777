/*
 * Checks StopWorkflow, which turns a stop event for a running turn into a scheduled deadline and a
 * cancel request. Stops wraps one workflow that sees a single session, s1, and feeds it JSON
 * events. The request from the cancel effect is sent back in reply and deadline events and so
 * links them to the stop. An accepted reply leaves the stop pending until a later source no longer
 * shows that turn.
 */
#include "libclient/stop_workflow.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace stop_workflow_test {

Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

class Stops {
 public:
  Json send(const std::string& event) {
    auto result = workflow.dispatch(parse(event));
    EXPECT_TRUE(result) << event << ": " << (result ? "" : result.error().message);
    return result ? *result->find("effects") : Json{};
  }
  // Replaces the session list with s1 alone. An empty turn leaves out active_turn_id, which means
  // that nothing is running.
  Json source(const std::string& turn, bool connected = true) {
    return send(R"({"type":"source","source":{"scope":"c1","connected":)" +
                std::string(connected ? "true" : "false") +
                R"(,"writable":true,"fresh":true,"sessions":[{"session_id":"s1")" +
                (turn.empty() ? "" : R"(,"active_turn_id":")" + turn + "\"") + "}]}}");
  }
  Json state() const { return (*workflow.snapshot().find("sessions")->if_array())[0]; }
  bool flag(const char* name) const { return *state().find(name)->if_bool(); }
  Json reply(const Json& request, const char* result) {
    return send(R"({"type":"reply","result":")" + std::string(result) + R"(","request":)" +
                support::json::to_text(request) + "}");
  }

  StopWorkflow workflow;
};

// Each type is followed by a space, so two effects read "schedule cancel " with a space at the
// end, and no effects give an empty string.
std::string types(const Json& effects) {
  std::string out;
  for (const auto& effect : *effects.if_array()) out += *effect.find("type")->if_string() + " ";
  return out;
}

TEST(StopWorkflow, StopSendsCancelForActiveTurnOnceAndClearsWhenTurnEnds) {
  Stops s;
  s.source("");
  EXPECT_FALSE(s.flag("can_stop"));
  EXPECT_EQ(types(s.send(R"({"type":"stop","session_id":"s1","command_id":"c-1"})")), "");
  s.source("t1");
  EXPECT_TRUE(s.flag("can_stop"));
  const Json effects = s.send(R"({"type":"stop","session_id":"s1","command_id":"c-1"})");
  ASSERT_EQ(types(effects), "schedule cancel ");
  // The cancel effect is second, after the schedule effect. Its token is 1, so the stop ignored
  // earlier took none, and its id c-1 could be used again.
  const Json request = *(*effects.if_array())[1].find("request");
  EXPECT_EQ(support::json::to_text(request),
            R"({"command_id":"c-1","scope":"c1","session_id":"s1","token":1,"turn_id":"t1"})");
  EXPECT_EQ(*(*effects.if_array())[0].find("delay_ms")->if_u64(), kStopDeadlineMs);
  EXPECT_TRUE(s.flag("stopping"));
  EXPECT_FALSE(s.flag("can_stop"));
  // A second stop while the first is in flight does nothing.
  EXPECT_EQ(types(s.send(R"({"type":"stop","session_id":"s1","command_id":"c-2"})")), "");
  EXPECT_EQ(types(s.reply(request, "accepted")), "");
  EXPECT_TRUE(s.flag("stopping"));
  // The turn is gone from the summaries, and only now does the stop end and release its deadline.
  EXPECT_EQ(types(s.source("")), "release ");
  EXPECT_FALSE(s.flag("stopping"));
  EXPECT_FALSE(s.state().find("active_turn_id"));
}

TEST(StopWorkflow, DeadlineOffersRetryWithSameCommandIdWhileSameTurnRuns) {
  Stops s;
  s.source("t1");
  const Json sent = s.send(R"({"type":"stop","session_id":"s1","command_id":"c-1"})");
  const Json request = *(*sent.if_array())[1].find("request");
  s.reply(request, "accepted");
  const auto revision = *s.workflow.snapshot().find("revision")->if_u64();
  EXPECT_EQ(
      types(s.send(R"({"type":"deadline","request":)" + support::json::to_text(request) + "}")),
      "release ");
  // The revision must grow when the deadline changes the state, so that a reader comparing
  // revisions notices.
  EXPECT_GT(*s.workflow.snapshot().find("revision")->if_u64(), revision);
  EXPECT_FALSE(s.flag("stopping"));
  EXPECT_TRUE(s.flag("can_retry"));
  const Json again = s.send(R"({"type":"retry","session_id":"s1"})");
  ASSERT_EQ(types(again), "schedule cancel ");
  // The retried request equals the first one in full, token included.
  EXPECT_EQ(*(*again.if_array())[1].find("request"), request);
  // A late reply of the old attempt counts: it is the same request.
  s.reply(request, "uncertain");
  EXPECT_TRUE(s.flag("can_retry"));
  // A new turn makes the old stop stale: dropped, not retryable.
  EXPECT_EQ(types(s.source("t2")), "release ");
  EXPECT_TRUE(s.flag("can_stop"));
  EXPECT_FALSE(s.flag("can_retry"));
}

TEST(StopWorkflow, RejectionShowsSentenceAndStopsAgain) {
  Stops s;
  s.source("t1");
  const Json sent = s.send(R"({"type":"stop","session_id":"s1","command_id":"c-1"})");
  const Json request = *(*sent.if_array())[1].find("request");
  EXPECT_EQ(types(s.reply(request, "rejected")), "release ");
  EXPECT_EQ(*s.state().find("message")->if_string(), kStopRejected);
  EXPECT_TRUE(s.flag("can_stop"));
  // After the rejection the old cancel effect is no longer current, so a caller that still holds
  // it can tell that it must not be run.
  EXPECT_FALSE(s.workflow.is_effect_current((*sent.if_array())[1]));
  s.send(R"({"type":"stop","session_id":"s1","command_id":"c-2"})");
  // The new stop clears the sentence left by the rejection.
  EXPECT_FALSE(s.state().find("message"));
}

TEST(StopWorkflow, TransportResetTurnsSendingStopIntoUnconfirmed) {
  Stops s;
  s.source("t1");
  s.send(R"({"type":"stop","session_id":"s1","command_id":"c-1"})");
  EXPECT_EQ(types(s.send(R"({"type":"reset_transport"})")), "release ");
  EXPECT_FALSE(s.flag("stopping"));
  EXPECT_FALSE(s.flag("can_retry"));  // not connected
  // The reset leaves the stop unconfirmed. A connected source that still shows t1 is needed before
  // a retry is offered, because the same turn must still be running.
  s.source("t1");
  EXPECT_TRUE(s.flag("can_retry"));
  EXPECT_EQ(types(s.send(R"({"type":"close"})")), "release ");
  // After close even a retry that was on offer does nothing.
  EXPECT_EQ(types(s.send(R"({"type":"retry","session_id":"s1"})")), "");
}

}  // namespace stop_workflow_test
}  // namespace libclient
