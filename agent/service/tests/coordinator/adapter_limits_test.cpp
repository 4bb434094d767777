// "adapter.limits" against the fake adapter.
#include "adapter_fixture.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

// Sends "adapter.limits" queries to a coordinator whose adapter is a scripted fake, and checks
// both the reply and what the query leaves behind. A test first installs the script, which fixes
// the handshake's capabilities and the answer to the limits call, then asks. The answer takes one
// of three forms: supported with limits, unsupported, or one uniform refusal. The process pool and
// the fake's request record then show whether a process was started, asked and let go.
class AdapterLimitsTest : public AdapterTest {
 protected:
  void install_codex(json::Array capabilities, json::Value limits) {
    json::Object methods;
    methods["initialize"] = handshake(std::move(capabilities));
    methods["account_limits"] = std::move(limits);
    install("codex", json::Object{{"methods", std::move(methods)}});
  }

  void expect_unavailable(const rpc::QueryReply& reply, const std::string& what) {
    EXPECT_EQ(reply.status, rpc::ReplyStatus::Rejected) << what;
    // Stops this helper before the error is dereferenced; the calling test itself goes on.
    ASSERT_TRUE(reply.error) << what;
    EXPECT_EQ(reply.error->code, "adapter.limits_unavailable") << what;
    EXPECT_EQ(reply.error->message, "Account limits are unavailable.") << what;
    EXPECT_TRUE(reply.payload.empty()) << what;
  }

  // No "limits-" owner is left on any of the adapter's pooled processes.
  void expect_no_owner(const std::string& adapter) {
    // With nothing pooled the loop checks nothing, so the passing-on test also asserts that one
    // process is there.
    for (const auto& key : coordinator->pool().provider_keys(adapter)) {
      EXPECT_EQ(coordinator->pool().hosted(key), 0u);
    }
  }
};

TEST_F(AdapterLimitsTest, AnAdapterOutsideTheListIsAnsweredWithoutStartingAnything) {
  install("opencode", json::Object{{"methods", json::Object{}}});
  const auto reply = ask("adapter.limits", json::Object{{"id", "opencode"}});
  EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok);
  EXPECT_EQ(reply.payload, R"({"supported":false})");
  EXPECT_TRUE(coordinator->pool().provider_keys("opencode").empty());
  EXPECT_TRUE(requests("opencode").empty());
}

TEST_F(AdapterLimitsTest, TheAdaptersAnswerIsPassedOnWithItsKeysInByteOrder) {
  // The script puts weekly before daily and used before cap. The expected text has both pairs
  // swapped, so sorting reaches nested objects too.
  install_codex(
      json::Array{"account.limits.v1"},
      json::Object{{"result", *json::parse(R"({"weekly":{"used":3,"cap":10},"daily":1})")}});
  const auto reply = ask("adapter.limits", json::Object{{"id", "codex"}, {"extra", 1}});
  EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok);
  EXPECT_EQ(reply.payload,
            R"({"limits":{"daily":1,"weekly":{"cap":10,"used":3}},"supported":true})");
  expect_no_owner("codex");
  EXPECT_EQ(coordinator->pool().provider_keys("codex").size(), 1u);  // stays pooled, idle
}

TEST_F(AdapterLimitsTest, WithoutTheCapabilityNothingIsAsked) {
  install_codex(json::Array{}, json::Object{{"result", 1}});
  const auto reply = ask("adapter.limits", json::Object{{"id", "codex"}});
  EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok);
  EXPECT_EQ(reply.payload, R"({"supported":false})");
  // The script would have answered 1, so the zero count shows that the handshake's capability list
  // alone decided the reply.
  EXPECT_EQ(count("codex", "account_limits"), 0u);
  expect_no_owner("codex");
}

TEST_F(AdapterLimitsTest, EveryFailureIsTheSameRefusal) {
  // The adapter's own code 1 and message "no" must not show up in the reply.
  install_codex(json::Array{"account.limits.v1"},
                json::Object{{"error", json::Object{{"code", 1}, {"message", "no"}}}});
  expect_unavailable(ask("adapter.limits", json::Object{{"id", "codex"}}), "adapter error");
  expect_no_owner("codex");

  const std::pair<std::string, std::string> payloads[] = {
      {"not json", "{"},
      {"no id", "{}"},
      {"numeric id", R"({"id":7})"},
      {"empty id", R"({"id":""})"},
      {"long id", R"({"id":")" + std::string(129, 'c') + R"("})"},
      {"array", R"(["codex"])"},
  };
  for (const auto& [what, payload] : payloads) {
    expect_unavailable(reply_of(offer(query("adapter.limits", payload))), what);
  }
  // Called on the coordinator directly, to pass a device that has not authenticated; the payload
  // itself is a valid one.
  expect_unavailable(
      std::get<rpc::QueryReply>(
          *coordinator
               ->adapter_limits_query("device-2", query("adapter.limits", R"({"id":"codex"})"))
               .body),
      "not authenticated");
  // "claude-code" is asked for, but is not installed.
  expect_unavailable(ask("adapter.limits", json::Object{{"id", "claude-code"}}), "no adapter");
}

TEST_F(AdapterLimitsTest, ASilentAdapterIsGivenUpOnAtTheDeadline) {
  // Set before rebuild(), so that the new coordinator runs with the short deadline. The 5-second
  // bound below leaves ample room over 300 ms on a slow machine.
  settings.limits_limit = std::chrono::milliseconds(300);
  rebuild();
  install_codex(json::Array{"account.limits.v1"}, json::Object{{"silent", true}});
  const auto started = std::chrono::steady_clock::now();
  expect_unavailable(ask("adapter.limits", json::Object{{"id", "codex"}}), "silent");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  expect_no_owner("codex");
  // The adapter gate is free again: a writer gets it at once.
  auto writer = coordinator->adapter_gate().write();
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
