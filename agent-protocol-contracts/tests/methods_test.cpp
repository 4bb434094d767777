/*
 * Tests the method table: which owner and road a lookup by kind and name yields, which names are
 * unknown, and that no entry is listed twice. Both tests read the table and change nothing.
 */
#include "agent_protocol_contracts/rpc/methods.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace agent_protocol_contracts::rpc::methods {
namespace {

// An exact entry wins over a prefix that also matches; a prefix names only what begins with it,
// and only for its own body kind.
TEST(MethodTableTest, FindsExactNamesBeforePrefixesAndKeepsKindsApart) {
  // When known is false, owner and road are placeholders that the loop does not compare.
  struct Case {
    Kind kind;
    std::string name;
    bool known;
    Owner owner;
    Road road;
  };
  // Near misses sit beside the hits: adapter.auth lacks what follows the prefix,
  // session.history.more extends an exact name, and turn.start is asked for under the wrong kind.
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
    // An expected miss ends here, before found is dereferenced.
    if (!found) continue;
    EXPECT_EQ(found->owner, c.owner);
    EXPECT_EQ(found->road, c.road);
  }
}

// The key is the pair of kind and name, so one name may appear under several kinds; emplace
// reports false for a repeated pair.
TEST(MethodTableTest, NamesEachMethodOncePerKind) {
  std::set<std::pair<Kind, std::string_view>> seen;
  for (const Method& method : kMethods) {
    EXPECT_TRUE(seen.emplace(method.kind, method.name).second) << method.name;
  }
}

}  // namespace
}  // namespace agent_protocol_contracts::rpc::methods
