#include "agent_protocol_contracts/rpc/methods.hpp"

#include "agent_protocol_contracts/rpc/method_bindings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace agent_protocol_contracts::rpc::methods {
namespace {

// An exact entry wins over a prefix that also matches; a prefix names only what begins with it,
// and only for its own body kind.
TEST(MethodTableTest, FindsExactNamesBeforePrefixesAndKeepsKindsApart) {
  struct Case {
    Kind kind;
    std::string name;
    bool known;
    Owner owner;
    Road road;
  };
  const Case cases[] = {
      {Kind::query, "adapter.auth.get", true, Owner::coordinator, Road::provider_read},
      {Kind::query, "adapter.auth.start", true, Owner::coordinator, Road::in_order},
      {Kind::query, "adapter.auth", false, Owner::hub, Road::in_order},
      {Kind::query, "harness.info", true, Owner::runtime, Road::provider_read},
      {Kind::query, "session.history", true, Owner::hub, Road::in_order},
      {Kind::query, "session.history.more", false, Owner::hub, Road::in_order},
      {Kind::session_command, "turn.start", true, Owner::runtime, Road::in_order},
      {Kind::session_command, "event.append", true, Owner::hub, Road::in_order},
      {Kind::query, "turn.start", false, Owner::hub, Road::in_order},
      {Kind::agent_command, "adapter.auth.start", false, Owner::hub, Road::in_order},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Method* found = find(c.kind, c.name);
    ASSERT_EQ(found != nullptr, c.known);
    if (!found) continue;
    EXPECT_EQ(found->owner, c.owner);
    EXPECT_EQ(found->road, c.road);
  }
}

TEST(MethodTableTest, NamesEachMethodOncePerKind) {
  std::set<std::pair<Kind, std::string_view>> seen;
  for (const Method& method : kMethods) {
    EXPECT_TRUE(seen.emplace(method.kind, method.name).second) << method.name;
  }
}

// A request reaches the handler of the row the table's lookup picks, a prefix row's only for the
// names no exact row takes; a row takes one handler, and only the table's rows take any.
TEST(MethodBindingsTest, FindsTheHandlerOfTheRowTheTablePicks) {
  MethodBindings<std::string> bindings;
  EXPECT_TRUE(bindings.bind(Kind::query, "adapter.auth.", "prefix"));
  EXPECT_TRUE(bindings.bind(Kind::query, "adapter.auth.get", "get"));
  EXPECT_FALSE(bindings.bind(Kind::query, "adapter.auth.get", "again"));
  EXPECT_FALSE(bindings.bind(Kind::query, "adapter.auth.other", "not a row"));
  EXPECT_FALSE(bindings.bind(Kind::agent_command, "adapter.auth.get", "wrong kind"));

  ASSERT_NE(bindings.find(Kind::query, "adapter.auth.get"), nullptr);
  EXPECT_EQ(*bindings.find(Kind::query, "adapter.auth.get"), "get");
  ASSERT_NE(bindings.find(Kind::query, "adapter.auth.other"), nullptr);
  EXPECT_EQ(*bindings.find(Kind::query, "adapter.auth.other"), "prefix");
  EXPECT_EQ(bindings.find(Kind::query, "adapter.auth.start"), nullptr);  // its row is unbound
  EXPECT_EQ(bindings.find(Kind::query, "nope"), nullptr);
  EXPECT_EQ(bindings.unbound().size(), kMethods.size() - 2);
}

}  // namespace
}  // namespace agent_protocol_contracts::rpc::methods
