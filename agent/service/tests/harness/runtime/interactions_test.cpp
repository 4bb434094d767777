// Approvals and questions, cancellation, the permission mode, stopping and recovery.
#include <gtest/gtest.h>

#include <thread>

#include "runtime_fixture.hpp"

namespace orbivel_agent::harness::runtime {
namespace {

using namespace testing;
using adapter_protocol::item::ItemStatus;
using rpc::ReplyStatus;

// A start_turn answered (on its own thread) only after the agent replied to request `id`.
json::Value turn_waiting_for(json::Value request, std::string id) {
  // The steps in "before" run in order: the request goes out, then the script waits for the reply
  // with that id, and only then does the result end the turn. The id must be the request's own, or
  // the wait is for a reply that never comes.
  return object(
      {{"delay_ms", 1},
       {"before", array({std::move(request), object({{"do", "await_reply"}, {"id", id}})})},
       {"result", object({{"stopReason", "end_turn"}})}});
}

bool pending_item(const rpc::Envelope& e) {
  // Other envelopes are ruled out first, since std::get would throw on them.
  if (!e.body || !std::holds_alternative<rpc::Event>(*e.body)) return false;
  auto it = adapter_protocol::item::read_item_text(std::get<rpc::Event>(*e.body).payload);
  return it && it->status == ItemStatus::pending;
}

class InteractionsTest : public RuntimeTest {
 protected:
  // Serves as a barrier: the fake answers this request after reading the lines sent before it, so
  // once the reply is back those lines can be looked up. Call it before fake_read, which does not
  // wait.
  void sync_with(SharedBridge& bridge) {
    EXPECT_TRUE(await(bridge.client()->request("fake/sync", json::Object{})));
  }
  // Compares whole lines, so the expected text must have its members in the order the agent writes
  // them.
  bool fake_read(const std::string& line) {
    for (const auto& l : received()) {
      if (l == line) return true;
    }
    return false;
  }
  // The envelope must hold an event with a readable item, as one matched by pending_item does;
  // nothing is checked here.
  static adapter_protocol::item::Item item_of(const rpc::Envelope& e) {
    return *adapter_protocol::item::read_item_text(std::get<rpc::Event>(*e.body).payload);
  }
};

TEST_F(InteractionsTest, ApprovalIsOfferedAnsweredOnceAndReplied) {
  // The fake offers three options, among them "allow_for_session", which the pending item below no
  // longer lists.
  auto bridge = spawn(adapter_script(turn_waiting_for(
      adapter_asks("request_approval", "a1",
                   object({{"toolCallId", "call-1"},
                           {"title", "Run ls"},
                           {"options", array({"allow_once", "allow_for_session", "deny"})}})),
      "a1")));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  auto pending = item_of(until(broadcast, pending_item).back());
  // The turn id is derived from session, device and command id, so the test can work it out and
  // compare the whole body.
  const std::string turn_id = turn_id_for(kSession, kDevice, "c1");
  // The item id comes from the tool call "call-1", not from the request id "a1"; the reply to the
  // adapter uses "a1" again.
  EXPECT_EQ(pending.id, "approval-call-1");
  EXPECT_EQ(
      text_of(*pending.body),
      R"({"actions":[{"id":"allow_once","label":"Allow once"},{"id":"deny","label":"Reject"}],"options":["allow_once","deny"],"title":"Run ls","toolCallId":"call-1","turnId":")" +
          turn_id + R"("})");

  auto not_offered =
      command(*runtime, "approval.answer",
              R"({"itemId":"approval-call-1","actionId":"allow_for_session"})", "n1");
  // The refusal leaves the approval pending, which the two answers below depend on.
  EXPECT_EQ(not_offered.status, ReplyStatus::Rejected);
  EXPECT_EQ(not_offered.error->message, "the requested action was not offered for this approval");

  // The same answer from two devices at once: applied once, the other finds nothing pending.
  rpc::CommandAck first, second;
  std::thread a([&] {
    first = command(*runtime, "approval.answer",
                    R"({"itemId":"approval-call-1","actionId":"allow_once"})", "x1", "phone");
  });
  // This answer uses "decision" where the other uses "actionId", so both forms have to reach the
  // same approval.
  std::thread b([&] {
    second = command(*runtime, "approval.answer",
                     R"({"itemId":"approval-call-1","decision":"allow_once"})", "x2", "laptop");
  });
  // Both threads must be done before first and second are read.
  a.join();
  b.join();
  const int accepted =
      (first.status == ReplyStatus::Accepted) + (second.status == ReplyStatus::Accepted);
  // Either thread may win, so the test checks the sum and then picks out the refused reply.
  EXPECT_EQ(accepted, 1);
  const auto& refused = first.status == ReplyStatus::Accepted ? second : first;
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "harness.no_pending_approval");

  (void)until(broadcast, settled_turn);
  // The turn can settle before the test looks at the fake's lines, so the barrier comes before
  // fake_read.
  sync_with(*bridge);
  EXPECT_TRUE(fake_read(R"({"id":"a1","jsonrpc":"2.0","result":{"decision":"allow_once"}})"));
  // A count instead of a flag, so a second completed item for the same approval would be noticed.
  std::size_t settled = 0;
  for (const auto& it : items()) {
    settled += it.id == "approval-call-1" && it.status == ItemStatus::completed;
  }
  EXPECT_EQ(settled, 1u);
}

TEST_F(InteractionsTest, QuestionIsAnswered) {
  auto bridge =
      spawn(adapter_script(turn_waiting_for(adapter_asks("request_question", "q1",
                                                         object({{"prompt", "Which?"},
                                                                 {"options", array({"a", "b"})},
                                                                 {"multiple", false},
                                                                 {"allowCustom", true}})),
                                            "q1")));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  auto pending = item_of(until(broadcast, pending_item).back());
  EXPECT_EQ(pending.kind, "question");
  // The item id is taken from the pending item, as the test does not fix how a question's id is
  // formed.
  auto ack = command(*runtime, "question.answer",
                     R"({"itemId":")" + pending.id + R"(","answers":["b"]})", "ans");
  EXPECT_EQ(ack.status, ReplyStatus::Accepted);
  (void)until(broadcast, settled_turn);
  sync_with(*bridge);
  // The chosen answer goes back under the adapter's own request id, "q1".
  EXPECT_TRUE(fake_read(R"({"id":"q1","jsonrpc":"2.0","result":{"answers":["b"]}})"));
}

TEST_F(InteractionsTest, UnansweredQuestionTimesOutWithoutAnswers) {
  // Shortened before the bridge and the runtime are created, so the test waits 200 ms for the
  // limit to pass.
  settings.question_limit = std::chrono::milliseconds(200);
  auto bridge = spawn(adapter_script(turn_waiting_for(adapter_asks("request_question", "q1",
                                                                   object({{"prompt", "Which?"},
                                                                           {"options", array({})},
                                                                           {"multiple", false},
                                                                           {"allowCustom", true}})),
                                                      "q1")));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  (void)until(broadcast, settled_turn);
  sync_with(*bridge);
  // The timeout still sends a reply, with no answers. Without it the fake would go on waiting for
  // "q1", and the turn awaited above would never settle.
  EXPECT_TRUE(fake_read(R"({"id":"q1","jsonrpc":"2.0","result":{"answers":[]}})"));
  // Stays false if no completed question is found, so a missing item fails the test just as a
  // wrong body does.
  bool settled_empty = false;
  for (const auto& it : items()) {
    if (it.kind == "question" && it.status == ItemStatus::completed) {
      settled_empty = text_of(*it.body) == R"({"answers":[]})";
    }
  }
  EXPECT_TRUE(settled_empty);
}

TEST_F(InteractionsTest, CancelReachesTheAdapterAfterStartAndStopGivesUp) {
  auto bridge = spawn(adapter_script(object({{"silent", true}})));  // never ends its turns
  // Subscribed before the turn starts, so the "cancelled" marker cannot go by unseen.
  auto fake_output = bridge->client()->subscribe();
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  const std::string turn_id = turn_id_for(kSession, kDevice, "c1");
  // Once the adapter has the start line, a cancel goes out to it.
  until(broadcast, [](const rpc::Envelope&) { return true; });  // the running turn item
  // Polls what the fake has read; each round waits for one reply from it instead of sleeping.
  for (;;) {
    auto methods = received_methods();
    if (std::find(methods.begin(), methods.end(), "start_turn") != methods.end()) break;
    sync_with(*bridge);
  }
  const std::string cancel = R"({"turnId":")" + turn_id + R"("})";
  EXPECT_EQ(command(*runtime, "turn.cancel", cancel, "k1").status, ReplyStatus::Accepted);
  // The fake ignores the first cancel as far as ending the turn goes, so the turn is still open. A
  // second cancel under a new command id is refused because one is already under way.
  auto again = command(*runtime, "turn.cancel", cancel, "k2");
  EXPECT_EQ(again.status, ReplyStatus::Rejected);
  EXPECT_EQ(again.error->code, "harness.turn_cancelling");
  // The fake sends this marker after answering cancel_turn, so the method is certain to be in the
  // list read next.
  wait_marker(fake_output, "cancelled");
  auto methods = received_methods();
  EXPECT_LT(std::find(methods.begin(), methods.end(), "start_turn"),
            std::find(methods.begin(), methods.end(), "cancel_turn"));

  // The adapter never ends the turn: the stop gives up after its (short) limit.
  auto stopped = runtime->stop_for_trash(std::chrono::milliseconds(200));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "session did not stop before the 30-second timeout");
  // Closes the turn without the adapter's help and stores the given text as its stop reason, which
  // the body below repeats. After that no work counts as active.
  runtime->settle_for_shutdown(stopped.error().message);
  EXPECT_FALSE(runtime->has_active_work());
  auto last = items().back();
  EXPECT_EQ(last.status, ItemStatus::cancelled);
  EXPECT_EQ(
      text_of(*last.body),
      R"({"state":"cancelled","stopReason":"session did not stop before the 30-second timeout"})");
  runtime->retire();
  runtime->retire();  // a second retire returns at once
  EXPECT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"y"}]})", "c9").status,
            ReplyStatus::Rejected);
}

TEST_F(InteractionsTest, PermissionModeConflictNamesTheCurrentRevision) {
  auto runtime = start(spawn(adapter_script()));
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  (void)until(broadcast, settled_turn);  // the adapter's modes are known by now
  // Accepted because the policy is still at revision 0; it moves to 1. The next command expects 0
  // again, is therefore out of date, and gets the current revision in its message.
  EXPECT_EQ(command(*runtime, "session.permissions.set",
                    R"({"mode":"full_access","expectedRevision":0})", "m1")
                .status,
            ReplyStatus::Accepted);
  auto conflict =
      command(*runtime, "session.permissions.set", R"({"mode":"ask","expectedRevision":0})", "m2");
  EXPECT_EQ(conflict.status, ReplyStatus::Rejected);
  EXPECT_EQ(conflict.error->code, "session.permission_conflict");
  EXPECT_EQ(conflict.error->message, "permission policy revision changed; current revision is 1");
}

TEST_F(InteractionsTest, LostAdapterFailsTheRunningTurn) {
  // With a silent start_turn the turn cannot end by itself, so only the disconnect can settle it.
  auto bridge = spawn(adapter_script(object({{"silent", true}})));
  auto runtime = start(bridge);
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  for (;;) {  // the turn has reached the adapter, so the start-up is over
    auto methods = received_methods();
    if (std::find(methods.begin(), methods.end(), "start_turn") != methods.end()) break;
    sync_with(*bridge);
  }
  // A running turn keeps the runtime from being idle even with a limit of zero. The same call
  // returns true at the end, once the turn has failed.
  EXPECT_FALSE(runtime->idle_for(std::chrono::seconds(0)));
  // Called directly, with the adapter process still alive. The items are read right after it
  // without waiting, so the turn must be settled by the time it returns.
  runtime->handle_bridge_disconnect();
  EXPECT_EQ(text_of(*items().back().body),
            R"({"state":"failed","stopReason":"adapter connection closed"})");
  EXPECT_FALSE(runtime->has_active_work());
  const json::Value info = query(*runtime, "harness.info");
  // The value is compared as JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(text_of(*info.find("health")), R"("adapter connection closed")");
  EXPECT_TRUE(runtime->idle_for(std::chrono::seconds(0)));
}

TEST_F(InteractionsTest, RecoverySettlesWhatARestartLeftOpen) {
  // A turn left running with an approval and a question open, as a killed agent leaves it: the
  // runtime is retired without settling anything.
  auto bridge = spawn(adapter_script(object(
      {{"before", array({adapter_asks("request_approval", "a1",
                                      object({{"title", "t"}, {"options", array({"deny"})}})),
                         adapter_asks("request_question", "q1",
                                      object({{"prompt", "p"},
                                              {"options", array({})},
                                              {"multiple", false},
                                              {"allowCustom", true}}))})},
       {"silent", true}})));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  // The predicate below raises this only for pending items, because && stops at the first false
  // operand, and ends the wait at the second one.
  int open = 0;
  (void)until(broadcast, [&](const rpc::Envelope& e) { return pending_item(e) && ++open == 2; });
  runtime->retire();
  // Marks the end of what the runtime stored, so the loop below sees only the events that recovery
  // adds.
  const std::size_t before = events().size();

  // Works on the store alone, with no runtime or adapter for the session.
  ASSERT_TRUE(recover_interrupted_turn(*db, kSession));
  auto all = items();
  // At least the turn, the approval and the question.
  ASSERT_GE(all.size(), 3u);
  std::vector<std::string> appended;
  for (std::size_t i = before; i < events().size(); ++i) {
    auto it = *adapter_protocol::item::read_item_text(events()[i].payload);
    appended.push_back(it.kind + " " + text_of(*it.body));
  }
  // The turn is settled first, then its requests in the order they were asked. The open approval
  // becomes "deny" and the open question gets no answers, so nothing is granted on the user's
  // behalf.
  EXPECT_EQ(appended, (std::vector<std::string>{
                          R"(turn {"state":"failed","stopReason":"agent restarted"})",
                          R"(approval {"decision":"deny"})", R"(question {"answers":[]})"}));
  // A second recovery finds only settled items and must add no events, so running it again at each
  // start does no harm.
  const std::size_t after = events().size();
  ASSERT_TRUE(recover_interrupted_turn(*db, kSession));
  EXPECT_EQ(events().size(), after);  // nothing left to settle
}

}  // namespace
}  // namespace orbivel_agent::harness::runtime
