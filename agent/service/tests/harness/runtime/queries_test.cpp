// The three runtime queries, answered from the runtime's state and the store.
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace orbivel_agent::harness::runtime {
namespace {

using namespace testing;
using rpc::ReplyStatus;

class QueriesTest : public RuntimeTest {};

TEST_F(QueriesTest, AnswersFollowTheAdapterTheStoredRowAndThePolicy) {
  // The first turn ends at once; the second runs on.
  auto bridge = spawn(adapter_script(
      array({result(object({{"stopReason", "end_turn"}})), object({{"silent", true}})})));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  (void)until(broadcast, settled_turn);
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"y"}]})", "c2").status,
            ReplyStatus::Accepted);
  auto payload = [&](std::string method) {
    const RuntimeQuery which = runtime_query(method);
    auto reply = runtime->handle_query(which, rpc::Query{"q1", std::move(method), {}});
    EXPECT_EQ(reply.status, ReplyStatus::Ok);
    return reply.payload;
  };
  const std::string modes =
      R"([{"mode":"ask","supported":true,"applicationBoundary":"workspace"},)"
      R"({"mode":"full_access","supported":true,"applicationBoundary":"workspace"}])";
  const std::string policy =
      R"({"requestedMode":"ask","effectiveMode":"ask","revision":0,"appliedRevision":0,)"
      R"("receipt":{"mode":"ask","providerId":"fake","providerVersion":"1.0.0",)"
      R"("executionScope":"workspace","approvalBehavior":"ask"},"applyError":null})";
  // Every key in its fixed order; the active turn is the one the stored row names.
  const std::string info = payload("harness.info");
  EXPECT_EQ(
      info,
      R"({"adapter":{"id":"fake","displayName":"Fake adapter","version":"1.0.0","harnessKind":"fake"},)"
      R"("capabilities":["permission.policy.v1"],"attachmentCapabilities":{"supported":false,)"
      R"("mimeTypes":[],"maxCount":0,"maxTotalBytes":0,"maxFileBytes":0,"maxImagePixels":0,)"
      R"("imageOnlyTurns":false,"unsupportedReason":"This adapter has not advertised attachment support."},)"
      R"("permissionModes":)" +
          modes + R"(,"permissionPolicy":)" + policy + R"(,"health":"ready","defaultWorkspace":)" +
          json::to_text(json::Value(dir.path().string())) + R"(,"activeTurnId":")" +
          turn_id_for(kSession, kDevice, "c2") + R"("})");
  EXPECT_EQ(payload("session.permissions.get"),
            R"({"policy":)" + policy + R"(,"supportedModes":)" + modes + "}");
  EXPECT_EQ(payload("harness.models"), R"({"models":[]})");

  runtime->retire();  // a retired runtime still answers from its last state
  EXPECT_EQ(payload("harness.info"), info);
}

}  // namespace
}  // namespace orbivel_agent::harness::runtime
