/*
 * Checks the text boundary between a page and the native library: JSON arguments go in, and JSON
 * results or error objects come out. A small Counter class and a twice function are put in a
 * Registry, which creates instances, hands out numeric handles and routes method calls to them.
 * The first test follows handles through their life, the second compares refusals word for word,
 * and the last goes through the C functions, where the caller must release each returned text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libclient/abi.h"
#include "libclient/boundary.hpp"

namespace libclient {
namespace boundary_test {

// A workflow small enough to show the boundary: "add" events raise a counter, each raise is a
// new revision with one effect carrying the token of the latest raise.
class Counter final : public Workflow {
 public:
  explicit Counter(std::uint64_t start) : value_(start) {}

 protected:
  // Refused events return before anything changes. An "add" without a usable "by" counts as 1, and
  // each one moves the revision on, which makes the effect of the previous add stale. A "close" is
  // accepted but yields no effects and keeps the revision.
  Outcome dispatch(const Json& event) override {
    const Json* type = event.find("type");
    if (!type || !type->if_string()) return support::fail("invalid_argument", "event without type");
    Json transition;
    transition["effects"] = Json(support::json::Array{});
    if (*type->if_string() == "add") {
      const Json* by = event.find("by");
      value_ += by && by->if_u64() ? *by->if_u64() : 1;
      ++revision_;
      Json effect;
      effect["type"] = Json("save");
      effect["token"] = Json(revision_);
      transition["effects"].push_back(std::move(effect));
    } else if (*type->if_string() != "close") {
      return support::fail("unknown_event", "unknown event \"" + *type->if_string() + "\"");
    }
    transition["revision"] = Json(revision_);
    return transition;
  }
  Json snapshot() const override {
    Json out;
    out["revision"] = Json(revision_);
    out["value"] = Json(value_);
    return out;
  }
  // With two adds behind it the revision is 2, so an effect with token 1 is refused. A missing or
  // non-integer token is never current.
  bool is_effect_current(const Json& effect) const override {
    const Json* token = effect.find("token");
    return token && token->if_u64() && *token->if_u64() == revision_;
  }
  Outcome call_other(std::string_view method, const Json& arg) override {
    if (method == "echo") return arg;
    return unknown_method(method);
  }

 private:
  std::uint64_t value_;
  std::uint64_t revision_ = 0;
};

// Null arguments are accepted and start the counter at 0, as does an object without an unsigned
// "start". Other shapes, such as the array [1], are refused before an instance is made.
support::Result<std::unique_ptr<Instance>> make_counter(const Json& args) {
  const Json* start = args.find("start");
  if (!args.is_null() && !args.is_object()) {
    return support::fail("invalid_argument", "Counter takes an object");
  }
  return std::unique_ptr<Instance>(new Counter(start && start->if_u64() ? *start->if_u64() : 0));
}

Outcome twice(const Json& arg) {
  if (!arg.if_u64()) return support::fail("invalid_argument", "twice takes a number");
  return Json(*arg.if_u64() * 2);
}

const ClassEntry kClasses[] = {{"Counter", &make_counter}};
const FunctionEntry kFunctions[] = {{"twice", &twice}};

TEST(Boundary, InstanceLifecycleAndMethods) {
  Registry registry(kClasses, kFunctions);
  EXPECT_EQ(registry.create("Counter", R"({"start":5})"), R"({"handle":1})");
  EXPECT_EQ(registry.call(1, "snapshot", ""), R"({"revision":0,"value":5})");
  // The counter goes from 5 to 7 here, but the transition reports the revision and effects, not
  // the value. Members are written in name order, which the literal text has to match.
  EXPECT_EQ(registry.call(1, "dispatch", R"({"type":"add","by":2})"),
            R"({"effects":[{"token":1,"type":"save"}],"revision":1})");
  EXPECT_EQ(registry.call(1, "is_effect_current", R"({"type":"save","token":1})"), "true");
  EXPECT_EQ(registry.call(1, "dispatch", R"({"type":"add"})"),
            R"({"effects":[{"token":2,"type":"save"}],"revision":2})");
  EXPECT_EQ(registry.call(1, "is_effect_current", R"({"type":"save","token":1})"), "false");
  EXPECT_EQ(registry.call(1, "echo", R"(["é",null])"), R"(["é",null])");
  EXPECT_EQ(registry.call(1, "dispatch", R"({"type":"jump"})"),
            R"({"code":"unknown_event","error":"unknown event \"jump\""})");
  EXPECT_EQ(registry.call(1, "rewind", ""),
            R"({"code":"unknown_method","error":"unknown method \"rewind\""})");

  // A freed handle reaches nothing, and the next instance gets a fresh handle.
  registry.remove(1);
  // Freeing the same handle twice must do no harm; the size check at the end would show a
  // miscount.
  registry.remove(1);
  EXPECT_EQ(registry.call(1, "snapshot", ""),
            R"({"code":"instance_freed","error":"the instance was already freed"})");
  // Handle 1 is not used again, so a page still holding it can't reach the new instance by
  // mistake.
  EXPECT_EQ(registry.create("Counter", ""), R"({"handle":2})");
  EXPECT_EQ(registry.size(), 1u);
}

TEST(Boundary, RefusesWhatThePageCannotUse) {
  Registry registry(kClasses, kFunctions);
  struct Case {
    const char* what;
    std::string got;
    std::string expected;
  };
  // The range check covers both directions. Doubling 4503599627370496 gives 2^53 and is refused as
  // a result, while 4503599627370495 gives 9007199254740990 and passes. In the nested case the
  // error names the path $.a[1] rather than saying that twice takes a number, so arguments are
  // checked before the function runs.
  const Case cases[] = {
      {"unknown class", registry.create("Nope", ""),
       R"({"code":"unknown_class","error":"unknown class \"Nope\""})"},
      {"constructor failure", registry.create("Counter", "[1]"),
       R"({"code":"invalid_argument","error":"Counter takes an object"})"},
      {"malformed argument", registry.create("Counter", "{"),
       R"({"code":"invalid_argument","error":"invalid argument: EOF while parsing an object at line 1 column 1"})"},
      {"integer beyond 2^53 - 1 in", registry.function("twice", "9007199254740992"),
       R"j({"code":"inexact_number","error":"invalid argument: number 9007199254740992 at $ is beyond the page's exact range (2^53 - 1)"})j"},
      {"negative beyond in a member", registry.function("twice", R"({"a":[0,-9007199254740992]})"),
       R"j({"code":"inexact_number","error":"invalid argument: number -9007199254740992 at $.a[1] is beyond the page's exact range (2^53 - 1)"})j"},
      {"result beyond 2^53 - 1", registry.function("twice", "4503599627370496"),
       R"j({"code":"inexact_number","error":"invalid result: number 9007199254740992 at $ is beyond the page's exact range (2^53 - 1)"})j"},
      {"largest exact integer", registry.function("twice", "4503599627370495"), "9007199254740990"},
      {"function failure", registry.function("twice", "\"x\""),
       R"({"code":"invalid_argument","error":"twice takes a number"})"},
      {"unknown function", registry.function("thrice", "1"),
       R"({"code":"unknown_function","error":"unknown function \"thrice\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(Boundary, CTextsAreOwnedByTheCaller) {
  const std::string name = "NoSuchClass";
  char* text = lc_new(name.data(), name.size(), nullptr, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, R"({"code":"unknown_class","error":"unknown class \"NoSuchClass\""})");
  lc_release(text);
  const std::string fn = "nothing";
  text = lc_function(fn.data(), fn.size(), "1", 1);
  EXPECT_STREQ(text, R"({"code":"unknown_function","error":"unknown function \"nothing\""})");
  lc_release(text);
  // Deleting a handle this test never created must pass quietly.
  lc_delete(7);
  // Even an empty buffer comes back as a real pointer, and it is released in the same way as the
  // texts.
  char* buffer = lc_alloc(0);
  EXPECT_NE(buffer, nullptr);
  lc_release(buffer);
}

}  // namespace boundary_test
}  // namespace libclient
