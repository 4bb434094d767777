/*
 * Feeds library sources into the model and checks the header, lists and browser snapshot it
 * projects from them. update() hands over a new source, while search, toggles and the catalog flag
 * are kept in the model and shape the same projection. Operations run in two steps: begin()
 * returns an operation or refuses, and its result comes back through finish() or
 * directories_finished(), where it counts only if that operation is still current. Lowercasing and
 * trimming of UTF-8 text are checked first.
 */
#include "libclient/library_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libclient/unicode_lower.hpp"

namespace libclient {
namespace library_model_test {

// The needs_input, responding, unread and cached flags keep their defaults; tests that need them
// set them afterwards.
LibrarySession session(std::string id, std::string workspace, std::string title, double at,
                       std::string status = "idle") {
  LibrarySession s;
  s.id = std::move(id);
  s.workspace_id = std::move(workspace);
  s.title = std::move(title);
  s.status = std::move(status);
  s.last_activity_at = at;
  return s;
}

// A source on which operations can begin, with two visible workspaces and no sessions. Tests
// change their copy and pass it to update() again.
LibrarySource connected_source() {
  LibrarySource source;
  source.connected = true;
  source.writable = true;
  source.trash_supported = true;
  source.visibility_supported = true;
  source.workspaces = {{"w1", "Orbivel", "/src/orbivel", false},
                       {"w2", "Garden", "/src/garden", false}};
  return source;
}

// Keeps the display order, so one comparison checks both which sessions are listed and how they
// are sorted.
std::vector<std::string> ids(const std::vector<LibrarySessionRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.session.id);
  return out;
}

// Lists the groups as projected, so a search or a hidden workspace shortens the result.
std::vector<std::string> group_ids(const LibraryModel& model) {
  std::vector<std::string> out;
  for (const auto& row : model.lists().workspaces) out.push_back(row.workspace.id);
  return out;
}

TEST(UnicodeLower, LowersBeyondAsciiAndTrimsUnicodeSpace) {
  EXPECT_EQ(unicode::to_lower("ÉCOLE Straße ΣΑΣ İ"), "école straße σασ i");
  // The literal is split because a hex escape takes in every hex digit that follows: "\xffC" would
  // be read as one oversized character.
  EXPECT_EQ(unicode::to_lower("Ab\xff"
                              "C"),
            "ab\xff"
            "c");  // invalid bytes kept
  // The ideographic space and the no-break space are trimmed like ASCII blanks.
  EXPECT_EQ(unicode::trim("\u3000 \t PLAN \u00a0\n"), "PLAN");
  EXPECT_EQ(unicode::trim("   "), "");
}

TEST(LibraryModelProjection, OrdersDeduplicatesAndDisplays) {
  LibraryModel model;
  LibrarySource source = connected_source();
  // The activity times give c (9), then a and b (5 each), then d (1). The second "b" has time 99
  // and would come first if it replaced the earlier one.
  source.sessions = {session("b", "w1", "Second", 5), session("a", "w1", "First", 5),
                     session("c", "w1", "  ", 9, "running"), session("b", "w1", "Duplicate", 99),
                     session("d", "w1", "", 1, "something")};
  // These indexes follow the source order, duplicate included: 2 is "c" and 4 is "d". The rows
  // checked below are in sorted order instead.
  source.sessions[2].responding = true;
  source.sessions[4].cached = true;
  model.update(source);
  const auto& rows = model.lists().workspaces.at(0).sessions;
  // Newest first, equal times by id; the first occurrence of "b" wins.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(rows[2].session.title, "Second");
  // A title of blanks is replaced by a default one.
  EXPECT_EQ(rows[0].session.title, "New session");
  EXPECT_EQ(rows[0].session.status, "Responding");
  // The status "something" is not a known one, but being cached decides what is displayed.
  EXPECT_EQ(rows[3].session.status, "Saved history");
  EXPECT_TRUE(rows[0].can_stop);
  EXPECT_FALSE(rows[3].can_rename);  // saved history cannot be changed
}

TEST(LibraryModelProjection, StatusAndIndicatorTable) {
  struct Case {
    std::string status;
    bool needs_input, responding, unread, cached;
    std::string display;
    std::optional<std::string> indicator;
  };
  // The displayed status comes from the status text, and cached replaces it for an unknown one
  // such as "gone". The flags feed the indicator instead: with all three set, needs_input wins
  // over responding, and responding wins over unread. The statuses "running" and "awaiting_input"
  // raise an indicator even with no flag set, while "failed" alone raises none.
  const std::vector<Case> cases = {
      {"idle", false, false, false, false, "Ready", std::nullopt},
      {"running", false, false, false, false, "Responding", "Responding"},
      {"awaiting_input", false, false, false, false, "Needs input", "Needs input"},
      {"failed", false, false, false, false, "Failed", std::nullopt},
      {"error", false, false, true, false, "Failed", "Unread"},
      {"gone", false, false, false, false, "Unavailable", std::nullopt},
      {"gone", false, false, false, true, "Saved history", "Saved history"},
      {"idle", true, true, true, false, "Ready", "Needs input"},
      {"idle", false, true, true, false, "Ready", "Responding"},
  };
  for (const auto& c : cases) {
    LibraryModel model;
    LibrarySource source = connected_source();
    LibrarySession s = session("s", "w1", "T", 1, c.status);
    s.needs_input = c.needs_input;
    s.responding = c.responding;
    s.unread = c.unread;
    s.cached = c.cached;
    source.sessions = {s};
    model.update(source);
    const auto& row = model.lists().workspaces.at(0).sessions.at(0);
    EXPECT_EQ(row.session.status, c.display) << c.status;
    EXPECT_EQ(row.indicator, c.indicator) << c.status;
  }
}

TEST(LibraryModelProjection, SearchIsTrimmedCaseInsensitiveAndExpands) {
  LibraryModel model;
  LibrarySource source = connected_source();
  source.workspaces.push_back({"w3", "Planets", "/src/planets", false});
  source.sessions = {session("s1", "w1", "Release plan", 3), session("s2", "w1", "Fix tests", 2),
                     session("s3", "w2", "ÉCOLE notes", 1)};
  model.update(source);
  // Collapses the group and the whole section first, so the test can show that a search opens them
  // and that clearing it brings the collapsed state back.
  model.toggle("w1");
  model.toggle("section:workspaces");
  EXPECT_FALSE(model.header().workspaces_expanded);

  model.search("  PLAN ");
  // "w1" holds the matching title; "w3" has no session but its name matches.
  EXPECT_EQ(group_ids(model), (std::vector<std::string>{"w1", "w3"}));
  // The other session of w1, "Fix tests", is filtered out because neither its title nor the
  // workspace name matches.
  EXPECT_EQ(ids(model.lists().workspaces[0].sessions), (std::vector<std::string>{"s1"}));
  EXPECT_TRUE(model.lists().workspaces[0].expanded);
  EXPECT_TRUE(model.header().workspaces_expanded);

  model.search("garden");  // the workspace name matches every session in it
  EXPECT_EQ(group_ids(model), (std::vector<std::string>{"w2"}));
  EXPECT_EQ(ids(model.lists().workspaces[0].sessions), (std::vector<std::string>{"s3"}));
  // The title is stored as "ÉCOLE notes", so the match depends on lowercasing beyond ASCII.
  model.search("école");
  EXPECT_EQ(group_ids(model), (std::vector<std::string>{"w2"}));

  model.set_catalog_known();
  model.search("nothing like it");
  EXPECT_TRUE(model.header().no_results);
  model.search("");
  EXPECT_FALSE(model.lists().workspaces[0].expanded);  // the collapsed state is back
  EXPECT_FALSE(model.header().workspaces_expanded);
  EXPECT_EQ(model.header().query, "");
}

TEST(LibraryModelProjection, OrphansHiddenWorkspacesAndEmptyFollowTheCatalog) {
  LibraryModel model;
  LibrarySource source = connected_source();
  source.workspaces[1].hidden = true;
  // "kept" belongs to a workspace that is registered but hidden, "orphan" to one that is not
  // registered at all. Only the second kind counts as an orphan.
  source.sessions = {session("kept", "w2", "In a closed workspace", 5),
                     session("orphan", "w9", "Elsewhere", 4)};
  source.focused_session_id = "kept";
  model.update(source);
  EXPECT_TRUE(model.lists().orphan_sessions.empty());  // before the first catalog
  EXPECT_FALSE(model.header().empty);
  EXPECT_TRUE(model.lists().workspaces.at(0).sessions.empty());
  // A session of a hidden workspace is in no group, yet can be the selected one.
  ASSERT_TRUE(model.header().selected_session);
  EXPECT_EQ(model.header().selected_session->session.id, "kept");
  EXPECT_EQ(model.header().selected_workspace_id, "w2");

  model.set_catalog_known();
  // The flag alone changes the projection; no new update() is needed for the orphan to appear.
  EXPECT_EQ(ids(model.lists().orphan_sessions), (std::vector<std::string>{"orphan"}));
  // Hidden workspaces count as registered, so w2 is included here although it has no group.
  EXPECT_EQ(model.lists().registered_workspaces.size(), 2u);

  // The only workspace is hidden and there are no sessions, so nothing is left to show or select.
  // The catalog is still known from above.
  LibrarySource bare = connected_source();
  bare.workspaces = {{"w1", "Only", "/x", true}};
  model.update(bare);
  EXPECT_TRUE(model.header().empty);
  EXPECT_FALSE(model.header().selected_workspace_id);
}

TEST(LibraryModelProjection, SelectedWorkspaceRules) {
  LibraryModel model;
  LibrarySource source = connected_source();
  source.sessions = {session("s", "w2", "T", 1)};
  source.selected_workspace_id = "w2";
  model.update(source);
  EXPECT_EQ(model.header().selected_workspace_id, "w2");
  // An id that matches no workspace falls back instead of leaving the selection empty.
  source.selected_workspace_id = "w-unknown";
  model.update(source);
  EXPECT_EQ(model.header().selected_workspace_id, "w1");  // the first visible one
  // The selected id is still the unknown one, yet the result is w2: the workspace of the focused
  // session is used before the fallback to w1.
  source.focused_session_id = "s";
  model.update(source);
  EXPECT_EQ(model.header().selected_workspace_id, "w2");
  EXPECT_TRUE(model.lists().workspaces[1].selected);
  EXPECT_TRUE(model.lists().workspaces[1].sessions[0].selected);
}

TEST(LibraryModelOperations, BeginRefusesAndStaleResultsAreIgnored) {
  LibraryModel model;
  EXPECT_FALSE(model.begin("refresh", ""));  // not connected
  LibrarySource source = connected_source();
  source.sessions = {session("s", "w1", "T", 1)};
  model.update(source);

  auto refresh = model.begin("refresh", "");
  ASSERT_TRUE(refresh);
  // The refused attempt above did not use up a token, so the first operation that starts gets 1.
  EXPECT_EQ(refresh->token, 1u);
  // A second refresh is refused while one is running, whereas other operations may still begin
  // beside it.
  EXPECT_FALSE(model.begin("refresh", ""));
  EXPECT_TRUE(model.header().loading);
  EXPECT_FALSE(model.header().can_refresh);
  EXPECT_FALSE(model.begin("focus", "missing"));
  EXPECT_FALSE(model.begin("open", "   "));
  EXPECT_FALSE(model.begin("launch", "w1"));
  auto hide = model.begin("hide", "w1");
  ASSERT_TRUE(hide);
  // The operation carries the hidden state to apply, so whoever runs it need not work it out from
  // the name.
  EXPECT_EQ(hide->hidden, true);

  // A newer pending operation takes the slot: the older one's result changes nothing.
  auto focus = model.begin("focus", "s");
  ASSERT_TRUE(focus);
  const auto revision = model.revision();
  // The second argument reports failure. Had this result counted, it would have set an error and
  // changed the revision.
  model.finish(*hide, true);
  EXPECT_EQ(model.revision(), revision);
  EXPECT_FALSE(model.header().error);
  EXPECT_TRUE(model.header().busy);

  model.finish(*focus, true);
  EXPECT_EQ(model.header().error, std::string(kFocusFailed));
  // The refresh was not displaced by hide or focus, so its failure still counts and replaces the
  // focus error.
  model.finish(*refresh, true);
  EXPECT_EQ(model.header().error, std::string(kRefreshFailed));
  EXPECT_FALSE(model.header().loading);

  auto again = model.begin("focus", "s");  // a new operation clears the error
  EXPECT_FALSE(model.header().error);
  // Success is what moves the focus: the model writes the session id into its own source, and the
  // selection follows from it.
  model.finish(*again, false);
  EXPECT_EQ(model.source().focused_session_id, "s");
  EXPECT_EQ(model.header().selected_session->session.id, "s");

  source.workspaces[1].hidden = true;
  model.update(source);
  model.toggle("w2");
  // Selecting a hidden workspace also asks for it to be shown, so the operation carries hidden as
  // false.
  auto show = model.begin("workspace", "w2");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->hidden, false);
  model.finish(*show, false);
  EXPECT_EQ(model.source().selected_workspace_id, "w2");
  EXPECT_FALSE(model.source().focused_session_id);

  // Started before the connection drops, so that there is a pending operation to lose.
  auto pending = model.begin("open", "/src/new");
  source.connected = false;
  model.update(source);  // a disconnection drops every operation
  EXPECT_FALSE(model.is_current(*pending));
  EXPECT_FALSE(model.header().busy);
}

TEST(LibraryModelBrowser, ListingsFollowThePath) {
  LibraryModel model;
  model.update(connected_source());
  model.open_browser();
  auto first = model.begin("browse", "/home");
  ASSERT_TRUE(first);
  EXPECT_TRUE(model.browser_snapshot().directory_loading);
  // The listing holds the folder, its parent and its subfolders, here "/home", "/" and "me".
  LibraryDirectoryListing home{"/home", "/", {{"me", "/home/me"}}};
  model.directories_finished(*first, home);
  EXPECT_EQ(model.browser_snapshot().directory, home);
  EXPECT_EQ(model.browser_snapshot().directory_path, "/home");

  auto second = model.begin("browse", "/home/me");
  model.path_changed("/elsewhere");  // the listing that arrives now is for another path
  // The result belongs to "/home/me" while the path now reads "/elsewhere", so both the old
  // listing and the typed path stay.
  model.directories_finished(*second, LibraryDirectoryListing{"/home/me", "/home", {}});
  EXPECT_EQ(model.browser_snapshot().directory, home);
  EXPECT_EQ(model.browser_snapshot().directory_path, "/elsewhere");

  auto third = model.begin("browse", "/elsewhere");
  // No listing means that the request failed. Without the extra flag the error is the general one.
  model.directories_finished(*third, std::nullopt);
  EXPECT_EQ(model.browser_snapshot().directory_error, std::string(kListFailed));
  EXPECT_EQ(model.browser_snapshot().directory, home);  // the previous listing stays

  // A folder that is not there says so, and the listing of another folder goes.
  auto missing = model.begin("browse", "/elsewhere");
  // The last argument says that the folder does not exist, which is told apart from a listing that
  // merely failed.
  model.directories_finished(*missing, std::nullopt, true);
  EXPECT_EQ(model.browser_snapshot().directory_error, std::string(kFolderMissing));
  EXPECT_FALSE(model.browser_snapshot().directory);
  EXPECT_EQ(model.browser_snapshot().directory_path, "/elsewhere");

  auto open = model.begin("open", "/elsewhere");
  model.close_browser();
  // An open started from the browser ends with it, so a late result is no longer current.
  EXPECT_FALSE(model.is_current(*open));
  const auto closed = model.browser_snapshot();
  EXPECT_FALSE(closed.open);
  EXPECT_EQ(closed.directory_path, "");
  EXPECT_FALSE(closed.directory);
  // Closing a browser that is already closed must not count as a change, so the revision is
  // compared across the second call.
  const auto revision = model.browser_revision();
  model.close_browser();  // already closed and empty
  EXPECT_EQ(model.browser_revision(), revision);
}

}  // namespace library_model_test
}  // namespace libclient
