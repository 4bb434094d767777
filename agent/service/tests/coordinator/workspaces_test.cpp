// Registering, listing and hiding workspaces, against a real store and a real folder tree.
#include <filesystem>

#include "coordinator_fixture.hpp"
#include "store/workspaces.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

namespace fs = std::filesystem;

class WorkspacesTest : public CoordinatorTest {
 protected:
  // Reads the rows back through the store, not the coordinator's list, so a test can tell what was
  // persisted from what is held in memory. A load that fails also counts as 0.
  std::size_t stored_rows() {
    auto rows = store::load_workspaces(*store_);
    return rows ? rows->size() : 0;
  }
  // Takes what is queued for the device and so empties the queue: a second call counts only what
  // arrived in between. Envelopes of other kinds are dropped with it, and a notification counts
  // only if its payload is exactly "{}".
  std::size_t notifications(const std::string& key) {
    std::size_t count = 0;
    for (const auto& e : coordinator->hub()->take_outbound(key).envelopes) {
      const auto* n = std::get_if<rpc::AgentNotification>(&*e.body);
      if (n != nullptr && n->kind == "workspaces.changed" && n->payload == "{}") ++count;
    }
    return count;
  }
};

TEST_F(WorkspacesTest, RootHasItsFixedIdAndName) {
  auto root = coordinator->open_workspace("/");
  ASSERT_TRUE(root) << root.error().message;
  // The id is pinned as a literal, so a change in how ids are made fails here.
  EXPECT_EQ(root->id, "ws-cf1d3eb93fcb5a7a");
  EXPECT_EQ(root->name, "/");
  EXPECT_EQ(root->path, "/");
  EXPECT_FALSE(root->hidden);
}

// A link, a trailing "." and a "sub/.." all lead to the same real folder, so each must give back
// the workspace registered first, under its resolved path.
TEST_F(WorkspacesTest, EverySpellingOfOneFolderGivesOneWorkspace) {
  const auto project = dir.path() / "project";
  fs::create_directories(project / "sub");
  fs::create_directory_symlink(project, dir.path() / "link");
  // The temporary directory may itself be reached through a link, so the expected path is resolved
  // too and not taken as spelled.
  const auto canonical = fs::canonical(project).string();

  auto first = coordinator->open_workspace(project.string());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, canonical);
  EXPECT_EQ(first->name, "project");
  for (const auto& spelling : {(dir.path() / "link").string(), (project / ".").string(),
                               (project / "sub" / "..").string()}) {
    auto again = coordinator->open_workspace(spelling);
    ASSERT_TRUE(again) << spelling << ": " << again.error().message;
    // The whole workspace is compared, so a second spelling may not alter the id, name or flag
    // either.
    EXPECT_EQ(*again, *first) << spelling;
  }
  // Four opens of one folder leave one entry in the list and one row in the store.
  EXPECT_EQ(coordinator->list_workspaces().size(), 1u);
  EXPECT_EQ(stored_rows(), 1u);
}

// The two refusals have different messages: the file exists but is of the wrong kind, while the
// missing path gets the system's own text. Both the list and the table are checked, since an entry
// left in either would be a half-done registration.
TEST_F(WorkspacesTest, FilesAndMissingPathsAreRefusedAndChangeNothing) {
  orbivel_agent::testing::write_file(dir.path() / "notes.txt", "x");
  auto file = coordinator->open_workspace((dir.path() / "notes.txt").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "not a directory");
  auto missing = coordinator->open_workspace((dir.path() / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_TRUE(coordinator->list_workspaces().empty());
  EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(WorkspacesTest, VisibilityChangesOncePerRequestAndAnnouncesIt) {
  admit("device-1");
  auto ws = coordinator->open_workspace(dir.path().string());
  ASSERT_TRUE(ws);

  // "r1" identifies the request; the repeat below reuses it with the opposite flag, which shows
  // that the id decides and not the arguments.
  ASSERT_TRUE(coordinator->set_workspace_visibility(ws->id, true, "device-1", "r1"));
  EXPECT_EQ(notifications("device-1"), 1u);
  EXPECT_TRUE(coordinator->workspace(ws->id)->hidden);
  // The same request again, even asking the opposite, is a silent success.
  ASSERT_TRUE(coordinator->set_workspace_visibility(ws->id, false, "device-1", "r1"));
  EXPECT_EQ(notifications("device-1"), 0u);
  EXPECT_TRUE(coordinator->workspace(ws->id)->hidden);

  // A new request id is needed here: under "r1" the call would count as a repeat and never show
  // how an unknown workspace is refused.
  auto unknown =
      coordinator->set_workspace_visibility("ws-0000000000000000", true, "device-1", "r2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown workspace");
  EXPECT_EQ(notifications("device-1"), 0u);

  // Reopening a hidden folder finds it as it is; the list shows it flagged.
  auto reopened = coordinator->open_workspace(dir.path().string());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->hidden);
  // Compared as exact text, so the order of the fields is fixed as well.
  const auto payload = reply_of(offer(query("workspaces.list"))).payload;
  EXPECT_EQ(payload, R"([{"hidden":true,"workspace_id":")" + ws->id + R"(","path":")" + ws->path +
                         R"(","name":")" + ws->name + R"("}])");
}

TEST_F(WorkspacesTest, RegisteredWorkspacesSurviveARestart) {
  auto ws = coordinator->open_workspace(dir.path().string());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(coordinator->set_workspace_visibility(ws->id, true, "device-1", "r1"));
  build();
  auto loaded = coordinator->workspace(ws->id);
  ASSERT_TRUE(loaded);
  // Path, name and the hidden flag must all come back after the second build(), not just the id.
  EXPECT_EQ(*loaded, (Workspace{ws->id, ws->path, ws->name, true}));
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
