/*
 * Checks the typed wrappers over the bridge client, one per adapter method, in both directions.
 * The fake answers with scripted results that the wrappers must turn into typed values or an
 * error, and its log then shows the exact params they wrote. All calls share one client and run
 * one after another, so the log lines follow the order of the calls.
 */
#include "harness/bridge_methods.hpp"

#include "fake_adapter_fixture.hpp"

namespace orbivel_agent::harness {
namespace {

using boost::asio::awaitable;
using testing::array;
using testing::object;
namespace json = support::json;

class BridgeMethodsTest : public testing::FakeAdapterTest {};

TEST_F(BridgeMethodsTest, ParamsAreWrittenAndResultsReadPerMethod) {
  const json::Value state = object({{"schemaVersion", 1}, {"bytes", "opaque"}});
  // The array for list_models holds one answer per call: the first is well formed, the second is 5
  // and cannot be read as a model list.
  auto client = spawn(
      object({{"methods",
               object({
                   {"list_models", array({object({{"result", object({{"models", array({})}})}}),
                                          object({{"result", 5}})})},
                   {"create_session",
                    object({{"result", object({{"providerSessionId", "ps"}, {"state", state}})}})},
                   {"resume_session", object({{"result", state}})},
                   {"start_turn", object({{"result", object({{"stopReason", "end_turn"}})}})},
                   {"cancel_turn", object({{"result", 1}})},
               })}}));
  run([&]() -> awaitable<void> {
    auto models = co_await list_models(client, std::nullopt);
    EXPECT_TRUE(models && models->models.empty());
    auto invalid = co_await list_models(client, std::string("ps"));
    EXPECT_FALSE(invalid);
    if (!invalid) {
      // The adapter did reply, so this error comes from reading the result; its text names the
      // method to set it apart from an adapter's own error.
      EXPECT_TRUE(invalid.error().message.starts_with("invalid list_models result: "))
          << invalid.error().message;
    }
    // With no model and no reasoning given, modelId is left out of the params, but reasoning is
    // still written, as "keep".
    auto created = co_await create_session(client, "/w", std::nullopt, std::nullopt);
    EXPECT_TRUE(created && created->provider_session_id == "ps");
    caps::AdapterState old_state;
    old_state.schema_version = 1;
    old_state.bytes = "opaque";
    // A given reasoning option becomes an object of kind "option" with "high" as its optionId.
    auto resumed = co_await resume_session(client, "ps", "/w", old_state, std::string("m1"),
                                           std::string("high"));
    EXPECT_TRUE(resumed && resumed->bytes == "opaque");
    caps::StartTurnParams turn;
    turn.provider_session_id = "ps";
    turn.turn_id = "turn-1";
    turn.input.push_back(caps::TextInput{"Hi"});
    auto stop = co_await start_turn_dispatched(client, std::move(turn));
    EXPECT_TRUE(stop && *stop == std::optional<std::string>("end_turn"));
    // The scripted result is the bare number 1, and the call still succeeds: its content is not
    // checked.
    auto cancelled = co_await cancel_turn_dispatched(client, "ps", "turn-1");
    EXPECT_TRUE(cancelled);
  }());
  const auto lines = received();
  // An ASSERT, because the lines below are read by index. The call whose result was invalid counts
  // too, as its request was written.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], R"({"id":"1","jsonrpc":"2.0","method":"list_models","params":{}})");
  EXPECT_EQ(
      lines[1],
      R"({"id":"2","jsonrpc":"2.0","method":"list_models","params":{"providerSessionId":"ps"}})");
  EXPECT_EQ(
      lines[2],
      R"({"id":"3","jsonrpc":"2.0","method":"create_session","params":{"reasoning":{"kind":"keep"},"workspacePath":"/w"}})");
  EXPECT_EQ(
      lines[3],
      R"({"id":"4","jsonrpc":"2.0","method":"resume_session","params":{"modelId":"m1","providerSessionId":"ps","reasoning":{"kind":"option","optionId":"high"},"state":{"bytes":"opaque","schemaVersion":1},"workspacePath":"/w"}})");
  EXPECT_EQ(
      lines[4],
      R"({"id":"5","jsonrpc":"2.0","method":"start_turn","params":{"input":[{"text":"Hi"}],"providerSessionId":"ps","reasoning":{"kind":"keep"},"turnId":"turn-1"}})");
  EXPECT_EQ(
      lines[5],
      R"({"id":"6","jsonrpc":"2.0","method":"cancel_turn","params":{"providerSessionId":"ps","turnId":"turn-1"}})");
}

}  // namespace
}  // namespace orbivel_agent::harness
