/*
 * Checks the adapter handshake and the small wire records around it, comparing exact texts. The
 * handshake tests encode the host's initialize parameters as a line, then feed hand-built replies
 * through `accept_initialize_result`, which separates replies that cannot be read from readable
 * ones whose versions do not fit. The remaining tests cover reply errors, item notifications, key
 * order and the uniqueness of method names.
 */
#include <gtest/gtest.h>

#include "adapter_protocol/framing.hpp"
#include "adapter_protocol/wire.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace adapter_protocol::wire {
namespace {

namespace json = support::json;

// The parse result is dereferenced unchecked, so callers must pass well-formed JSON; malformed
// records are fine, malformed syntax is not.
json::Value parsed(std::string_view text) {
  return *json::parse(text);
}

// Folds both outcomes into one text, so a test can compare success and failure the same way.
std::string accepted(std::string_view result) {
  auto r = accept_initialize_result(parsed(result));
  return r ? "accepted" : r.error();
}

// A bare key and value without outer braces, meant to be spliced into a larger object.
constexpr std::string_view kAdapter =
    R"("adapter":{"id":"a","displayName":"A","version":"1","harnessKind":"k"})";

// Both arguments are pasted in as raw JSON, not quoted, which lets a test pass `1.0`, `-1` or
// `[2]` and have the reader see exactly that token.
std::string result_with(std::string_view protocol, std::string_view grammar) {
  return "{\"protocol\":" + std::string(protocol) + ",\"grammar\":" + std::string(grammar) + "," +
         std::string(kAdapter) + ",\"capabilities\":[\"models.list\"]}";
}

// Object keys come out sorted, but `hostCapabilities` keeps its list order, with
// `reasoning.options.v1` ahead of `permission.policy.v1`. The closing newline is part of the
// encoded line.
TEST(Handshake, ParamsAreByteExactOnTheWire) {
  for (std::string_view client : {kClientSession, kClientDiscovery, kClientAuth}) {
    auto line =
        framing::encode_line(json::to_value(initialize_params(client)), framing::kBridgeLineLimit);
    // Must stop the test on failure, because the next check dereferences the line.
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"client\":{\"name\":\"" + std::string(client) +
                         "\",\"version\":\"0.1.15\"},\"grammar\":{\"max\":1,\"min\":1},"
                         "\"hostCapabilities\":[\"approvals\",\"questions\",\"reasoning.options."
                         "v1\",\"permission.policy.v1\"],\"protocol\":{\"max\":2,\"min\":2}}\n");
  }
}

// The host offers protocol 2 and grammar 1 only. A range of 1 to 3 contains 2 and passes, 3 to 4
// does not, and a grammar of 2 fails with the same text as a protocol mismatch.
TEST(Handshake, VersionCheck) {
  EXPECT_EQ(accepted(result_with(R"({"min":1,"max":3})", "1")), "accepted");
  EXPECT_EQ(accepted(result_with(R"({"min":2,"max":2})", "1")), "accepted");
  EXPECT_EQ(accepted(result_with(R"({"min":3,"max":4})", "1")),
            "adapter protocol/grammar range mismatch");
  EXPECT_EQ(accepted(result_with(R"({"min":2,"max":2})", "2")),
            "adapter protocol/grammar range mismatch");
  // Read without complaint, then no version fits.
  EXPECT_EQ(accepted(result_with(R"({"min":5,"max":1})", "1")),
            "adapter protocol/grammar range mismatch");
  // The range may also come as an array, read as min and then max.
  EXPECT_EQ(accepted(result_with(R"([2,2])", "1")), "accepted");
}

TEST(Handshake, ResultsThatDoNotRead) {
  // Built by hand because `result_with` always supplies `capabilities`; the unknown key `features`
  // does not stand in for it.
  EXPECT_EQ(accepted("{\"protocol\":{\"min\":2,\"max\":2},\"grammar\":1," + std::string(kAdapter) +
                     ",\"features\":[1]}"),
            "invalid initialize result: missing field `capabilities`");
  // A number written with a fraction is refused even when its value is whole.
  EXPECT_EQ(accepted(result_with(R"({"min":2,"max":2})", "1.0")),
            "invalid initialize result: invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(accepted(result_with(R"({"min":2,"max":2})", "-1")),
            "invalid initialize result: invalid value: integer `-1`, expected u32");
  // 4294967296 is one more than the largest 32-bit unsigned value, and it is refused instead of
  // wrapping to 0.
  EXPECT_EQ(accepted(result_with(R"({"min":2,"max":4294967296})", "1")),
            "invalid initialize result: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(accepted(result_with(R"([2])", "1")),
            "invalid initialize result: invalid length 1, expected struct ProtocolRange with 2 "
            "elements");
  EXPECT_EQ(accepted("null"),
            "invalid initialize result: invalid type: null, expected struct InitializeResult");
  // The message names only the inner key and does not say that it belongs to `adapter`.
  EXPECT_EQ(
      accepted(
          R"({"protocol":{"min":2,"max":2},"grammar":1,"adapter":{"id":"a"},"capabilities":[]})"),
      "invalid initialize result: missing field `displayName`");
}

TEST(Handshake, CapabilitiesAreExactTexts) {
  auto r = accept_initialize_result(parsed(result_with(R"({"min":2,"max":2})", "1")));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_capability(capability::kModelsList));
  EXPECT_FALSE(r->has_capability("Models.list"));
  EXPECT_FALSE(r->has_capability(capability::kAttachments));
}

// `write_text` follows declaration order. Sorted keys, as in the handshake line, would put
// `displayName` first.
TEST(Wire, AdapterIdentityTextKeepsDeclarationOrder) {
  AdapterIdentity id{"a", "A", "1", "k"};
  EXPECT_EQ(json::write_text(id),
            R"({"id":"a","displayName":"A","version":"1","harnessKind":"k"})");
}

// -32601 is the JSON-RPC code for a method that was not found. An adapter's own message is used
// only if it is a string inside an object; a number there, or a bare string as the whole error,
// falls back to "adapter error".
TEST(Wire, ReplyErrors) {
  EXPECT_EQ(json::to_text(json::to_value(unknown_method_error("frobnicate"))),
            R"({"code":-32601,"message":"unknown method: frobnicate"})");
  EXPECT_EQ(adapter_error_message(parsed(R"({"code":1,"message":"boom"})")), "boom");
  EXPECT_EQ(adapter_error_message(parsed(R"({"code":1,"message":7})")), "adapter error");
  EXPECT_EQ(adapter_error_message(parsed(R"("text")")), "adapter error");
}

// Both ids are optional but `item` is not. As `item` is the third field, an array of two values is
// too short even though the ids may be null.
TEST(Wire, ItemNotification) {
  auto n = json::read<ItemNotification>(
      parsed(R"({"item":{"id":"i","kind":"message","status":"running"}})"));
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->provider_session_id);
  EXPECT_FALSE(n->turn_id);
  EXPECT_EQ(n->item.id, "i");
  auto missing = json::read<ItemNotification>(parsed(R"({"providerSessionId":"p"})"));
  EXPECT_EQ(missing.error().message(), "missing field `item`");
  auto bad_item = json::read<ItemNotification>(
      parsed(R"({"providerSessionId":"p","item":{"id":"i","kind":"k","status":"done"}})"));
  EXPECT_EQ(bad_item.error().message(),
            "unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`, "
            "`cancelled`");
  EXPECT_EQ(json::read<ItemNotification>(parsed("[\"p\",null]")).error().message(),
            "invalid length 2, expected struct ItemNotification with 3 elements");
}

TEST(Wire, MethodTableNamesEveryMethodOnce) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    // Starting at i + 1 compares each pair once and keeps an entry from being compared with
    // itself.
    for (std::size_t j = i + 1; j < kMethods.size(); ++j) {
      EXPECT_NE(kMethods[i].name, kMethods[j].name);
    }
  }
}

}  // namespace
}  // namespace adapter_protocol::wire
