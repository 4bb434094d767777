// The sidebar of one computer: its registered workspaces and the summaries of its sessions turned
// into workspace groups, orphan sessions, the selection and header flags, with a case-insensitive
// search, collapsible groups, the folder browser's state and the bookkeeping of the operations the
// sidebar starts, so that a late or repeated result is recognised and ignored. Driven
// synchronously; no timers and no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

struct LibraryWorkspace {
  std::string id;
  std::string name;
  std::string path;
  bool hidden = false;

  friend bool operator==(const LibraryWorkspace&, const LibraryWorkspace&) = default;
};

struct LibrarySession {
  std::string id;
  std::string workspace_id;
  std::string title;
  std::string status;
  double last_activity_at = 0;
  bool needs_input = false;
  bool responding = false;
  bool unread = false;
  bool cached = false;

  friend bool operator==(const LibrarySession&, const LibrarySession&) = default;
};

struct LibrarySource {
  std::vector<LibraryWorkspace> workspaces;
  std::vector<LibrarySession> sessions;
  bool visibility_supported = false;
  std::optional<std::string> focused_session_id;
  std::optional<std::string> selected_workspace_id;
  bool connected = false;
  bool writable = false;
  bool trash_supported = false;
  bool creating = false;
  std::vector<std::string> busy_session_ids;
  bool loading = false;

  friend bool operator==(const LibrarySource&, const LibrarySource&) = default;
};

struct LibraryOperation {
  std::uint32_t token = 0;
  std::string kind;
  std::string target;
  std::optional<bool> hidden;

  friend bool operator==(const LibraryOperation&, const LibraryOperation&) = default;
};

struct LibraryDirectory {
  std::string name;
  std::string path;

  friend bool operator==(const LibraryDirectory&, const LibraryDirectory&) = default;
};

struct LibraryDirectoryListing {
  std::string path;
  std::optional<std::string> parent_path;
  std::vector<LibraryDirectory> entries;

  friend bool operator==(const LibraryDirectoryListing&, const LibraryDirectoryListing&) = default;
};

struct LibrarySessionRow {
  LibrarySession session;  // title and status are the display values
  bool selected = false;
  std::optional<std::string> indicator;
  bool can_rename = false;
  bool can_stop = false;
  bool can_trash = false;

  friend bool operator==(const LibrarySessionRow&, const LibrarySessionRow&) = default;
};

struct LibraryWorkspaceRow {
  LibraryWorkspace workspace;
  bool expanded = false;
  bool selected = false;
  bool can_create = false;
  bool can_hide = false;
  std::vector<LibrarySessionRow> sessions;

  friend bool operator==(const LibraryWorkspaceRow&, const LibraryWorkspaceRow&) = default;
};

struct LibraryHeader {
  std::uint64_t revision = 0;
  std::string query;
  bool workspaces_expanded = true;
  bool orphan_sessions_expanded = true;
  std::optional<LibrarySessionRow> selected_session;
  std::optional<std::string> selected_workspace_id;
  bool loading = false;
  bool busy = false;
  bool can_refresh = false;
  bool can_open = false;
  bool empty = false;
  bool no_results = false;
  std::optional<std::string> error;

  friend bool operator==(const LibraryHeader&, const LibraryHeader&) = default;
};

struct LibraryLists {
  std::vector<LibraryWorkspaceRow> workspaces;
  std::vector<LibraryWorkspace> registered_workspaces;
  std::vector<LibrarySessionRow> orphan_sessions;
};

struct LibraryBrowserSnapshot {
  std::uint64_t revision = 0;
  bool open = false;
  std::optional<LibraryDirectoryListing> directory;
  std::string directory_path;
  bool directory_loading = false;
  std::optional<std::string> directory_error;
};

inline constexpr std::string_view kRefreshFailed =
    "Can’t refresh workspaces and sessions. Check the computer connection and try again.";
inline constexpr std::string_view kFocusFailed = "Can’t open this session. Try again.";
inline constexpr std::string_view kHideFailed = "Can’t close this workspace. Try again.";
inline constexpr std::string_view kOpenFailed =
    "Can’t open this workspace. Check the folder and try again.";
inline constexpr std::string_view kListFailed =
    "Can’t list folders. Check the computer connection and try again.";
inline constexpr std::string_view kFolderMissing =
    "This folder doesn’t exist. Check the path and try again.";

class LibraryModel {
 public:
  void update(LibrarySource source);
  void search(std::string query);
  void toggle(const std::string& id);
  std::optional<LibraryOperation> begin(const std::string& kind, const std::string& target);
  void finish(const LibraryOperation& operation, bool failed);
  bool is_current(const LibraryOperation& operation) const;
  void path_changed(const std::string& path);
  // Without a listing the folder could not be listed; `missing` says the agent found no folder
  // at that path, which also drops the listing of the folder shown before.
  void directories_finished(const LibraryOperation& operation,
                            std::optional<LibraryDirectoryListing> listing, bool missing = false);
  void close_browser();

  LibraryHeader header() const;
  const LibraryLists& lists() const;
  LibraryBrowserSnapshot browser_snapshot() const;

  // What the workflow adds: the first catalog, its own error sentence, the browser's opening.
  void set_catalog_known();
  bool catalog_known() const { return catalog_known_; }
  void set_error(std::optional<std::string> error);
  const std::optional<std::string>& error() const { return error_; }
  void open_browser();
  bool browser_open() const { return browser_open_; }
  const std::string& directory_path() const { return directory_path_; }
  // Empties the browse slot while it holds this operation.
  void drop_browse(const LibraryOperation& operation);
  const std::optional<LibraryOperation>& browse_slot() const { return browse_; }

  const LibrarySource& source() const { return source_; }
  std::uint64_t revision() const { return revision_; }
  std::uint64_t browser_revision() const { return browser_revision_; }
  // Increases on every change of source, query, collapsed set or catalog: the lists may differ.
  std::uint64_t structure() const { return structure_; }
  // Set once the operation tokens ran out: the model is finished.
  const std::optional<std::string>& fatal() const { return fatal_; }

 private:
  struct Ordered {
    std::size_t index;  // into source_.sessions
    std::string lowered_title;
  };

  void changed(bool structural);
  std::optional<std::uint32_t> next_token();
  const std::vector<Ordered>& order() const;
  LibrarySessionRow row_of(const LibrarySession& session) const;
  std::optional<std::string> selected_workspace() const;
  std::string normalised_query() const;

  LibrarySource source_;
  std::string query_;
  std::set<std::string> collapsed_;
  std::optional<std::string> error_;
  std::optional<LibraryOperation> refresh_;
  std::optional<LibraryOperation> browse_;
  std::optional<LibraryOperation> pending_;
  std::uint32_t tokens_ = 0;
  std::optional<std::string> fatal_;
  bool browser_open_ = false;
  std::string directory_path_;
  std::optional<LibraryDirectoryListing> directory_;
  std::optional<std::string> directory_error_;
  bool catalog_known_ = false;
  std::uint64_t revision_ = 0;
  std::uint64_t browser_revision_ = 0;
  std::uint64_t structure_ = 0;

  mutable std::optional<std::vector<Ordered>> order_;
  mutable std::optional<LibraryLists> lists_;
  // What the lists decide of the header, computed with them.
  mutable std::optional<LibrarySessionRow> facts_selected_session_;
  mutable std::optional<std::string> facts_selected_workspace_;
  mutable bool facts_empty_ = false;
  mutable bool facts_no_results_ = false;
};

// The boundary's shapes.
Json library_header_json(const LibraryHeader& header);
Json library_workspace_row_json(const LibraryWorkspaceRow& row);
Json library_workspace_json(const LibraryWorkspace& workspace);
Json library_session_row_json(const LibrarySessionRow& row);
Json library_snapshot_json(const LibraryHeader& header, const LibraryLists& lists);
Json library_browser_json(const LibraryBrowserSnapshot& browser);
Json library_operation_json(const LibraryOperation& operation);
support::Result<LibrarySource> library_source_of(const Json& value);
support::Result<LibraryOperation> library_operation_of(const Json& value);
support::Result<std::vector<LibraryWorkspace>> library_workspaces_of(const Json* value);
support::Result<std::optional<LibraryDirectoryListing>> library_listing_of(const Json* value);

support::Result<std::unique_ptr<Instance>> make_library_model(const Json& args);

}  // namespace libclient
