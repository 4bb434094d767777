/*
 * Keeps the state behind a page that lists workspaces with their sessions, and turns it into rows,
 * flags and JSON. A source arrives whole through update, while the query, the folded sections and
 * the running operations are kept beside it; lists() joins them on demand and caches the result
 * until a structural change drops it. Work is bracketed by begin, which issues a token, and finish
 * or directories_finished, which act only while that operation still sits in its slot. The folder
 * browser counts its revisions apart from the lists. At the end an adapter maps named calls with
 * JSON arguments onto the model.
 */
#include "libclient/library_model.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "libclient/unicode_lower.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace library_io {

using Text = std::optional<std::string>;

using fields::refuse;

// A non-object, an absent name and a value of another type all give the same error, so callers
// need no object check of their own first.
support::Result<std::string> text_at(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (!value || !value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return *value->if_string();
}

support::Result<bool> flag_at(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (!value || !value->if_bool())
    return support::fail("invalid_argument", std::string(name) + " must be a boolean");
  return *value->if_bool();
}

// Absent or null is no text.
support::Result<Text> optional_text_at(const Json& object, std::string_view name) {
  // A non-object counts as absent here and succeeds with no text, unlike text_at. A caller that
  // must refuse non-objects has to do so through another field.
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (!value || value->is_null()) return Text{};
  if (!value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return Text{*value->if_string()};
}

// A JSON number may be held as unsigned, signed or floating, so all three are tried. Integers
// beyond 2^53 can lose precision in the double.
support::Result<double> number_at(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (value) {
    if (const auto* u = value->if_u64()) return static_cast<double>(*u);
    if (const auto* i = value->if_i64()) return static_cast<double>(*i);
    if (const auto* d = value->if_f64()) return *d;
  }
  return support::fail("invalid_argument", std::string(name) + " must be a number");
}

// No text leaves the key out instead of writing null; optional_text_at reads both forms back
// alike.
void put_text(Json& object, std::string_view key, const Text& text) {
  if (text) object[key] = Json(*text);
}

// A number as the page holds it: integers stay integers.
Json number_json(double value) {
  // 9007199254740991 is 2^53 - 1, the end of the range where a double holds each integer exactly.
  // The range is tested before the cast because converting a double that does not fit the integer
  // type is undefined. 1700.0 casts to 1700, compares equal and becomes an integer; 1700.5 also
  // casts to 1700, differs and stays a double. NaN fails the comparisons and reaches the last
  // return.
  if (value >= 0 && value <= 9007199254740991.0 &&
      value == static_cast<double>(static_cast<std::uint64_t>(value)))
    return Json(static_cast<std::uint64_t>(value));
  if (value < 0 && value >= -9007199254740991.0 &&
      value == static_cast<double>(static_cast<std::int64_t>(value)))
    return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

}  // namespace library_io

using library_io::flag_at;
using library_io::number_at;
using library_io::optional_text_at;
using library_io::put_text;
using library_io::text_at;

namespace {

using fields::blank;

// The cached flag is looked at only after the known states, so an idle session reads "Ready" even
// when it is cached.
std::string display_status(const LibrarySession& session) {
  const std::string& s = session.status;
  if (s == "idle") return "Ready";
  if (s == "running") return "Responding";
  if (s == "awaiting_input") return "Needs input";
  if (s == "failed" || s == "error") return "Failed";
  return session.cached ? "Saved history" : "Unavailable";
}

// The first match wins: a session that is both responding and unread shows "Responding". For the
// first two, either the flag or the status is enough.
std::optional<std::string> indicator_of(const LibrarySession& session) {
  if (session.needs_input || session.status == "awaiting_input") return "Needs input";
  if (session.responding || session.status == "running") return "Responding";
  if (session.unread) return "Unread";
  if (session.cached) return "Saved history";
  return std::nullopt;
}

// The cached order and lowered titles still hold when only the sessions' flags changed.
bool same_order(const std::vector<LibrarySession>& a, const std::vector<LibrarySession>& b) {
  // Compared position by position because the cached entries hold indexes into the session vector.
  // The same sessions in another sequence would leave those indexes pointing at the wrong ones.
  if (a.size() != b.size()) return false;
  for (std::size_t n = 0; n < a.size(); ++n) {
    if (a[n].id != b[n].id || a[n].title != b[n].title ||
        a[n].last_activity_at != b[n].last_activity_at)
      return false;
  }
  return true;
}

}  // namespace

// revision_ moves on each call, structure_ only when the lists may differ. Dropping lists_ also
// makes the facts_ members stale, since lists() fills them in the same pass.
void LibraryModel::changed(bool structural) {
  ++revision_;
  if (structural) {
    ++structure_;
    lists_.reset();
  }
}

// The token space ends the model for good: every later call of the page fails with the sentence.
std::optional<std::uint32_t> LibraryModel::next_token() {
  // The count stops at 4294967295 instead of wrapping, because a token given out twice could let a
  // late finish match a newer operation.
  if (tokens_ == std::numeric_limits<std::uint32_t>::max()) {
    fatal_ = "library operation space exhausted";
    return std::nullopt;
  }
  return ++tokens_;
}

void LibraryModel::update(LibrarySource source) {
  // An equal source leaves the revisions and caches alone, so a repeated push costs no rebuild.
  if (source == source_) return;
  // This flag and the order check both need the old source_, so they come before the move that
  // replaces it.
  const bool disconnected = source_.connected && !source.connected;
  if (!same_order(source.sessions, source_.sessions)) order_.reset();
  source_ = std::move(source);
  // Only the step from connected to disconnected counts. The running operations are forgotten
  // whatever their kind, so a later finish for one no longer matches and is ignored. The browser
  // revision moves because directory_loading may have turned false.
  if (disconnected) {
    refresh_.reset();
    browse_.reset();
    pending_.reset();
    ++browser_revision_;
  }
  changed(true);
}

void LibraryModel::search(std::string query) {
  // The raw text is compared and stored; trimming and lowering wait for normalised_query(). An
  // added trailing space is therefore a change, though it finds the same rows.
  if (query == query_) return;
  query_ = std::move(query);
  changed(true);
}

void LibraryModel::toggle(const std::string& id) {
  // Ids that are neither a section nor a workspace in the source are ignored. An id already in
  // collapsed_ stays there when its workspace leaves the source, so a workspace that returns is
  // still folded.
  bool accepted = id == "section:workspaces" || id == "section:orphans";
  for (const auto& workspace : source_.workspaces) accepted = accepted || workspace.id == id;
  if (!accepted) return;
  // erase gives the number removed: 1 means the id was folded and is now open, 0 means it was open
  // and is folded here.
  if (!collapsed_.erase(id)) collapsed_.insert(id);
  changed(true);
}

// Tests the kind against the present source, takes a token and stores the operation in its slot.
// No value means that it did not start: a condition failed, the kind is unknown or the tokens ran
// out. The slots and error_ are then as before.
std::optional<LibraryOperation> LibraryModel::begin(const std::string& kind,
                                                    const std::string& target) {
  const LibrarySource& s = source_;
  const auto workspace = std::find_if(s.workspaces.begin(), s.workspaces.end(),
                                      [&](const auto& w) { return w.id == target; });
  const bool registered = workspace != s.workspaces.end();
  const bool may_hide = s.connected && s.writable && s.visibility_supported;
  // Kinds other than refresh and browse share pending_. A new one replaces the one before it,
  // which then stops being current, so its finish is ignored.
  std::optional<LibraryOperation>* slot = &pending_;
  std::optional<bool> hidden;
  if (kind == "refresh") {
    // Refresh is the one kind that does not start while its predecessor is still running; the
    // others take over the slot.
    if (!s.connected || refresh_) return std::nullopt;
    slot = &refresh_;
  } else if (kind == "browse") {
    if (!s.connected) return std::nullopt;
    slot = &browse_;
  } else if (kind == "focus") {
    // Focus needs no connection, only a session with this id in the source.
    if (std::none_of(s.sessions.begin(), s.sessions.end(),
                     [&](const auto& session) { return session.id == target; }))
      return std::nullopt;
  } else if (kind == "hide") {
    if (!registered || !may_hide) return std::nullopt;
    // hidden carries the visibility the operation asks for: true here, false when a hidden
    // workspace is chosen, and no value when visibility stays as it is.
    hidden = true;
  } else if (kind == "open") {
    if (!s.connected || blank(target)) return std::nullopt;
  } else if (kind == "workspace") {
    if (!registered) return std::nullopt;
    // Choosing a hidden workspace also asks to show it, so it needs the same conditions as hiding.
    // A visible one can be chosen even while disconnected.
    if (workspace->hidden) {
      if (!may_hide) return std::nullopt;
      hidden = false;
    }
  } else {
    return std::nullopt;
  }
  // Taken after all the checks, so a refused call uses up no token.
  const auto token = next_token();
  if (!token) return std::nullopt;
  LibraryOperation operation{*token, kind, target, hidden};
  *slot = operation;
  // Starting an operation clears the last message, even one left by another kind.
  error_.reset();
  if (kind == "browse") {
    directory_error_.reset();
    ++browser_revision_;
  }
  // Not structural: the slots and error_ feed only the header, so the cached lists still hold.
  changed(false);
  return operation;
}

bool LibraryModel::is_current(const LibraryOperation& operation) const {
  // An empty optional never equals a value, so empty slots need no test of their own.
  return refresh_ == operation || pending_ == operation || browse_ == operation;
}

void LibraryModel::finish(const LibraryOperation& operation, bool failed) {
  // An operation that was replaced or dropped in the meantime changes nothing when its answer
  // comes late.
  if (!is_current(operation)) return;
  // A browse ended here counts as having brought no listing, whatever failed says. Its entries can
  // only come in through directories_finished.
  if (operation.kind == "browse") {
    directories_finished(operation, std::nullopt);
    return;
  }
  (operation.kind == "refresh" ? refresh_ : pending_).reset();
  bool structural = false;
  // A failure leaves the selection as it was and sets only the message; "open" and "workspace"
  // share the last one.
  if (failed) {
    const std::string_view& kind = operation.kind;
    error_ = std::string(kind == "refresh" ? kRefreshFailed
                         : kind == "focus" ? kFocusFailed
                         : kind == "hide"  ? kHideFailed
                                           : kOpenFailed);
  } else if (operation.kind == "focus") {
    // The session may have left the source since begin, and then the focus stays as it was. The
    // workspace is taken from the session found, so that focus and selection agree.
    for (const auto& session : source_.sessions) {
      if (session.id != operation.target) continue;
      source_.focused_session_id = operation.target;
      source_.selected_workspace_id = session.workspace_id;
      structural = true;
      break;
    }
  } else if (operation.kind == "workspace") {
    // The focus has to go, because selected_workspace() prefers the workspace of the focused
    // session and would override this choice. The workspace's own hidden flag is not touched here;
    // it comes with the source.
    source_.selected_workspace_id = operation.target;
    source_.focused_session_id.reset();
    collapsed_.erase(operation.target);
    structural = true;
  }
  changed(structural);
}

void LibraryModel::path_changed(const std::string& path) {
  // Entering another path abandons the running browse, so its answer cannot overwrite what was
  // entered. The directory shown stays until a listing or a close replaces it. revision_ stays
  // put, as the header holds nothing about browsing.
  if (path == directory_path_) return;
  browse_.reset();
  directory_path_ = path;
  ++browser_revision_;
}

void LibraryModel::directories_finished(const LibraryOperation& operation,
                                        std::optional<LibraryDirectoryListing> listing,
                                        bool missing) {
  // Only the browse slot counts, so the answer to an earlier, replaced browse is dropped here.
  if (!browse_ || !(*browse_ == operation)) return;
  browse_.reset();
  // A listing wins even if missing is set. Without one, a missing folder clears the directory
  // shown, while another failure keeps the old entries beside the message.
  if (listing) {
    // The path is copied first, because the next line moves the listing away.
    directory_path_ = listing->path;
    directory_ = std::move(listing);
    directory_error_.reset();
  } else if (missing) {
    directory_.reset();
    directory_error_ = std::string(kFolderMissing);
  } else {
    directory_error_ = std::string(kListFailed);
  }
  ++browser_revision_;
}

void LibraryModel::close_browser() {
  const bool open_pending = pending_ && pending_->kind == "open";
  // A browser that is already closed and blank returns early, so a repeated close does not move
  // the revision.
  if (!browser_open_ && !browse_ && !directory_ && !directory_error_ && directory_path_.empty() &&
      !open_pending)
    return;
  // Closing gives up a running "open", whose finish is then ignored; other kinds in pending_ carry
  // on. The header's busy flag falls with it, hence the changed(false).
  if (open_pending) {
    pending_.reset();
    changed(false);
  }
  browse_.reset();
  directory_.reset();
  directory_error_.reset();
  browser_open_ = false;
  directory_path_.clear();
  ++browser_revision_;
}

void LibraryModel::open_browser() {
  browser_open_ = true;
  ++browser_revision_;
}

void LibraryModel::drop_browse(const LibraryOperation& operation) {
  // Gives up the browse without a message, where finish would set one. If a newer browse holds the
  // slot, nothing happens.
  if (browse_ && *browse_ == operation) {
    browse_.reset();
    ++browser_revision_;
  }
}

void LibraryModel::set_catalog_known() {
  // One way only. While the catalog is not known, lists() holds back sessions without a registered
  // workspace, and the header reports neither empty nor no_results.
  if (catalog_known_) return;
  catalog_known_ = true;
  changed(true);
}

void LibraryModel::set_error(std::optional<std::string> error) {
  if (error == error_) return;
  error_ = std::move(error);
  changed(false);
}

LibraryBrowserSnapshot LibraryModel::browser_snapshot() const {
  // The values are positional, so their order has to follow the members of LibraryBrowserSnapshot.
  // A filled browse slot is what counts as loading.
  return {browser_revision_, browser_open_,       directory_,
          directory_path_,   browse_.has_value(), directory_error_};
}

std::string LibraryModel::normalised_query() const {
  // A query of nothing but spaces becomes empty and so counts as no search. Titles and names go
  // through the same to_lower, which makes matching ignore case.
  return unicode::to_lower(unicode::trim(query_));
}

// Newest activity comes first and ids break ties, so the result does not hang on the source's
// sequence. Sessions c at 5, b at 9 and a at 9 come out as a, b, c, held as indexes 2, 1, 0. The
// indexes fit source_.sessions only while same_order holds, which is why update resets order_
// otherwise.
const std::vector<LibraryModel::Ordered>& LibraryModel::order() const {
  if (order_) return *order_;
  std::vector<Ordered> order;
  // The views point at the ids inside source_.sessions, which does not change during this call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(source_.sessions.size());
  order.reserve(source_.sessions.size());
  const auto& all = source_.sessions;
  for (std::size_t n = 0; n < all.size(); ++n) {
    // Of several sessions with one id, the first in the source is kept.
    if (!seen.insert(all[n].id).second) continue;
    order.push_back({n, unicode::to_lower(all[n].title)});
  }
  std::sort(order.begin(), order.end(), [&](const Ordered& a, const Ordered& b) {
    const double x = all[a.index].last_activity_at;
    const double y = all[b.index].last_activity_at;
    if (x != y) return x > y;
    return all[a.index].id < all[b.index].id;
  });
  order_ = std::move(order);
  return *order_;
}

LibrarySessionRow LibraryModel::row_of(const LibrarySession& session) const {
  LibrarySessionRow row;
  // The row owns a copy, so its title and status can be swapped for display text without touching
  // source_. The indicator and flags below are read from the original, since the copy's status is
  // no longer the raw one.
  row.session = session;
  if (blank(session.title)) row.session.title = "New session";
  row.session.status = display_status(session);
  row.selected = source_.focused_session_id == session.id;
  row.indicator = indicator_of(session);
  const auto& busy = source_.busy_session_ids;
  // can_stop and can_trash build on this, so a lost connection, a read-only source, a cached
  // session or a busy one turns all three off.
  row.can_rename = source_.connected && source_.writable && !session.cached &&
                   std::find(busy.begin(), busy.end(), session.id) == busy.end();
  row.can_stop = row.can_rename && session.responding;
  row.can_trash = row.can_rename && source_.trash_supported;
  return row;
}

std::optional<std::string> LibraryModel::selected_workspace() const {
  const LibrarySource& s = source_;
  // The focused session decides first, then the explicit selection, then the first visible
  // workspace. The id from the session is returned even if that workspace is hidden or not
  // registered.
  if (s.focused_session_id) {
    for (const auto& session : s.sessions) {
      if (session.id == *s.focused_session_id) return session.workspace_id;
    }
  }
  if (s.selected_workspace_id) {
    for (const auto& workspace : s.workspaces) {
      if (workspace.id != *s.selected_workspace_id) continue;
      // A focus id that is still set here matched no session, or the loop above would have
      // returned. In that case a hidden selection is kept; without a focus id it gives way to the
      // first visible workspace.
      if (!workspace.hidden || s.focused_session_id) return workspace.id;
      break;
    }
  }
  for (const auto& workspace : s.workspaces) {
    if (!workspace.hidden) return workspace.id;
  }
  return std::nullopt;
}

const LibraryLists& LibraryModel::lists() const {
  // The reference returned stays good until the next structural change, which resets lists_.
  if (lists_) return *lists_;
  const std::string query = normalised_query();
  const auto& sessions = order();

  LibraryLists lists;
  // The index counts positions in registered_workspaces, not in the source, because repeated ids
  // are skipped: ids a, a, b give a -> 0 and b -> 1. The keys are views into source_.workspaces
  // and hold for this call.
  std::unordered_map<std::string_view, std::size_t> registered;  // id -> index
  for (const auto& workspace : source_.workspaces) {
    if (registered.emplace(workspace.id, lists.registered_workspaces.size()).second)
      lists.registered_workspaces.push_back(workspace);
  }
  const std::optional<std::string> selected = selected_workspace();

  std::vector<std::string> lowered_names;
  lowered_names.reserve(lists.registered_workspaces.size());
  // Without a query no name is searched, so empty strings just keep the indexes in step and spare
  // the lowering.
  for (const auto& workspace : lists.registered_workspaces)
    lowered_names.push_back(query.empty() ? std::string() : unicode::to_lower(workspace.name));

  // One bucket for each registered workspace, at the same index. Filling them in the order of
  // order() leaves each bucket sorted.
  std::vector<std::vector<LibrarySessionRow>> buckets(lists.registered_workspaces.size());
  bool every_registered = true;
  std::string text;
  for (const auto& entry : sessions) {
    const LibrarySession& session = source_.sessions[entry.index];
    const auto found = registered.find(session.workspace_id);
    const bool is_orphan = found == registered.end();
    // Noted before the filters, so that a session outside the registered workspaces counts against
    // the empty state even when the query leaves it out.
    if (is_orphan) every_registered = false;
    if (!is_orphan && lists.registered_workspaces[found->second].hidden) continue;
    if (is_orphan && !catalog_known_) continue;
    if (!query.empty()) {
      // Title and workspace name are joined by a space, so a query can span both: "Fix login" in
      // "Server" gives "fix login server", which "login server" matches. A matching name alone
      // therefore keeps all sessions of its workspace. An orphan has only its title to match.
      text = entry.lowered_title;
      text += ' ';
      if (!is_orphan) text += lowered_names[found->second];
      if (text.find(query) == std::string::npos) continue;
    }
    (is_orphan ? lists.orphan_sessions : buckets[found->second]).push_back(row_of(session));
  }

  const bool can_create = source_.connected && source_.writable && !source_.creating;
  const bool can_hide = source_.connected && source_.writable && source_.visibility_supported;
  bool any_visible = false;
  for (std::size_t n = 0; n < lists.registered_workspaces.size(); ++n) {
    const LibraryWorkspace& workspace = lists.registered_workspaces[n];
    if (workspace.hidden) continue;
    // Set before the query test, because it tells of the source and not of the hits; a search that
    // finds nothing must not read as an empty library.
    any_visible = true;
    // A workspace stays for a matching session or for its own name, so one with a matching name is
    // shown even without sessions.
    if (!query.empty() && buckets[n].empty() && lowered_names[n].find(query) == std::string::npos)
      continue;
    LibraryWorkspaceRow row;
    row.workspace = workspace;
    // A search opens the row without altering collapsed_, so the folding comes back once the query
    // is cleared.
    row.expanded = !collapsed_.contains(workspace.id) || !query.empty();
    row.selected = selected == workspace.id;
    row.can_create = can_create;
    row.can_hide = can_hide;
    row.sessions = std::move(buckets[n]);
    lists.workspaces.push_back(std::move(row));
  }
  lists_ = std::move(lists);

  // The facts_ members belong to the same pass as lists_ and hold just as long. They are kept for
  // header().
  facts_selected_workspace_ = selected;
  facts_selected_session_.reset();
  if (source_.focused_session_id) {
    // Walks the whole order and not the filtered rows, so the focused session is reported even
    // when the query or a hidden workspace keeps it off the lists.
    for (const auto& entry : sessions) {
      if (source_.sessions[entry.index].id == *source_.focused_session_id) {
        facts_selected_session_ = row_of(source_.sessions[entry.index]);
        break;
      }
    }
  }
  // Hidden workspaces do not count, so a source with nothing but hidden ones and their sessions is
  // empty. Searching an empty library sets both flags.
  facts_empty_ = catalog_known_ && !any_visible && every_registered;
  facts_no_results_ = catalog_known_ && !query.empty() && lists_->workspaces.empty() &&
                      lists_->orphan_sessions.empty();
  return *lists_;
}

LibraryHeader LibraryModel::header() const {
  // Called for its side effect: it refills the facts_ members read below if a change has dropped
  // the cache.
  lists();
  LibraryHeader header;
  header.revision = revision_;
  header.query = query_;
  // Judged by the trimmed query, while header.query returns the text as it was typed.
  const bool searching = !normalised_query().empty();
  header.workspaces_expanded = !collapsed_.contains("section:workspaces") || searching;
  header.orphan_sessions_expanded = !collapsed_.contains("section:orphans") || searching;
  header.selected_session = facts_selected_session_;
  header.selected_workspace_id = facts_selected_workspace_;
  // A refresh shows as loading and the kinds in pending_ as busy; a browse shows only in the
  // browser snapshot.
  header.loading = source_.loading || refresh_.has_value();
  header.busy = pending_.has_value();
  header.can_refresh = source_.connected && !refresh_;
  header.can_open = source_.connected;
  header.empty = facts_empty_;
  header.no_results = facts_no_results_;
  header.error = error_;
  return header;
}

// --- The boundary's shapes ---------------------------------------------------------------------

Json library_workspace_json(const LibraryWorkspace& workspace) {
  Json value;
  value["id"] = Json(workspace.id);
  value["name"] = Json(workspace.name);
  value["path"] = Json(workspace.path);
  value["hidden"] = Json(workspace.hidden);
  return value;
}

Json library_session_row_json(const LibrarySessionRow& row) {
  const LibrarySession& s = row.session;
  Json session;
  session["id"] = Json(s.id);
  session["workspace_id"] = Json(s.workspace_id);
  session["title"] = Json(s.title);
  session["status"] = Json(s.status);
  // number_json keeps a whole time such as 1700 an integer in the output instead of a floating
  // number.
  session["last_activity_at"] = library_io::number_json(s.last_activity_at);
  session["needs_input"] = Json(s.needs_input);
  session["responding"] = Json(s.responding);
  session["unread"] = Json(s.unread);
  session["cached"] = Json(s.cached);
  Json value;
  value["session"] = std::move(session);
  value["selected"] = Json(row.selected);
  put_text(value, "indicator", row.indicator);
  value["can_rename"] = Json(row.can_rename);
  value["can_stop"] = Json(row.can_stop);
  value["can_trash"] = Json(row.can_trash);
  return value;
}

Json library_workspace_row_json(const LibraryWorkspaceRow& row) {
  Json value;
  value["workspace"] = library_workspace_json(row.workspace);
  value["expanded"] = Json(row.expanded);
  value["selected"] = Json(row.selected);
  value["can_create"] = Json(row.can_create);
  value["can_hide"] = Json(row.can_hide);
  // Set up front so that a workspace without sessions still yields an empty list and not an absent
  // key.
  value["sessions"] = Json(support::json::Array{});
  for (const auto& session : row.sessions)
    value["sessions"].push_back(library_session_row_json(session));
  return value;
}

Json library_header_json(const LibraryHeader& header) {
  Json value;
  value["revision"] = Json(header.revision);
  value["query"] = Json(header.query);
  value["workspaces_expanded"] = Json(header.workspaces_expanded);
  value["orphan_sessions_expanded"] = Json(header.orphan_sessions_expanded);
  // The key is absent when nothing is focused or the focused id matches no session.
  if (header.selected_session)
    value["selected_session"] = library_session_row_json(*header.selected_session);
  put_text(value, "selected_workspace_id", header.selected_workspace_id);
  value["loading"] = Json(header.loading);
  value["busy"] = Json(header.busy);
  value["can_refresh"] = Json(header.can_refresh);
  value["can_open"] = Json(header.can_open);
  value["empty"] = Json(header.empty);
  value["no_results"] = Json(header.no_results);
  put_text(value, "error", header.error);
  return value;
}

Json library_snapshot_json(const LibraryHeader& header, const LibraryLists& lists) {
  // The list keys are added to the header's own object. Both arguments have to come from the same
  // state of the model for selection, flags and rows to agree.
  Json value = library_header_json(header);
  value["workspaces"] = Json(support::json::Array{});
  for (const auto& row : lists.workspaces)
    value["workspaces"].push_back(library_workspace_row_json(row));
  value["registered_workspaces"] = Json(support::json::Array{});
  for (const auto& workspace : lists.registered_workspaces)
    value["registered_workspaces"].push_back(library_workspace_json(workspace));
  value["orphan_sessions"] = Json(support::json::Array{});
  for (const auto& row : lists.orphan_sessions)
    value["orphan_sessions"].push_back(library_session_row_json(row));
  return value;
}

Json library_browser_json(const LibraryBrowserSnapshot& browser) {
  Json value;
  value["revision"] = Json(browser.revision);
  value["open"] = Json(browser.open);
  // After a failed listing the earlier directory can stand here together with directory_error,
  // since directories_finished keeps it unless the folder is missing.
  if (browser.directory) {
    Json listing;
    listing["path"] = Json(browser.directory->path);
    put_text(listing, "parent_path", browser.directory->parent_path);
    listing["entries"] = Json(support::json::Array{});
    for (const auto& entry : browser.directory->entries) {
      Json item;
      item["name"] = Json(entry.name);
      item["path"] = Json(entry.path);
      listing["entries"].push_back(std::move(item));
    }
    value["directory"] = std::move(listing);
  }
  value["directory_path"] = Json(browser.directory_path);
  value["directory_loading"] = Json(browser.directory_loading);
  put_text(value, "directory_error", browser.directory_error);
  return value;
}

Json library_operation_json(const LibraryOperation& operation) {
  Json value;
  value["token"] = Json(operation.token);
  value["kind"] = Json(operation.kind);
  value["target"] = Json(operation.target);
  // Left out when there is no value, which library_operation_of reads back as none. An operation
  // so survives the trip through JSON unchanged and can still be matched against its slot.
  if (operation.hidden) value["hidden"] = Json(*operation.hidden);
  return value;
}

support::Result<LibraryOperation> library_operation_of(const Json& value) {
  if (!value.is_object()) return support::fail("invalid_argument", "LibraryOperation expected");
  const Json* token = value.find("token");
  // The range is tested before the narrowing cast further down, which would wrap: 4294967297 would
  // turn into 1 and could pass for another operation's token.
  if (!token || !token->if_u64() || *token->if_u64() > std::numeric_limits<std::uint32_t>::max())
    return support::fail("invalid_argument", "LibraryOperation: token must be a 32-bit number");
  auto kind = text_at(value, "kind");
  if (!kind) return support::unexpected(prefixed("LibraryOperation: ", kind.error()));
  auto target = text_at(value, "target");
  if (!target) return support::unexpected(prefixed("LibraryOperation: ", target.error()));
  LibraryOperation operation{static_cast<std::uint32_t>(*token->if_u64()), std::move(*kind),
                             std::move(*target), std::nullopt};
  if (const Json* hidden = value.find("hidden"); hidden && !hidden->is_null()) {
    if (!hidden->if_bool())
      return support::fail("invalid_argument", "LibraryOperation: hidden must be a boolean");
    operation.hidden = *hidden->if_bool();
  }
  return operation;
}

support::Result<std::vector<LibraryWorkspace>> library_workspaces_of(const Json* value) {
  // Takes the result of find as it is, so a null pointer stands for an absent key.
  if (!value || !value->if_array())
    return support::fail("invalid_argument", "workspaces must be a list");
  std::vector<LibraryWorkspace> workspaces;
  for (const auto& item : *value->if_array()) {
    auto id = text_at(item, "id");
    auto name = text_at(item, "name");
    auto path = text_at(item, "path");
    auto hidden = flag_at(item, "hidden");
    // All four fields are read before the first test, so the order of these tests decides which
    // error is reported when several are bad.
    if (!id) return support::unexpected(prefixed("LibraryWorkspace: ", id.error()));
    if (!name) return support::unexpected(prefixed("LibraryWorkspace: ", name.error()));
    if (!path) return support::unexpected(prefixed("LibraryWorkspace: ", path.error()));
    if (!hidden) return support::unexpected(prefixed("LibraryWorkspace: ", hidden.error()));
    workspaces.push_back({std::move(*id), std::move(*name), std::move(*path), *hidden});
  }
  return workspaces;
}

namespace {

support::Result<LibrarySession> session_of(const Json& item) {
  LibrarySession session;
  // Each name is paired with the member it fills, so the loop writes straight into session. The
  // first entry spells out std::pair to fix the element type; the braces after it convert to that
  // type.
  for (auto [name, field] : {std::pair{"id", &session.id},
                             {"workspace_id", &session.workspace_id},
                             {"title", &session.title},
                             {"status", &session.status}}) {
    auto text = text_at(item, name);
    if (!text) return support::unexpected(prefixed("LibrarySession: ", text.error()));
    *field = std::move(*text);
  }
  auto at = number_at(item, "last_activity_at");
  if (!at) return support::unexpected(prefixed("LibrarySession: ", at.error()));
  session.last_activity_at = *at;
  for (auto [name, field] : {std::pair{"needs_input", &session.needs_input},
                             {"responding", &session.responding},
                             {"unread", &session.unread},
                             {"cached", &session.cached}}) {
    auto flag = flag_at(item, name);
    if (!flag) return support::unexpected(prefixed("LibrarySession: ", flag.error()));
    *field = *flag;
  }
  return session;
}

}  // namespace

// Reading stops at the first bad field and returns only an error, so a half-filled source never
// reaches update.
support::Result<LibrarySource> library_source_of(const Json& value) {
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "LibrarySource expected: " + why);
  };
  if (!value.is_object()) return fail("not an object");
  LibrarySource source;
  auto workspaces = library_workspaces_of(value.find("workspaces"));
  // Only the message of an inner error is kept; the code becomes invalid_argument and the text
  // gains the LibrarySource prefix.
  if (!workspaces) return fail(workspaces.error().message);
  source.workspaces = std::move(*workspaces);
  const Json* sessions = value.find("sessions");
  if (!sessions || !sessions->if_array()) return fail("sessions must be a list");
  source.sessions.reserve(sessions->if_array()->size());
  for (const auto& item : *sessions->if_array()) {
    auto session = session_of(item);
    if (!session) return fail(session.error().message);
    source.sessions.push_back(std::move(*session));
  }
  for (auto [name, field] : {std::pair{"visibility_supported", &source.visibility_supported},
                             {"connected", &source.connected},
                             {"writable", &source.writable},
                             {"trash_supported", &source.trash_supported},
                             {"creating", &source.creating},
                             {"loading", &source.loading}}) {
    auto flag = flag_at(value, name);
    if (!flag) return fail(flag.error().message);
    *field = *flag;
  }
  auto focused = optional_text_at(value, "focused_session_id");
  if (!focused) return fail(focused.error().message);
  source.focused_session_id = std::move(*focused);
  auto selected = optional_text_at(value, "selected_workspace_id");
  if (!selected) return fail(selected.error().message);
  source.selected_workspace_id = std::move(*selected);
  const Json* busy = value.find("busy_session_ids");
  if (!busy || !busy->if_array()) return fail("busy_session_ids must be a list");
  for (const auto& id : *busy->if_array()) {
    if (!id.if_string()) return fail("busy_session_ids must hold texts");
    source.busy_session_ids.push_back(*id.if_string());
  }
  return source;
}

support::Result<std::optional<LibraryDirectoryListing>> library_listing_of(const Json* value) {
  // No value is a valid answer here and means that there is no listing; the error is kept for a
  // value of the wrong shape.
  if (!value || value->is_null()) return std::optional<LibraryDirectoryListing>{};
  const auto fail = [](const std::string& why) {
    return support::fail("invalid_argument", "LibraryDirectoryListing expected: " + why);
  };
  // This also turns down a value that is not an object, which optional_text_at would let pass, so
  // find below is called on an object.
  auto path = text_at(*value, "path");
  if (!path) return fail(path.error().message);
  auto parent = optional_text_at(*value, "parent_path");
  if (!parent) return fail(parent.error().message);
  const Json* entries = value->find("entries");
  if (!entries || !entries->if_array()) return fail("entries must be a list");
  LibraryDirectoryListing listing{std::move(*path), std::move(*parent), {}};
  for (const auto& item : *entries->if_array()) {
    auto name = text_at(item, "name");
    auto entry_path = text_at(item, "path");
    if (!name) return fail(name.error().message);
    if (!entry_path) return fail(entry_path.error().message);
    listing.entries.push_back({std::move(*name), std::move(*entry_path)});
  }
  return std::optional<LibraryDirectoryListing>(std::move(listing));
}

namespace {

// The model on its own, call by call; the page never builds one, the workflow embeds it.
class LibraryModelInstance final : public Instance {
 public:
  Outcome call(std::string_view method, const Json& arg) override {
    // Tested on both sides of the call. The first test refuses calls made after the tokens ran
    // out; the second replaces the answer of the very begin that met the limit, which would
    // otherwise be a plain null.
    if (model_.fatal()) return support::fail("exhausted", *model_.fatal());
    Outcome outcome = answer(method, arg);
    if (model_.fatal()) return support::fail("exhausted", *model_.fatal());
    return outcome;
  }

 private:
  // Arguments are read in full before the model is touched, so a bad one changes nothing. Most
  // changing calls answer with the whole snapshot, while begin returns just its operation.
  Outcome answer(std::string_view method, const Json& arg) {
    if (method == "snapshot") return full();
    if (method == "browser_snapshot") return library_browser_json(model_.browser_snapshot());
    if (method == "update") {
      auto source = library_source_of(arg);
      if (!source) return support::unexpected(source.error());
      model_.update(std::move(*source));
      return full();
    }
    if (method == "search" || method == "toggle" || method == "path_changed") {
      if (!arg.if_string())
        return support::fail("invalid_argument", std::string(method) + ": a text is expected");
      if (method == "search") model_.search(*arg.if_string());
      if (method == "toggle") model_.toggle(*arg.if_string());
      if (method == "path_changed") model_.path_changed(*arg.if_string());
      return full();
    }
    if (method == "close_browser") {
      model_.close_browser();
      return full();
    }
    if (method == "begin") {
      auto kind = text_at(arg, "kind");
      auto target = text_at(arg, "target");
      if (!kind) return support::unexpected(prefixed("begin: ", kind.error()));
      if (!target) return support::unexpected(prefixed("begin: ", target.error()));
      auto operation = model_.begin(*kind, *target);
      // Null tells the caller that the operation was refused, which is not an error.
      return operation ? library_operation_json(*operation) : Json(nullptr);
    }
    if (method == "is_current") {
      auto operation = library_operation_of(arg);
      if (!operation) return support::unexpected(operation.error());
      return Json(model_.is_current(*operation));
    }
    if (method == "finish") {
      // An absent operation is passed on as a default Json, which library_operation_of turns down,
      // so it needs no separate check.
      auto operation = library_operation_of(
          arg.is_object() && arg.find("operation") ? *arg.find("operation") : Json{});
      if (!operation) return support::unexpected(operation.error());
      auto failed = flag_at(arg, "failed");
      if (!failed) return support::unexpected(prefixed("finish: ", failed.error()));
      model_.finish(*operation, *failed);
      return full();
    }
    if (method == "directories_finished") {
      auto operation = library_operation_of(
          arg.is_object() && arg.find("operation") ? *arg.find("operation") : Json{});
      if (!operation) return support::unexpected(operation.error());
      // An absent or null listing is accepted and ends the browse as failed or missing.
      auto listing = library_listing_of(arg.is_object() ? arg.find("listing") : nullptr);
      if (!listing) return support::unexpected(listing.error());
      // Looser than the failed flag of finish: an absent or non-boolean value counts as false.
      const Json* missing = arg.is_object() ? arg.find("missing") : nullptr;
      model_.directories_finished(*operation, std::move(*listing),
                                  missing && missing->if_bool() && *missing->if_bool());
      return full();
    }
    return unknown_method(method);
  }

  // C++ leaves the order of the two arguments open. Either works, since whichever runs first fills
  // the cache and the other finds it there.
  Json full() const { return library_snapshot_json(model_.header(), model_.lists()); }

  LibraryModel model_;
};

}  // namespace

// The JSON argument is ignored; each call gives a fresh, independent model owned by the caller.
support::Result<std::unique_ptr<Instance>> make_library_model(const Json&) {
  return std::unique_ptr<Instance>(new LibraryModelInstance());
}

}  // namespace libclient
