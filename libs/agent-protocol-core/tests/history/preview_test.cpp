// Clipping, previews of items and events, and folding item versions.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent_protocol_core/history/preview.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace history = agent_protocol_core::history;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;

namespace {

// A text that does not parse fails the test through EXPECT and yields a default Value, so the
// calling test runs on and may report further mismatches that follow from the first.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(*v) : json::Value();
}

// The id is fixed, so two calls with equal arguments build equal items. Tests rely on this: they
// move one item into preview and build the expected one with a second call.
json::Value item(std::string kind, std::string status, json::Value body) {
  json::Object o;
  o.emplace("id", "it");
  o.emplace("kind", std::move(kind));
  o.emplace("status", std::move(status));
  o.emplace("body", std::move(body));
  return json::Value(std::move(o));
}

TEST(HistoryClip, StringsAreCutOnCharacterBoundaries) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t kept;
  };
  // The limit is 4096 bytes, and a cut does not split a UTF-8 character. With the three-byte
  // character at 4094 its last byte would sit at index 4096, one past the limit, so the whole
  // character goes and 4094 bytes stay. In the last case the character fills indexes 4093 to 4095
  // and survives; just the "b" is lost.
  const Case cases[] = {
      {"4096 bytes", std::string(4096, 'a'), 4096},
      {"4097 bytes", std::string(4097, 'a'), 4096},
      {"three-byte character at 4094", std::string(4094, 'a') + "\xE2\x82\xAC" + "b", 4094},
      {"two-byte character at 4095", std::string(4095, 'a') + "\xC3\xA9", 4095},
      {"character ending at 4096", std::string(4093, 'a') + "\xE2\x82\xAC" + "b", 4096},
  };
  for (const Case& c : cases) {
    json::Value v = json::Array{json::Value(c.in)};
    // clip returns whether it changed the value, so the result must be true exactly where the kept
    // length differs from the input length.
    EXPECT_EQ(history::clip(v, 0), c.kept != c.in.size()) << c.what;
    EXPECT_EQ(*v.if_array()->at(0).if_string(), c.in.substr(0, c.kept)) << c.what;
  }
}

TEST(HistoryClip, ArraysAreShortenedAndDeepObjectsDropped) {
  json::Array thirty_two(32, json::Value(1));
  json::Value whole = thirty_two;
  EXPECT_FALSE(history::clip(whole, 0));
  EXPECT_EQ(whole, json::Value(thirty_two));

  json::Array thirty_three = thirty_two;
  // The extra element is 2 while the others are 1, so comparing with thirty_two shows that the
  // tail was dropped and not an element at the front.
  thirty_three.push_back(json::Value(2));
  json::Value cut = thirty_three;
  EXPECT_TRUE(history::clip(cut, 0));
  EXPECT_EQ(cut, json::Value(thirty_two));

  // Objects at levels 0..12, each holding the next as "a": the one at level 12 becomes null.
  json::Value chain = json::Object{};
  // The chain is built from the inside out: the empty object becomes level 12 and twelve wraps put
  // levels 11 down to 0 around it. The 5000-byte string in each wrap shows that clipping reaches
  // every level that is kept.
  for (int level = 12; level > 0; --level) {
    json::Object o;
    o.emplace("a", std::move(chain));
    o.emplace("s", std::string(5000, 'x'));
    chain = json::Value(std::move(o));
  }
  EXPECT_TRUE(history::clip(chain, 0));
  const json::Value* at = &chain;
  // Eleven steps check levels 0 to 10 and leave `at` on level 11, the deepest object that
  // survives. Its "a" held the level 12 object.
  for (int level = 0; level < 11; ++level) {
    EXPECT_EQ(at->find("s")->if_string()->size(), 4096u) << level;
    at = at->find("a");
  }
  EXPECT_TRUE(at->is_object());
  EXPECT_TRUE(at->find("a")->is_null());

  // Arrays stay arrays at any depth; strings inside are still cut; the level counts from the
  // value passed in.
  json::Value deep_array = json::Array{json::Value(std::string(5000, 'y'))};
  // Twenty wraps leave the string inside 21 arrays, well past the level at which an object would
  // become null.
  for (int level = 0; level < 20; ++level) deep_array = json::Array{std::move(deep_array)};
  EXPECT_TRUE(history::clip(deep_array, 0));
  const json::Value* inner = &deep_array;
  while (inner->if_array()->at(0).is_array()) inner = &inner->if_array()->at(0);
  EXPECT_EQ(inner->if_array()->at(0).if_string()->size(), 4096u);
  json::Value shallow = json::Object{};
  // Starting the count at 12 puts even an empty object at the limit, so the passed value itself is
  // replaced, and that counts as a change.
  EXPECT_TRUE(history::clip(shallow, 12));
  EXPECT_TRUE(shallow.is_null());
}

TEST(HistoryPreview, CutsPresentationAndBody) {
  json::Value it = item("command", "completed", parse(R"({"output":"ok"})"));
  (*it.if_object())["presentation"] = json::Object{{"title", std::string(5000, 't')}};
  // The long title alone is enough to set detail_available; the short body comes back unchanged.
  history::HistoryItem shown = history::preview(3, 8, std::move(it));
  EXPECT_EQ(shown.first_seq, 3u);
  EXPECT_EQ(shown.last_seq, 8u);
  EXPECT_TRUE(shown.detail_available);
  EXPECT_EQ(shown.item.find("presentation")->find("title")->if_string()->size(), 4096u);
  EXPECT_EQ(*shown.item.find("body"), parse(R"({"output":"ok"})"));

  history::HistoryItem plain = history::preview(1, 1, item("message", "completed", "hi"));
  EXPECT_FALSE(plain.detail_available);
  EXPECT_EQ(plain.item, item("message", "completed", "hi"));
  history::HistoryItem not_object = history::preview(1, 1, json::Value("text"));
  EXPECT_FALSE(not_object.detail_available);
  EXPECT_EQ(not_object.item, json::Value("text"));
}

TEST(HistoryPreview, BodyLimitIsMeasuredAfterClipping) {
  // Eight strings of at most 4096 bytes: the compact array is their length plus 25.
  auto body_of = [](std::size_t bytes) {
    // The 25 bytes are two brackets, sixteen quotes and seven commas. For 32768 bytes the last
    // string gets 32768 - 25 - 28672 = 4071 bytes, for 32769 it gets 4072. Both are under 4096, so
    // no string is clipped and the total size alone decides. `bytes` must be at least 28697, or
    // the unsigned subtraction wraps.
    json::Array strings(7, json::Value(std::string(4096, 'b')));
    strings.push_back(json::Value(std::string(bytes - 25 - 7 * 4096, 'b')));
    return json::Value(std::move(strings));
  };
  ASSERT_EQ(json::to_text(body_of(32768)).size(), 32768u);
  history::HistoryItem kept = history::preview(1, 1, item("tool", "completed", body_of(32768)));
  EXPECT_FALSE(kept.detail_available);
  EXPECT_EQ(*kept.item.find("body"), body_of(32768));

  // One byte over the limit swaps the whole body for a short notice; the array is not shortened to
  // make it fit.
  history::HistoryItem replaced = history::preview(1, 1, item("tool", "completed", body_of(32769)));
  EXPECT_TRUE(replaced.detail_available);
  EXPECT_EQ(json::to_text(*replaced.item.find("body")),
            R"({"text":"Open saved content to view this item."})");
}

// The exemption needs both the kind and the pending status. The 1 MiB text is far over the string
// limit and the body limit, so equality with the input shows that neither was applied.
TEST(HistoryPreview, PendingApprovalsAndQuestionsPassWhole) {
  const json::Value big = json::Object{{"text", std::string(1 << 20, 'q')}};
  for (const char* kind : {"approval", "question"}) {
    history::HistoryItem pending = history::preview(1, 1, item(kind, "pending", big));
    EXPECT_FALSE(pending.detail_available) << kind;
    EXPECT_EQ(pending.item, item(kind, "pending", big)) << kind;
  }
  // With another status the usual limits apply. The text is cut to 4096 bytes, and the body then
  // fits under 32768, so it is kept and not replaced by the notice: the size is taken after
  // clipping.
  history::HistoryItem answered = history::preview(1, 1, item("approval", "approved", big));
  EXPECT_TRUE(answered.detail_available);
  EXPECT_EQ(answered.item.find("body")->find("text")->if_string()->size(), 4096u);
}

rpc::Event event(std::string kind, std::string payload) {
  return rpc::Event{12, "s:12", std::move(kind), "cmd", std::move(payload), "s"};
}

TEST(HistoryPreviewEvent, ItemPayloadsAreRewrittenAndMarkedWhenCut) {
  // Even an item payload that needs no cut is parsed and written again, which drops the spaces and
  // puts the members in name order. No mark is added.
  rpc::Event small = history::preview_event(
      event("harness.item", R"( {"status":"completed", "kind":"tool","id":"a"} )"));
  EXPECT_EQ(small, event("harness.item", R"({"id":"a","kind":"tool","status":"completed"})"));

  rpc::Event cut =
      history::preview_event(event("harness.item", R"({"id":"a","kind":"tool","body":{"out":")" +
                                                       std::string(5000, 'o') + R"("}})"));
  // The mark is a member of the payload itself, beside the item's own members, and name order
  // places it between body and id.
  EXPECT_EQ(cut.payload, R"({"body":{"out":")" + std::string(4096, 'o') +
                             R"("},"historyDetailAvailable":true,"id":"a","kind":"tool"})");
  EXPECT_EQ(cut.seq, 12u);
  EXPECT_EQ(cut.command_id, "cmd");
}

TEST(HistoryPreviewEvent, PayloadLimits) {
  struct Case {
    const char* what;
    rpc::Event in;
    std::string payload;
  };
  // At 40000 bytes this is over the 32768 limit, yet the expected payload is unchanged: an item
  // payload that cannot be read is passed on as it is, not replaced by "{}".
  const std::string not_json(40000, '{');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const Case cases[] = {
      {"item payload that is not JSON", event("harness.item", not_json), not_json},
      {"item payload too deep to read", event("harness.item", too_deep), too_deep},
      {"32768 bytes", event("app.event", std::string(32768, 'x')), std::string(32768, 'x')},
      {"32769 bytes", event("app.event", std::string(32769, 'x')), "{}"},
  };
  for (const Case& c : cases) {
    rpc::Event out = history::preview_event(c.in);
    EXPECT_EQ(out.payload, c.payload) << c.what;
    // Copying the input and changing just the payload checks that preview_event leaves every other
    // field alone.
    rpc::Event expected = c.in;
    expected.payload = c.payload;
    EXPECT_EQ(out, expected) << c.what;
  }
}

TEST(HistoryFold, KeepsWhatTheNewVersionLacks) {
  struct Case {
    const char* what;
    const char* previous;  // null: no previous state
    const char* next;
    const char* folded;
  };
  // Bodies merge one level deep: new members win and old ones the new body lacks are kept, so
  // exitCode 0 replaces null while command stays. This needs an object on both sides; a string or
  // null body replaces the old one. A member that is present but null counts as given, while an
  // absent body or presentation is carried over. Other members, such as extra, are not carried
  // over.
  const Case cases[] = {
      {"exit code onto a command", R"({"id":"c","body":{"command":"ls","exitCode":null}})",
       R"({"id":"c","status":"completed","body":{"exitCode":0}})",
       R"({"body":{"command":"ls","exitCode":0},"id":"c","status":"completed"})"},
      {"no body", R"({"id":"c","body":{"a":1},"presentation":{"t":1}})", R"({"id":"c"})",
       R"({"body":{"a":1},"id":"c","presentation":{"t":1}})"},
      {"string body onto object", R"({"body":{"a":1}})", R"({"body":"s"})", R"({"body":"s"})"},
      {"null body and presentation stay", R"({"body":{"a":1},"presentation":{"t":1}})",
       R"({"body":null,"presentation":null})", R"({"body":null,"presentation":null})"},
      {"neither has a body", R"({"id":"c"})", R"({"id":"c","kind":"k"})",
       R"({"id":"c","kind":"k"})"},
      {"nested objects replaced whole", R"({"body":{"a":{"x":1},"b":2}})",
       R"({"body":{"a":{"y":2}}})", R"({"body":{"a":{"y":2},"b":2}})"},
      {"other members from the new version", R"({"id":"c","status":"running","extra":1})",
       R"({"id":"c","status":"completed"})", R"({"id":"c","status":"completed"})"},
      {"first version", nullptr, R"({"id":"c","body":{"a":1}})", R"({"body":{"a":1},"id":"c"})"},
  };
  for (const Case& c : cases) {
    std::optional<json::Value> previous;
    if (c.previous) previous = parse(c.previous);
    EXPECT_EQ(json::to_text(history::fold_item(std::move(previous), parse(c.next))), c.folded)
        << c.what;
  }
}

// Deep values are built and taken apart a level at a time: their own destructor recurses.
json::Value nested_arrays(std::size_t depth) {
  json::Value v = json::Array{};
  // The result has depth + 1 arrays, since the innermost empty one is there before the first wrap.
  for (std::size_t i = 0; i < depth; ++i) {
    json::Array a;
    a.push_back(std::move(v));  // an initializer list would copy the whole chain
    v = json::Value(std::move(a));
  }
  return v;
}
json::Value nested_objects(std::size_t depth) {
  json::Value v = json::Object{};
  for (std::size_t i = 0; i < depth; ++i) {
    json::Object o;
    o.emplace("a", std::move(v));
    v = json::Value(std::move(o));
  }
  return v;
}
void dismantle(json::Value v) {
  std::vector<json::Value> pending;
  pending.push_back(std::move(v));
  while (!pending.empty()) {
    // The value is moved into a local before pop_back, because the pushes below may reallocate the
    // vector and would invalidate a reference into it. Once its children have been moved out, x is
    // destroyed without any deep nesting left under it.
    json::Value x = std::move(pending.back());
    pending.pop_back();
    if (json::Array* a = x.if_array()) {
      for (json::Value& e : *a) pending.push_back(std::move(e));
    } else if (json::Object* o = x.if_object()) {
      for (auto& m : *o) pending.push_back(std::move(m.second));
    }
  }
}

TEST(HistoryDeepItems, NoWalkFollowsTheNestingOnTheStack) {
  // At this depth a walk that used a stack frame or more per level would risk overflowing the
  // stack, so clipping, measuring, writing and folding all have to work iteratively.
  constexpr std::size_t kDepth = 100000;
  json::Object o;
  o.emplace("id", "deep");
  o.emplace("kind", "tool");
  o.emplace("body", nested_arrays(kDepth));
  o.emplace("presentation", nested_arrays(kDepth));
  o.emplace("other", nested_objects(kDepth));
  // Arrays are not dropped for their depth, so the body keeps all 100001 of them and measures
  // 200002 bytes, which is why it is replaced by the notice.
  history::HistoryItem shown = history::preview(1, 2, json::Value(std::move(o)));
  EXPECT_TRUE(shown.detail_available);  // the body is far over 32768 bytes
  EXPECT_EQ(json::to_text(*shown.item.find("body")),
            R"({"text":"Open saved content to view this item."})");

  // The page writer and its reader's array form see the whole depth.
  const std::string written = json::write_text(shown);
  // Each level of "other" takes six bytes, {"a": and the closing brace, so that member alone gives
  // 600002 bytes. The check passes because preview leaves members besides body and presentation
  // unclipped.
  EXPECT_GT(written.size(), 6 * kDepth);

  json::Value objects = nested_objects(kDepth);
  // Everything from level 12 down is dropped here, so clip also has to dispose of nearly 100000
  // nested objects without recursing.
  EXPECT_TRUE(history::clip(objects, 0));

  json::Object previous;
  previous.emplace("body", nested_objects(kDepth));
  previous.emplace("presentation", nested_arrays(kDepth));
  // The new version has no body, so the deep one is carried over, while its presentation of 1
  // makes fold_item discard the deep old one. Both paths meet the full depth.
  json::Value folded = history::fold_item(json::Value(std::move(previous)),
                                          parse(R"({"id":"deep","presentation":1})"));
  EXPECT_EQ(folded.find("presentation")->if_u64() != nullptr, true);

  // These values still own what is left of the deep chains. Letting them go out of scope instead
  // would run the recursive destructor.
  dismantle(std::move(shown.item));
  dismantle(std::move(objects));
  dismantle(std::move(folded));
}

}  // namespace
