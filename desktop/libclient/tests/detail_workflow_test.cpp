#include "libclient/detail_workflow.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace detail_workflow_test {

Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

std::string text(const Json& value) {
  return support::json::to_text(value);
}

constexpr const char* kKey = R"({"scope":"c1","session_id":"s1","item_id":"i1","snapshot_seq":7})";

class Panel {
 public:
  Json send(const std::string& event) {
    auto result = workflow.dispatch(parse(event));
    EXPECT_TRUE(result) << event << ": " << (result ? "" : result.error().message);
    effects = result ? *result->find("effects") : Json{};
    for (const auto& effect : *effects.if_array()) {
      if (*effect.find("type")->if_string() == "load") request = *effect.find("request");
    }
    return effects;
  }
  void context(const char* session = "s1", bool connected = true) {
    send(std::string(R"({"type":"context","context":{"scope":"c1","session_id":")") + session +
         R"(","connected":)" + (connected ? "true" : "false") + R"(,"supported":true}})");
  }
  void reply(const std::string& chunk) {
    Json event = parse(R"({"type":"reply"})");
    event["request"] = request;
    event["json"] = Json(chunk);
    send(text(event));
  }
  std::string chunk(std::uint64_t offset, const std::string& body, const std::string& next) const {
    return R"({"session_id":"s1","item_id":"i1","snapshot_seq":7,"offset":)" +
           std::to_string(offset) + R"(,"text":")" + body + "\"" +
           (next.empty() ? "" : R"(,"next_offset":)" + next) + "}";
  }
  Json snap() const { return workflow.snapshot(); }
  bool flag(const char* name) const { return *snap().find(name)->if_bool(); }
  std::string error() const {
    const Json shown = snap();
    const Json* error = shown.find("error");
    return error ? *error->if_string() : "";
  }
  std::string revision() const { return std::to_string(*snap().find("revision")->if_u64()); }
  void button(const char* type) {
    send(std::string(R"({"type":")") + type + R"(","revision":)" + revision() + "}");
  }

  DetailWorkflow workflow;
  Json effects;
  Json request;
};

TEST(DetailWorkflow, PagesThroughNextAndFirst) {
  Panel p;
  p.context();
  EXPECT_TRUE(p.flag("can_open"));
  p.send(std::string(R"({"type":"open","key":)") + kKey + "}");
  EXPECT_TRUE(p.flag("loading"));
  EXPECT_EQ(
      text(p.request),
      std::string(
          R"({"key":{"item_id":"i1","scope":"c1","session_id":"s1","snapshot_seq":7},"offset":0,"token":1})"));
  ASSERT_EQ(p.effects.if_array()->size(), 2u);
  EXPECT_EQ(*(*p.effects.if_array())[1].find("delay_ms")->if_u64(), kDetailDeadlineMs);
  p.reply(p.chunk(0, "héllo", "6"));
  EXPECT_EQ(*p.snap().find("text")->if_string(), "héllo");
  EXPECT_TRUE(p.flag("can_next"));
  EXPECT_FALSE(p.flag("can_first"));
  // A click drawn from an older snapshot does nothing.
  const std::string stale = std::to_string(*p.snap().find("revision")->if_u64() - 1);
  p.send(R"({"type":"next","revision":)" + stale + "}");
  EXPECT_FALSE(p.flag("loading"));
  p.button("next");
  EXPECT_EQ(*p.request.find("offset")->if_u64(), 6u);
  p.reply(p.chunk(6, "end", ""));
  EXPECT_FALSE(p.flag("can_next"));
  EXPECT_TRUE(p.flag("can_first"));
  EXPECT_EQ(*p.snap().find("offset")->if_u64(), 6u);
  p.button("first");
  EXPECT_EQ(*p.request.find("offset")->if_u64(), 0u);
}

TEST(DetailWorkflow, ChunksThatDoNotMatchTheRequestAreRefused) {
  struct Case {
    std::string chunk;
    bool accepted;
  };
  Panel shape;
  const Case cases[] = {
      {shape.chunk(0, "123456789", "10"), false},
      {shape.chunk(0, "123456789", "9"), true},
      {shape.chunk(0, "", "0"), false},
      {shape.chunk(0, "", ""), true},
      {shape.chunk(3, "abc", ""), false},
      {R"({"session_id":"s2","item_id":"i1","snapshot_seq":7,"offset":0,"text":"a"})", false},
      {R"({"session_id":"s1","item_id":"i1","snapshot_seq":8,"offset":0,"text":"a"})", false},
      {shape.chunk(0, std::string(kDetailChunkMaxBytes + 1, 'x'), ""), false},
      {shape.chunk(0, std::string(kDetailChunkMaxBytes, 'x'), ""), true},
      {"not json", false},
  };
  for (const auto& c : cases) {
    Panel p;
    p.context();
    p.send(std::string(R"({"type":"open","key":)") + kKey + "}");
    p.reply(c.chunk);
    EXPECT_EQ(p.error(), c.accepted ? "" : std::string(kDetailUnreadable)) << c.chunk.substr(0, 80);
    EXPECT_EQ(p.flag("can_retry"), !c.accepted);
    EXPECT_EQ(p.snap().find("text") != nullptr, c.accepted);
  }
}

TEST(DetailWorkflow, FailuresAreRetriedAndLateRepliesIgnored) {
  Panel p;
  p.context();
  p.send(
      R"({"type":"open","key":{"scope":"c1","session_id":"s1","item_id":"i1","snapshot_seq":0}})");
  EXPECT_FALSE(p.snap().find("key"));
  p.send(std::string(R"({"type":"open","key":)") + kKey + "}");
  Json first = p.request;
  p.send(R"({"type":"deadline","request":)" + text(first) + "}");
  EXPECT_EQ(p.error(), kDetailTooSlow);
  p.button("retry");
  EXPECT_EQ(p.error(), "");
  p.send(R"({"type":"failure","request":)" + text(p.request) + "}");
  EXPECT_EQ(p.error(), kDetailFailed);
  p.button("retry");
  p.send(R"({"type":"reset_transport"})");
  EXPECT_EQ(p.error(), kDetailInterrupted);
  EXPECT_FALSE(p.flag("can_retry"));
  p.context();
  EXPECT_TRUE(p.flag("can_retry"));
  p.button("retry");
  const Json live = p.request;
  // Collapsing the item: a late reply shows nothing.
  p.send(std::string(R"({"type":"dismiss","key":)") + kKey + "}");
  EXPECT_FALSE(p.snap().find("key"));
  EXPECT_FALSE(
      p.workflow.is_effect_current(parse(R"({"type":"load","request":)" + text(live) + "}")));
  p.request = live;
  p.reply(p.chunk(0, "late", ""));
  EXPECT_FALSE(p.snap().find("text"));
  // Another session closes the panel.
  p.send(std::string(R"({"type":"open","key":)") + kKey + "}");
  p.context("s2");
  EXPECT_FALSE(p.snap().find("key"));
  EXPECT_FALSE(p.flag("loading"));
}

}  // namespace detail_workflow_test
}  // namespace libclient
