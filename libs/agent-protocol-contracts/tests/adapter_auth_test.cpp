/*
 * Checks the JSON form of the adapter authentication records in both directions. The writer tests
 * compare whole strings, so they fix key order and spacing as well as values. The reader tests
 * cover the object and array forms that are accepted, then malformed payloads and the nesting
 * limit, matching only a part of the error message where they check it.
 */
#include "agent_protocol_contracts/adapter_auth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agent_protocol_contracts::authentication {
namespace {

using adapter_protocol::capabilities::AuthProgress;
using adapter_protocol::capabilities::AuthScheme;
using adapter_protocol::capabilities::AuthState;

std::string message_of(const ReadError& e) {
  return e.message();
}

// Optional members left unset must vanish from the output, not appear as null.
TEST(AdapterAuthentication, WritesOnlyTheFiveAlwaysPresentKeys) {
  AdapterAuthentication state;
  state.status.state = AuthState::signed_out;
  EXPECT_EQ(write_adapter_authentication(state).value(),
            R"({"schemaVersion":1,"supported":false,"methods":[],)"
            R"("status":{"state":"signed_out","ready":false},"busy":false})");
}

TEST(AdapterAuthentication, WritesOptionalKeysInOrderAfterTheFixedOnes) {
  AdapterAuthentication state;
  state.supported = true;
  state.methods.push_back({"key", "API key", AuthScheme::api_key});
  state.status = {AuthState::authenticated, true, std::string("key")};
  state.busy = true;
  state.credential_change_policy = CredentialChangePolicy::require_no_sessions;
  // The flow's status is never set, so the expected text shows its defaults: state "unknown" and
  // ready false.
  AuthUpdate flow;
  flow.flow_id = "f1";
  flow.revision = 3;
  flow.progress = AuthProgress::waiting;
  flow.expires_at_ms = 99;
  state.flow = flow;
  state.unsupported_reason = std::string(kUnsupportedReason);
  EXPECT_EQ(write_adapter_authentication(state).value(),
            R"({"schemaVersion":1,"supported":true,)"
            R"("methods":[{"id":"key","label":"API key","scheme":"api_key"}],)"
            R"("status":{"state":"authenticated","ready":true,"methodId":"key"},"busy":true,)"
            R"("credentialChangePolicy":"require_no_sessions",)"
            R"("flow":{"flowId":"f1","revision":3,"progress":"waiting",)"
            R"("status":{"state":"unknown","ready":false},"expiresAtMs":99},)"
            R"("unsupportedReason":"This adapter does not provide authentication management."})");
}

// Objects are matched by name, so methodId may come before id; arrays are matched by position.
TEST(AdapterAuthRequests, ReadObjectAndArrayForms) {
  EXPECT_EQ(read_adapter_auth_id(R"({"id":"a"})").value(), AdapterAuthId{"a"});
  EXPECT_EQ(read_adapter_auth_id(R"(["a"])").value(), AdapterAuthId{"a"});
  EXPECT_EQ(read_adapter_auth_id(R"({"id":""})").value(), AdapterAuthId{""});
  EXPECT_EQ(read_adapter_auth_id(" {\"id\":\"a\\u00e9\"} \n").value(), AdapterAuthId{"a\xc3\xa9"});
  EXPECT_EQ(read_adapter_auth_start(R"({"methodId":"m","id":"a"})").value(),
            (AdapterAuthStart{"a", "m"}));
  EXPECT_EQ(read_adapter_auth_cancel(R"(["a","f"])").value(), (AdapterAuthCancel{"a", "f"}));

  const auto respond = read_adapter_auth_respond(
      R"({"id":"a","flowId":"f","interactionId":"i","response":{"value":"sk-1","kind":"secret"}})");
  ASSERT_TRUE(respond) << respond.error().message();
  EXPECT_EQ(respond->response.kind, AuthResponse::Kind::secret);
  EXPECT_EQ(respond->response.value, "sk-1");
  // The forms may be mixed: here the outer record is an array and its response an object.
  const auto as_array =
      read_adapter_auth_respond(R"(["a","f","i",{"kind":"callback","value":"http://x"}])");
  ASSERT_TRUE(as_array) << as_array.error().message();
  EXPECT_EQ(as_array->response.kind, AuthResponse::Kind::callback);
}

TEST(AdapterAuthRequests, RefuseWhatIsNotExactlyTheRecord) {
  struct Case {
    const char* payload;
    const char* message_part;
  };
  // Arrays fail differently by length: an empty one reports "invalid length", one with an extra
  // element "trailing characters". Input of nothing but whitespace counts as empty.
  const Case id_cases[] = {
      {R"({"id":"a","methodId":"m"})", "unknown field `methodId`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":5})", "invalid type"},
      {R"({"id":null})", "invalid type"},
      {R"(["a","b"])", "trailing characters"},
      {R"([])", "invalid length"},
      {R"("a")", "invalid type"},
      {R"({"id":"a"}x)", "trailing characters"},
      {"", "EOF"},
      {"  \n", "EOF"},
  };
  for (const auto& c : id_cases) {
    const auto read = read_adapter_auth_id(c.payload);
    // Must stop the test here, since the next line reads the error, which exists only on failure.
    ASSERT_FALSE(read) << c.payload;
    EXPECT_NE(message_of(read.error()).find(c.message_part), std::string::npos)
        << c.payload << " -> " << message_of(read.error());
  }
  const auto no_method = read_adapter_auth_start(R"({"id":"a"})");
  ASSERT_FALSE(no_method);
  EXPECT_NE(message_of(no_method.error()).find("missing field `methodId`"), std::string::npos);
  // With both fields missing, id is the one reported.
  const auto none = read_adapter_auth_start(R"({})");
  ASSERT_FALSE(none);
  EXPECT_NE(message_of(none.error()).find("missing field `id`"), std::string::npos);
  // An unknown kind and a missing response; only the refusal is checked, not its wording.
  EXPECT_FALSE(read_adapter_auth_respond(
      R"({"id":"a","flowId":"f","interactionId":"i","response":{"kind":"token","value":"x"}})"));
  EXPECT_FALSE(read_adapter_auth_respond(R"({"id":"a","flowId":"f","interactionId":"i"})"));
}

TEST(AdapterAuthRequests, RefuseNestingDeeperThan128Levels) {
  auto nested = [](int depth) {
    // The outer object and the response are two levels, so depth - 2 arrays make up the rest: 126
    // for depth 128. A depth below 2 would give a negative count. The limit applies inside `extra`
    // too, though the response reader otherwise accepts that unknown key.
    return R"({"id":"a","flowId":"f","interactionId":"i","response":{"kind":"secret","value":"x","extra":)" +
           std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
  };
  // The deepest accepted payload; one more level must fail, which pins the limit from both sides.
  EXPECT_TRUE(read_adapter_auth_respond(nested(128)));
  const auto deep = read_adapter_auth_respond(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(message_of(deep.error()).find("recursion limit exceeded"), std::string::npos)
      << message_of(deep.error());
}

}  // namespace
}  // namespace agent_protocol_contracts::authentication
