/*
 * Checks how workspaces are saved, hidden and loaded, comparing whole rows after each step. Saving
 * again under the same id replaces path and name but not the hidden flag, which changes through
 * its own request, remembered per device and request id. The last test opens a database laid out
 * without the hidden column.
 */
#include "store/workspaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/schema.hpp"
#include "store/sqlite.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store {
namespace {

class WorkspacesTest : public testing::StoreTest {
 protected:
  std::vector<WorkspaceRow> all() {
    auto loaded = load_workspaces(*store);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    if (!loaded) return {};
    // Sorted by id so that comparing whole vectors does not depend on the order of loading.
    std::sort(loaded->begin(), loaded->end(),
              [](const auto& a, const auto& b) { return a.workspace_id < b.workspace_id; });
    return *loaded;
  }

  // True when the request was applied, false when it repeats an earlier one; an error also gives
  // false but fails the test.
  bool visibility(std::string_view id, bool hidden, std::string_view device,
                  std::string_view request) {
    auto changed = set_workspace_visibility(*store, id, hidden, device, request);
    EXPECT_TRUE(changed.has_value()) << changed.error().message;
    return changed && *changed;
  }
};

TEST_F(WorkspacesTest, SaveUpsertsAndKeepsTheHiddenFlag) {
  ASSERT_TRUE(save_workspace(*store, "w1", "/p/one", "one").has_value());
  EXPECT_TRUE(visibility("w1", true, "d1", "r1"));
  ASSERT_TRUE(save_workspace(*store, "w1", "/p/uno", "uno").has_value());
  EXPECT_EQ(all(), (std::vector<WorkspaceRow>{{"w1", "/p/uno", "uno", true}}));

  // Another id with a path already taken fails and changes neither row.
  ASSERT_TRUE(save_workspace(*store, "w2", "/p/two", "two").has_value());
  // The row w2 exists, so this is an update of its path that runs into the path of w1.
  auto clash = save_workspace(*store, "w2", "/p/uno", "clash");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message, "UNIQUE constraint failed: workspaces.canonical_path");
  EXPECT_EQ(all(), (std::vector<WorkspaceRow>{{"w1", "/p/uno", "uno", true},
                                              {"w2", "/p/two", "two", false}}));
}

TEST_F(WorkspacesTest, VisibilityIsIdempotentPerDeviceAndRequest) {
  ASSERT_TRUE(save_workspace(*store, "w1", "/p/one", "one").has_value());
  EXPECT_TRUE(visibility("w1", true, "d1", "r1"));
  EXPECT_FALSE(visibility("w1", false, "d1", "r1"));  // the repeat keeps the first flag
  EXPECT_TRUE(all()[0].hidden);
  EXPECT_TRUE(visibility("w1", true, "d2", "r1"));  // another device: a new request
  // A new request id from d1 takes effect, although r1 from the same device was spent.
  EXPECT_TRUE(visibility("w1", false, "d1", "r2"));
  EXPECT_FALSE(all()[0].hidden);
  EXPECT_EQ(text("SELECT CAST(outcome AS TEXT) FROM agent_commands WHERE device_id = 'd2'"), "ok");

  auto unknown = set_workspace_visibility(*store, "w9", true, "d1", "r3");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown workspace");
  // The failed request left no outcome behind, so r3 is not taken.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_commands WHERE request_id = 'r3'"), 0);
}

TEST_F(WorkspacesTest, WorkspacesFromBeforeTheHiddenColumnLoadVisible) {
  // The store is dropped before its file is removed, so the old layout starts from an empty
  // database.
  store.reset();
  std::filesystem::remove(database());
  {
    // The inner scope closes this connection before the store opens the same file.
    auto old = sqlite::Connection::open(database());
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(old->execute("CREATE TABLE workspaces (workspace_id TEXT PRIMARY KEY, "
                             "canonical_path TEXT UNIQUE NOT NULL, name TEXT NOT NULL);"
                             "INSERT INTO workspaces VALUES ('w1', '/p/one', 'one')")
                    .has_value());
  }
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  store.emplace(std::move(*reopened));
  // The old row survives the reopening and counts as not hidden.
  EXPECT_EQ(all(), (std::vector<WorkspaceRow>{{"w1", "/p/one", "one", false}}));
}

}  // namespace
}  // namespace orbivel_agent::store
