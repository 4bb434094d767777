/*
 * Checks how an error gains context as it travels up: wrapping puts a new message on top, moves
 * the former one to the front of the causes and keeps the code unless a new one is given.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, WrapKeepsTheCodeAndStacksCausesOutermostFirst) {
  auto inner = support::Error("store.busy", "The database is locked").because("SQLITE_BUSY");
  auto outer = support::Error::wrap("Could not save the turn", std::move(inner));
  EXPECT_EQ(outer.code, "store.busy");
  EXPECT_EQ(outer.message, "Could not save the turn");
  EXPECT_EQ(outer.causes, (std::vector<std::string>{"The database is locked", "SQLITE_BUSY"}));
  EXPECT_EQ(outer.chain(), "Could not save the turn: The database is locked: SQLITE_BUSY");

  // A third argument replaces the code. The message of outer now goes ahead of the two causes it
  // already carries.
  auto renamed = support::Error::wrap("Session failed", outer, "session.failed");
  EXPECT_EQ(renamed.code, "session.failed");
  EXPECT_EQ(renamed.causes.front(), "Could not save the turn");
}

TEST(ErrorTest, FailBuildsTheErrorBranch) {
  support::Result<int> result = support::fail("session.unknown", "Unknown session");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), support::Error("session.unknown", "Unknown session"));
}

}  // namespace
