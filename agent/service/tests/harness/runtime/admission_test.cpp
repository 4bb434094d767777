// "turn.start" refusals, and the permission policy applied before a turn starts.
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "store/permission_policy.hpp"

namespace orbivel_agent::harness::runtime {
namespace {

using namespace testing;
using adapter_protocol::item::ItemStatus;
using rpc::ErrorClass;
using rpc::ReplyStatus;

class AdmissionTest : public RuntimeTest {};

// One command that must be refused, with the reply it must get. The message is compared only by
// its start, so details the parser adds after it are not pinned down.
struct Refusal {
  const char* name;
  std::string method;
  std::string payload;
  ReplyStatus status;
  std::string code;
  ErrorClass error_class;
  std::string message_start;
};

TEST_F(AdmissionTest, RefusalsCarryTheirCodesAndClasses) {
  // The silent start_turn never ends a turn, so the one accepted at the end of this test is still
  // "running" when its item is read.
  auto runtime = start(spawn(adapter_script(object({{"silent", true}}))));
  const std::vector<Refusal> cases = {
      {"trailing characters", "turn.start", R"({"input":[{"text":"x"}]} x)", ReplyStatus::Invalid,
       "harness.invalid_payload", ErrorClass::Protocol, "invalid turn.start: trailing characters"},
      {"key twice", "turn.start", R"({"input":[],"input":[]})", ReplyStatus::Invalid,
       "harness.invalid_payload", ErrorClass::Protocol, "invalid turn.start: "},
      {"wrong type", "turn.start", R"({"input":"x"})", ReplyStatus::Invalid,
       "harness.invalid_payload", ErrorClass::Protocol, "invalid turn.start: invalid type"},
      {"no input", "turn.start", "{}", ReplyStatus::Invalid, "harness.empty_input",
       ErrorClass::Protocol, "turn.start requires text input or supported image attachments"},
      {"relative workspace", "turn.start", R"({"input":[{"text":"x"}],"workspace":"rel/dir"})",
       ReplyStatus::Invalid, "harness.invalid_workspace", ErrorClass::Protocol,
       "workspace must be an absolute path"},
      {"reasoning without the capability", "turn.start",
       R"({"input":[{"text":"x"}],"reasoning":{"kind":"model_default"}})", ReplyStatus::Invalid,
       "harness.reasoning_unsupported", ErrorClass::Protocol,
       "the selected adapter does not support reasoning choices"},
      {"attachments without support", "turn.start",
       R"({"input":[{"text":"x"}],"attachments":[{"id":"a1","name":"n.txt","mimeType":"text/plain","sizeBytes":3}]})",
       ReplyStatus::Unsupported, "attachments.unsupported", ErrorClass::Protocol,
       "the selected adapter does not support attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command id is built from the case name, which keeps the cases separate commands.
    auto ack = command(*runtime, c.method, c.payload, std::string("cmd-") + c.name);
    EXPECT_EQ(ack.status, c.status);
    // Fatal, because the checks below dereference the error.
    ASSERT_TRUE(ack.error);
    EXPECT_EQ(ack.error->code, c.code);
    EXPECT_EQ(ack.error->class_, c.error_class);
    EXPECT_FALSE(ack.error->retryable);
    EXPECT_TRUE(ack.error->message.starts_with(c.message_start)) << ack.error->message;
  }
  EXPECT_TRUE(items().empty());  // nothing was stored for any of them

  // The array form with the fields in order is the object's equal; an empty text is input.
  auto positional = command(*runtime, "turn.start",
                            R"([null,null,null,null,{"kind":"keep"},[{"text":""}],[]])", "array");
  // The "{}" case above was refused for having no input at all; here one text element is present,
  // though empty, and that is enough.
  EXPECT_EQ(positional.status, ReplyStatus::Accepted);
  auto stored = items();
  // Only the accepted turn's own item is stored, which also confirms that the refused commands
  // left nothing behind.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text_of(*stored[0].body), R"({"prompt":"","state":"running"})");
}

TEST_F(AdmissionTest, RetiredRuntimeRefusesTurns) {
  auto runtime = start(spawn(adapter_script()));
  // The same payload starts a turn on a live runtime, so the refusal below comes from retiring
  // alone. Its class is Product, not the Protocol class of a malformed command.
  runtime->retire();
  auto ack = command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})");
  EXPECT_EQ(ack.status, ReplyStatus::Rejected);
  ASSERT_TRUE(ack.error);
  EXPECT_EQ(ack.error->code, "session.unavailable");
  EXPECT_EQ(ack.error->class_, ErrorClass::Product);
}

// Index of the first line the fake read for `method`, or npos.
std::size_t first(const std::vector<std::string>& methods, const std::string& method) {
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (methods[i] == method) return i;
  }
  return std::string::npos;
}

// Reads the item in the last envelope, which is the one that ended the wait in until(). The list
// must not be empty and its last body must be an event. An unreadable payload gives a default item
// instead of dereferencing an empty result.
adapter_protocol::item::Item settled_item(const std::vector<rpc::Envelope>& seen) {
  auto it = adapter_protocol::item::read_item_text(std::get<rpc::Event>(*seen.back().body).payload);
  return it ? *it : adapter_protocol::item::Item{};
}

TEST_F(AdmissionTest, PolicyIsAppliedBeforeTheTurnAndOnlyOnce) {
  auto runtime = start(spawn(adapter_script()));
  // Subscribed before the command, so the settled turn cannot be published before anyone listens.
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"one"}]})", "c1").status,
            ReplyStatus::Accepted);
  (void)until(broadcast, settled_turn);
  auto methods = received_methods();
  // Checked first because npos on the left would make the comparison below fail without saying
  // why.
  ASSERT_NE(first(methods, "apply_permission_policy"), std::string::npos);
  EXPECT_LT(first(methods, "apply_permission_policy"), first(methods, "start_turn"));
  auto policy = store::permission_policy(*db, kSession);
  ASSERT_TRUE(policy && *policy);
  // No mode command was sent in this test, so the policy applied is the one at revision 0.
  EXPECT_EQ((*policy)->applied_revision, 0u);
  ASSERT_TRUE((*policy)->receipt);
  // The id comes from the fake's answer to apply_permission_policy, so the stored receipt reflects
  // what the adapter replied.
  EXPECT_EQ((*policy)->receipt->provider_id, "fake");

  // In force now: the next turn starts without asking again.
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"two"}]})", "c2").status,
            ReplyStatus::Accepted);
  (void)until(broadcast, settled_turn);
  // The received lines cover both turns, so the totals show one policy request for two starts.
  // Each comparison adds 0 or 1.
  std::size_t applies = 0, starts = 0;
  for (const auto& m : received_methods()) {
    applies += m == "apply_permission_policy";
    starts += m == "start_turn";
  }
  EXPECT_EQ(applies, 1u);
  EXPECT_EQ(starts, 2u);
}

TEST_F(AdmissionTest, MovedRevisionFailsTheTurnWithoutStartingIt) {
  // The turn is admitted at revision 1; before its task reads the policy (the adapter's slow
  // session setup holds it back) the stored row no longer has that revision.
  ASSERT_TRUE(store::apply_permission_mode_command(
      *db, kSession, kDevice, "set-1", 0,
      adapter_protocol::capabilities::PermissionMode::full_access));
  // The mode command above expected revision 0 and moved the policy to 1, the revision at which
  // the turn is admitted.
  auto script = adapter_script();
  // The 300 ms hold up the session's creation, and the UPDATE below must land within that time,
  // before the turn's task reads the policy.
  script["methods"]["create_session"]["delay_ms"] = 300;
  auto runtime = start(spawn(script));
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  // Writes the row directly, past the store's own commands, because the test needs the revision to
  // change with no command of the runtime involved.
  ASSERT_TRUE(db->lock().connection().execute(
      "UPDATE session_permissions SET revision = 0 WHERE session_id = 'session-1'"));
  auto seen = until(broadcast, settled_turn);
  auto settled = settled_item(seen);
  EXPECT_EQ(settled.status, ItemStatus::failed);
  // The stop reason joins the error code and its message with a colon, so both are fixed by this
  // comparison.
  EXPECT_EQ(
      text_of(*settled.body),
      R"({"state":"failed","stopReason":"harness.permission_mode_failed: requested permission revision is no longer current"})");
  // npos means that the adapter never got a start_turn: the failure came before the turn left the
  // agent.
  EXPECT_EQ(first(received_methods(), "start_turn"), std::string::npos);
}

TEST_F(AdmissionTest, AdapterWithoutPolicyCapabilityFailsEveryTurn) {
  // The empty capability list is what matters. The start_turn result is passed only because it is
  // the parameter before it, and it is never used, since no turn gets that far.
  auto runtime = start(spawn(adapter_script(result(object({})), array({}))));
  auto broadcast = runtime->subscribe();
  // A missing capability does not refuse the command: the turn is admitted first and then settles
  // as failed.
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  auto settled = settled_item(until(broadcast, settled_turn));
  EXPECT_EQ(
      text_of(*settled.body),
      R"({"state":"failed","stopReason":"harness.permission_mode_failed: This adapter has not advertised permission.policy.v1."})");
  auto methods = received_methods();
  // Neither request goes out, so the agent decides from the advertised capabilities alone, without
  // trying the adapter.
  EXPECT_EQ(first(methods, "start_turn"), std::string::npos);
  EXPECT_EQ(first(methods, "apply_permission_policy"), std::string::npos);
  // The two unsupported modes are reported instead, "ask" first.
  auto info =
      runtime->handle_query(RuntimeQuery::info, rpc::Query{"q", "harness.info", {}}).payload;
  // A search in the raw text, so the order of the modes and of the members within each is checked
  // too.
  EXPECT_NE(
      info.find(
          R"x("permissionModes":[{"mode":"ask","supported":false,"reason":"This adapter has not advertised permission.policy.v1.","applicationBoundary":"none"},{"mode":"full_access","supported":false,"reason":"This adapter has not advertised permission.policy.v1.","applicationBoundary":"none"}])x"),
      std::string::npos)
      << info;
}

}  // namespace
}  // namespace orbivel_agent::harness::runtime
