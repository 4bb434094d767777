/*
 * Keeps a workspace catalog and a folder listing up to date by turning JSON events into JSON
 * effects that the caller carries out. An event enters through dispatch, apply changes the model
 * and the workflow's slots for the running fetch, listing and poll, and the collected effects go
 * back with the new revisions. Results and fired timers return as further events carrying a token,
 * and one that no longer matches its slot is ignored. Catalog fetches and polls run only while the
 * workflow is connected, in the foreground and not closed. Readers take full snapshots, or patches
 * against the last state handed out by navigation_patch.
 */
#include "libclient/library_workflow.hpp"

#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "agent_protocol_core/framing.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace {

using fields::effect;
using fields::token_effect;

// A timer is identified by kind and token together, so a cancel has to repeat both values of its
// schedule. Directory timers take their token from a model operation and the other kinds from
// next_token, so the number alone does not tell them apart.
Json timer(std::string_view type, std::string_view kind, std::uint32_t token) {
  Json value = token_effect(type, token);
  value["kind"] = Json(kind);
  return value;
}

Json schedule_timer(std::string_view kind, std::uint32_t token, std::uint32_t delay_ms) {
  Json value = timer("schedule", kind, token);
  value["delay_ms"] = Json(delay_ms);
  return value;
}

// The range is checked before the cast, so 4294967296 is rejected instead of wrapping to 0 and
// matching some other token.
support::Result<std::uint32_t> token_at(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_u64() || *value->if_u64() > std::numeric_limits<std::uint32_t>::max())
    return support::fail("invalid_argument", std::string(name) + " must be a 32-bit number");
  return static_cast<std::uint32_t>(*value->if_u64());
}

support::Result<std::string> text_in(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return *value->if_string();
}

// An empty list gives an empty vector, not an error; a single item that is not a number from 0 to
// 255 rejects the whole list.
support::Result<std::vector<std::uint8_t>> bytes_in(const Json* value) {
  if (!value || !value->if_array())
    return support::fail("invalid_argument", "frame must be a list of bytes");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value->if_array()->size());
  for (const auto& item : *value->if_array()) {
    if (!item.if_u64() || *item.if_u64() > 255)
      return support::fail("invalid_argument", "frame must be a list of bytes");
    bytes.push_back(static_cast<std::uint8_t>(*item.if_u64()));
  }
  return bytes;
}

// Anything but an unsigned number becomes nullopt, which equals no revision, so the caller then
// gets the full state.
std::optional<std::uint64_t> revision_arg(const Json& arg) {
  if (const auto* u = arg.if_u64()) return *u;
  return std::nullopt;
}

// A row list as a map from id to row, for the patches.
std::unordered_map<std::string_view, const LibraryWorkspaceRow*> by_id(
    const std::vector<LibraryWorkspaceRow>& rows) {
  // Keys and values borrow from the rows, so the vector must outlive the map and stay unchanged.
  // With a repeated id, emplace keeps the first row.
  std::unordered_map<std::string_view, const LibraryWorkspaceRow*> map;
  map.reserve(rows.size());
  for (const auto& row : rows) map.emplace(row.workspace.id, &row);
  return map;
}

Json rows_json(const std::vector<LibrarySessionRow>& rows) {
  Json list(support::json::Array{});
  for (const auto& row : rows) list.push_back(library_session_row_json(row));
  return list;
}

Json workspaces_json(const std::vector<LibraryWorkspace>& workspaces) {
  Json list(support::json::Array{});
  for (const auto& workspace : workspaces) list.push_back(library_workspace_json(workspace));
  return list;
}

}  // namespace

// Tells whether a raw frame announces a changed catalog. A frame that is malformed, too large or
// of another kind gives false and not an error, so callers can pass in whatever arrives.
bool workspace_catalog_invalidated(std::span<const std::uint8_t> frame) {
  constexpr std::size_t kMaxFrame = 16u << 20;
  // The empty test has to come first because frame[0] is read right after it. The size limit, 16 *
  // 1048576 = 16777216 bytes, is applied before any decoding.
  if (frame.empty() || frame[0] != 1 || frame.size() > kMaxFrame) return false;
  auto envelope = agent_protocol_core::framing::decode(frame);
  if (!envelope || envelope->protocol_major != 3 || !envelope->body) return false;
  const auto* notification =
      std::get_if<agent_protocol_contracts::rpc::AgentNotification>(&*envelope->body);
  return notification && notification->kind == "workspaces.changed";
}

// Running out of tokens ends the workflow: every later call fails with the sentence.
std::uint32_t LibraryWorkflow::next_token() {
  if (tokens_ == std::numeric_limits<std::uint32_t>::max()) {
    fatal_ = "library effect space exhausted";
    closed_ = true;
    // This token was already handed out. The caller still builds effects with it, but
    // LibraryWorkflowInstance::call replaces that answer with the fatal error.
    return tokens_;
  }
  return ++tokens_;
}

std::optional<std::string> LibraryWorkflow::fatal() const {
  if (fatal_) return fatal_;
  return model_.fatal();
}

// The workspaces of the last catalog and the workflow's own loading flag stand in for the page's.
void LibraryWorkflow::apply_source(LibrarySource source) {
  // Until a first catalog has loaded, the list that came with the source goes through as it is.
  // Afterwards catalog_ is copied in, so a later update cannot bring back an older list.
  if (catalog_loaded_) source.workspaces = catalog_;
  source.loading = loading_;
  model_.update(std::move(source));
}

// Sends the model's own source through apply_source again so that the new flag reaches it; an
// unchanged flag causes no model update.
void LibraryWorkflow::set_loading(bool loading) {
  if (loading_ == loading) return;
  loading_ = loading;
  apply_source(model_.source());
}

// Besides finishing the operation in the model, this keeps it as the one result that "continue"
// and operation_succeeded can refer to. The slot holds a single entry, so a newer finish replaces
// the older one.
void LibraryWorkflow::finish_recorded(const LibraryOperation& operation, bool failed) {
  model_.finish(operation, failed);
  last_finished_ = Finished{operation, !failed};
}

// Starts a catalog fetch, or notes that one is wanted. An operation passed in is finished by the
// outcome of that fetch, and fails at once if no fetch can start now.
void LibraryWorkflow::refresh(std::optional<LibraryOperation> operation, Effects& effects) {
  refresh_wanted_ = true;
  if (closed_ || !connected() || !foreground_) {
    if (operation) finish_recorded(*operation, true);
    return;
  }
  if (fetch_) {
    // A plain refresh during a fetch only leaves refresh_wanted_ set, so three notifications in a
    // row lead to one follow-up fetch. A refresh with an operation replaces the running fetch, so
    // its outcome comes from a request issued after the operation was confirmed.
    if (!operation) return;
    cancel_fetch(effects);
  }
  // No poll runs beside a fetch; catalog_result arms the next one when the fetch ends.
  cancel_poll(effects);
  refresh_wanted_ = false;
  const std::uint32_t token = next_token();
  // Loading is shown only for plain fetches before the first catalog. Later refreshes run in the
  // background while the known list stays visible.
  const bool initial = !catalog_loaded_ && !operation;
  set_loading(initial);
  fetch_ = Fetch{token, std::move(operation), initial};
  effects.push_back(schedule_timer("deadline", token, kCatalogDeadlineMs));
  effects.push_back(token_effect("fetch_catalog", token));
}

// Drops the running fetch without an outcome: no error is set and no retry is armed, so the caller
// decides what follows. An attached operation ends as failed in the model but is not stored in
// last_finished_.
void LibraryWorkflow::cancel_fetch(Effects& effects) {
  if (!fetch_) return;
  Fetch fetch = std::move(*fetch_);
  fetch_.reset();
  effects.push_back(token_effect("cancel_fetch", fetch.token));
  effects.push_back(timer("cancel_timer", "deadline", fetch.token));
  if (fetch.operation) model_.finish(*fetch.operation, true);
  set_loading(false);
}

void LibraryWorkflow::cancel_poll(Effects& effects) {
  if (!poll_) return;
  effects.push_back(timer("cancel_timer", "poll", *poll_));
  poll_.reset();
}

// Replaces a pending poll, so at most one is armed. The conditions are tested before next_token,
// so no token is spent while polling is not allowed.
void LibraryWorkflow::arm_poll(std::uint32_t delay_ms, Effects& effects) {
  cancel_poll(effects);
  if (closed_ || !foreground_ || !connected()) return;
  poll_ = next_token();
  effects.push_back(schedule_timer("poll", *poll_, delay_ms));
}

// Ends the running fetch with a catalog, or with nullopt for a failure or a missed deadline. A
// failure keeps the previous catalog.
void LibraryWorkflow::catalog_result(std::uint32_t token,
                                     std::optional<std::vector<LibraryWorkspace>> workspaces,
                                     Effects& effects) {
  // Drops late answers: if fetch 5 was replaced by fetch 6, a result for token 5 changes nothing.
  if (!fetch_ || fetch_->token != token) return;
  Fetch fetch = std::move(*fetch_);
  // The slot must be empty before the refresh further down, which would otherwise see a fetch
  // still running and start nothing.
  fetch_.reset();
  effects.push_back(timer("cancel_timer", "deadline", token));
  const bool loaded = workspaces.has_value();
  if (loaded) {
    catalog_loaded_ = true;
    model_.set_catalog_known();
    catalog_ = std::move(*workspaces);
  }
  // The flag is set directly, not through set_loading, so that one model update carries both the
  // new catalog and the end of loading. The operation is finished after that, when the rows are
  // already in place.
  loading_ = false;
  apply_source(model_.source());
  if (fetch.operation) {
    finish_recorded(*fetch.operation, !loaded);
  } else if (loaded) {
    // Only the load error set below is cleared here; an error from something else stays.
    if (model_.error() == kCatalogLoadFailed) model_.set_error(std::nullopt);
  } else if (fetch.initial) {
    model_.set_error(std::string(kCatalogLoadFailed));
  }
  // A change reported during the fetch may be absent from its answer, so the next fetch starts at
  // once, even after a failure, instead of waiting for the poll.
  if (refresh_wanted_) {
    refresh(std::nullopt, effects);
  } else {
    arm_poll(loaded ? kCatalogPollMs : kCatalogRetryMs, effects);
  }
}

// Starts listing a folder in place of any running listing. The old one is cancelled even when the
// conditions below then prevent a new one. After a reconnect or a return to the foreground, apply
// lists the model's current path again.
void LibraryWorkflow::list_folder(const std::string& path, Effects& effects) {
  cancel_directory(effects);
  if (closed_ || !foreground_ || !connected() || !model_.browser_open()) return;
  auto operation = model_.begin("browse", path);
  // The model may refuse to begin the operation; then no slot is filled and no effect goes out.
  if (!operation) return;
  directory_ = *operation;
  effects.push_back(schedule_timer("directory_deadline", operation->token, kDirectoryDeadlineMs));
  Json fetch = effect("fetch_directory");
  fetch["operation"] = library_operation_json(*operation);
  effects.push_back(std::move(fetch));
}

// Also used after a listing has been answered or has timed out, to clear the slot and its timer.
// The caller may therefore receive a cancel for work that has already ended.
void LibraryWorkflow::cancel_directory(Effects& effects) {
  if (!directory_) return;
  const LibraryOperation operation = std::move(*directory_);
  directory_.reset();
  effects.push_back(token_effect("cancel_directory", operation.token));
  effects.push_back(timer("cancel_timer", "directory_deadline", operation.token));
  model_.drop_browse(operation);
}

// Used when the connection is lost. Forgetting last_finished_ means that a "continue" sent after
// reconnecting cannot build on a result from before.
void LibraryWorkflow::stop_everything(Effects& effects) {
  last_finished_.reset();
  cancel_poll(effects);
  cancel_fetch(effects);
  cancel_directory(effects);
}

// Applies one event and returns both revisions, the operation started by "begin" or "continue" if
// there is one, and the effects in the order they were produced. After closing, events are no
// longer looked at, so even an unknown type gets a normal answer without effects.
Outcome LibraryWorkflow::dispatch(const Json& event) {
  const Json* type = event.is_object() ? event.find("type") : nullptr;
  if (!type || !type->if_string())
    return support::fail("invalid_argument", "LibraryEvent expected: an event needs a type");
  Effects effects;
  std::optional<LibraryOperation> started;
  if (!closed_) {
    auto applied = apply(event, effects, started);
    // Effects are discarded on an error. Nothing is lost by that, because each branch of apply
    // checks its input before it changes state, and a new branch has to do the same.
    if (!applied) return support::unexpected(prefixed("LibraryEvent expected: ", applied.error()));
  }
  Json result;
  result["revision"] = Json(model_.revision());
  result["browser_revision"] = Json(model_.browser_revision());
  if (started) result["operation"] = library_operation_json(*started);
  result["effects"] = Json(support::json::Array{});
  for (auto& item : effects) result["effects"].push_back(std::move(item));
  return result;
}

// Handles one event. The returned value is not used by dispatch, only the error is; results travel
// through effects and started.
Outcome LibraryWorkflow::apply(const Json& event, Effects& effects,
                               std::optional<LibraryOperation>& started) {
  const std::string& type = *event.find("type")->if_string();
  const auto fail = [&](const std::string& why) {
    return support::fail("invalid_argument", type + ": " + why);
  };
  const auto operation_at = [&](std::string_view name) {
    const Json* value = event.find(name);
    return library_operation_of(value ? *value : Json{});
  };

  if (type == "update") {
    const Json* value = event.find("source");
    auto source = library_source_of(value ? *value : Json{});
    if (!source) return fail(source.error().message);
    // The old state has to be read before apply_source replaces it, since work starts or stops
    // only on a change of connection. An update that stays connected triggers no fetch.
    const bool was = connected();
    apply_source(std::move(*source));
    if (!was && connected()) {
      refresh(std::nullopt, effects);
      if (model_.browser_open()) list_folder(model_.directory_path(), effects);
    } else if (was && !connected()) {
      stop_everything(effects);
    }
  } else if (type == "reset_transport") {
    cancel_directory(effects);
    last_finished_.reset();
    cancel_poll(effects);
    cancel_fetch(effects);
    LibrarySource source = model_.source();
    // Marking the source as disconnected makes the next update that reports a connection count as
    // a change, which starts the catalog fetch and the open folder's listing again.
    source.connected = false;
    apply_source(std::move(source));
  } else if (type == "foreground") {
    const Json* value = event.find("value");
    if (!value || !value->if_bool()) return fail("value must be a boolean");
    // Repeating the current value does nothing, so a second "true" does not trigger another fetch.
    if (*value->if_bool() == foreground_) return Json(nullptr);
    foreground_ = *value->if_bool();
    if (!foreground_) {
      cancel_poll(effects);
      cancel_fetch(effects);
      cancel_directory(effects);
    } else {
      refresh(std::nullopt, effects);
      if (model_.browser_open()) list_folder(model_.directory_path(), effects);
    }
  } else if (type == "notification") {
    auto kind = text_in(event, "kind");
    if (!kind) return fail(kind.error().message);
    if (*kind == "workspaces.changed") refresh(std::nullopt, effects);
  } else if (type == "agent_frame") {
    auto bytes = bytes_in(event.find("frame"));
    if (!bytes) return fail(bytes.error().message);
    if (workspace_catalog_invalidated(*bytes)) refresh(std::nullopt, effects);
  } else if (type == "refresh") {
    refresh(std::nullopt, effects);
  } else if (type == "catalog_loaded" || type == "catalog_failed") {
    // Both outcomes share one path: workspaces stays empty for "catalog_failed", which
    // catalog_result reads as a failure.
    auto token = token_at(event, "token");
    if (!token) return fail(token.error().message);
    std::optional<std::vector<LibraryWorkspace>> workspaces;
    if (type == "catalog_loaded") {
      auto list = library_workspaces_of(event.find("workspaces"));
      if (!list) return fail(list.error().message);
      workspaces = std::move(*list);
    }
    catalog_result(*token, std::move(workspaces), effects);
  } else if (type == "timer_fired") {
    auto kind = text_in(event, "kind");
    if (!kind) return fail(kind.error().message);
    auto token = token_at(event, "token");
    if (!token) return fail(token.error().message);
    if (*kind == "poll") {
      if (poll_ == *token) {
        // The timer has already fired, so the slot is cleared first; otherwise refresh would emit
        // a cancel for it.
        poll_.reset();
        refresh(std::nullopt, effects);
      }
    } else if (*kind == "deadline") {
      if (fetch_ && fetch_->token == *token) {
        // The request may still be running and is cancelled by hand here. Going on through
        // catalog_result, not cancel_fetch, records the failed operation and arms the retry.
        effects.push_back(token_effect("cancel_fetch", *token));
        catalog_result(*token, std::nullopt, effects);
      }
    } else if (*kind == "directory_deadline") {
      if (directory_ && directory_->token == *token) {
        // The model gets the missing listing as nullopt before cancel_directory drops the browse
        // operation. The same order applies when a listing arrives.
        model_.directories_finished(*directory_, std::nullopt);
        cancel_directory(effects);
      }
    } else {
      return fail("unknown timer kind \"" + *kind + "\"");
    }
  } else if (type == "confirm") {
    auto operation = operation_at("operation");
    if (!operation) return fail(operation.error().message);
    // An operation the model no longer holds as current is ignored without an error. A current one
    // stays open until the catalog fetch started here ends, and succeeds only if that fetch loads.
    if (model_.is_current(*operation)) refresh(std::move(*operation), effects);
  } else if (type == "search" || type == "toggle") {
    auto text = text_in(event, type == "search" ? "query" : "id");
    if (!text) return fail(text.error().message);
    if (type == "search") {
      model_.search(std::move(*text));
    } else {
      model_.toggle(*text);
    }
  } else if (type == "begin" || type == "continue") {
    auto kind = text_in(event, "kind");
    if (!kind) return fail(kind.error().message);
    auto target = text_in(event, "target");
    if (!target) return fail(target.error().message);
    if (type == "continue") {
      auto previous = operation_at("previous");
      if (!previous) return fail(previous.error().message);
      // A follow-up starts only if the named operation is the last one finished and it succeeded.
      // The result is used up: after A succeeds, the first "continue" naming A may begin, and a
      // second one returns no operation.
      if (!last_finished_ || !last_finished_->succeeded ||
          !(last_finished_->operation == *previous))
        return Json(nullptr);
      last_finished_.reset();
    } else if (*kind != "browse" && *kind != "refresh") {
      last_finished_.reset();
    }
    started = model_.begin(*kind, *target);
  } else if (type == "finish") {
    auto operation = operation_at("operation");
    if (!operation) return fail(operation.error().message);
    const Json* failed = event.find("failed");
    if (!failed || !failed->if_bool()) return fail("failed must be a boolean");
    if (model_.is_current(*operation)) finish_recorded(*operation, *failed->if_bool());
  } else if (type == "path_changed") {
    auto path = text_in(event, "path");
    if (!path) return fail(path.error().message);
    // Reporting the same path again must not cancel a listing that is running for it.
    if (*path != model_.directory_path()) {
      cancel_directory(effects);
      model_.path_changed(*path);
    }
  } else if (type == "open_browser") {
    if (!model_.browser_open()) {
      // The browser has to be open before list_folder is called, which does nothing while it is
      // closed.
      model_.open_browser();
      list_folder("", effects);
    }
  } else if (type == "browse") {
    auto path = text_in(event, "path");
    if (!path) return fail(path.error().message);
    list_folder(*path, effects);
  } else if (type == "close_browser") {
    cancel_directory(effects);
    // A finished "open" cannot be continued once the browser is closed; results of other kinds are
    // kept.
    if (last_finished_ && last_finished_->operation.kind == "open") last_finished_.reset();
    model_.close_browser();
  } else if (type == "directories_finished") {
    auto operation = operation_at("operation");
    if (!operation) return fail(operation.error().message);
    auto listing = library_listing_of(event.find("listing"));
    if (!listing) return fail(listing.error().message);
    // Optional: an absent or non-boolean value counts as false.
    const Json* missing = event.find("missing");
    if (foreground_ && connected() && directory_ && *directory_ == *operation) {
      model_.directories_finished(*operation, std::move(*listing),
                                  missing && missing->if_bool() && *missing->if_bool());
      cancel_directory(effects);
    }
  } else if (type == "close") {
    cancel_directory(effects);
    model_.close_browser();
    // Set before the last cancels, which still leave with this event's answer. From the next event
    // on, dispatch applies nothing.
    closed_ = true;
    cancel_poll(effects);
    cancel_fetch(effects);
  } else {
    return fail("unknown event");
  }
  return Json(nullptr);
}

Json LibraryWorkflow::snapshot() const {
  return library_snapshot_json(model_.header(), model_.lists());
}

// Returns null when the caller already has the current revision. Without a revision the comparison
// is never true, so the full snapshot is returned.
Json LibraryWorkflow::snapshot_since(std::optional<std::uint64_t> since) const {
  if (since == model_.revision()) return Json(nullptr);
  return snapshot();
}

Json LibraryWorkflow::browser_snapshot_since(std::optional<std::uint64_t> since) const {
  if (since == model_.browser_revision()) return Json(nullptr);
  return library_browser_json(model_.browser_snapshot());
}

bool LibraryWorkflow::operation_succeeded(const LibraryOperation& operation) const {
  return !closed_ && last_finished_ && last_finished_->operation == operation &&
         last_finished_->succeeded;
}

// Lets the caller check an effect just before carrying it out, since a later event may have
// overtaken it. For example, a "schedule" for poll 7 is no longer current once that poll is
// cancelled.
bool LibraryWorkflow::is_effect_current(const Json& effect) const {
  const Json* type_value = effect.is_object() ? effect.find("type") : nullptr;
  if (!type_value || !type_value->if_string()) return false;
  const std::string& type = *type_value->if_string();
  // Cancels stay valid even after closing, because the cancels produced by "close" itself still
  // have to be carried out.
  if (type == "cancel_directory" || type == "cancel_fetch" || type == "cancel_timer") return true;
  if (closed_) return false;
  if (type == "fetch_directory") {
    const Json* value = effect.find("operation");
    auto operation = library_operation_of(value ? *value : Json{});
    // The running listing and the model's browse slot must both still hold this operation.
    return operation && foreground_ && connected() && directory_ == *operation &&
           model_.browse_slot() == *operation;
  }
  auto token = token_at(effect, "token");
  if (!token) return false;
  if (type == "fetch_catalog") return fetch_ && fetch_->token == *token;
  if (type == "schedule") {
    auto kind = text_in(effect, "kind");
    if (!kind) return false;
    if (*kind == "poll") return poll_ == *token;
    if (*kind == "deadline") return fetch_ && fetch_->token == *token;
    if (*kind == "directory_deadline")
      return foreground_ && connected() && directory_ && directory_->token == *token;
  }
  return false;
}

// Returns what changed since a revision, or null if nothing did. Only the last state handed out is
// remembered, so any other revision gets a full patch with reset true. Two readers at different
// revisions would therefore keep replacing each other's base. In a patch with reset false, a
// missing workspace_order, registered_workspaces or orphan_sessions means that part is unchanged.
Json LibraryWorkflow::navigation_patch(std::optional<std::uint64_t> since) {
  const std::uint64_t revision = model_.revision();
  if (since == revision) return Json(nullptr);
  const LibraryHeader header = model_.header();
  const bool based = remembered_ && since == remembered_->revision;
  Json patch;
  patch["header"] = library_header_json(header);
  patch["workspaces"] = Json(support::json::Array{});
  patch["removed_workspaces"] = Json(support::json::Array{});
  // With the same structure only the header is sent. The remembered revision still has to move
  // forward, or the reader's next request would not match it and would get a full patch.
  if (based && remembered_->structure == model_.structure()) {
    patch["reset"] = Json(false);
    remembered_->revision = revision;
    return patch;
  }
  const LibraryLists& lists = model_.lists();
  patch["reset"] = Json(!based);
  if (!based) {
    for (const auto& row : lists.workspaces)
      patch["workspaces"].push_back(library_workspace_row_json(row));
    Json order(support::json::Array{});
    for (const auto& row : lists.workspaces) order.push_back(Json(row.workspace.id));
    patch["workspace_order"] = std::move(order);
    patch["registered_workspaces"] = workspaces_json(lists.registered_workspaces);
    patch["orphan_sessions"] = rows_json(lists.orphan_sessions);
  } else {
    // A reference into remembered_, and the maps below point into it too, so remembered_ may be
    // replaced only after the comparison is done.
    const LibraryLists& base = remembered_->lists;
    const auto before = by_id(base.workspaces);
    const auto after = by_id(lists.workspaces);
    // Example: from [a, b, c] to [a, changed c, d], the rows c and d are sent and b is listed as
    // removed. Both lists have three rows, but position 1 differs, so the order [a, c, d] is sent
    // as well.
    for (const auto& row : lists.workspaces) {
      const auto found = before.find(row.workspace.id);
      if (found == before.end() || !(*found->second == row))
        patch["workspaces"].push_back(library_workspace_row_json(row));
    }
    for (const auto& row : base.workspaces) {
      if (!after.contains(row.workspace.id))
        patch["removed_workspaces"].push_back(Json(row.workspace.id));
    }
    bool same_order = base.workspaces.size() == lists.workspaces.size();
    for (std::size_t n = 0; same_order && n < lists.workspaces.size(); ++n)
      same_order = base.workspaces[n].workspace.id == lists.workspaces[n].workspace.id;
    if (!same_order) {
      Json order(support::json::Array{});
      for (const auto& row : lists.workspaces) order.push_back(Json(row.workspace.id));
      patch["workspace_order"] = std::move(order);
    }
    if (!(base.registered_workspaces == lists.registered_workspaces))
      patch["registered_workspaces"] = workspaces_json(lists.registered_workspaces);
    if (!(base.orphan_sessions == lists.orphan_sessions))
      patch["orphan_sessions"] = rows_json(lists.orphan_sessions);
  }
  // Copies the lists, so later model changes do not alter the base of the next patch.
  remembered_ = Remembered{revision, model_.structure(), lists};
  return patch;
}

namespace {

// Maps method names and JSON arguments onto one workflow that it owns for its whole life.
class LibraryWorkflowInstance final : public Instance {
 public:
  Outcome call(std::string_view method, const Json& arg) override {
    if (auto fatal = workflow_.fatal()) return support::fail("exhausted", *fatal);
    Outcome outcome = answer(method, arg);
    // Checked again because this very call may have used the last token; its answer, with any
    // effects in it, is then replaced by the error.
    if (auto fatal = workflow_.fatal()) return support::fail("exhausted", *fatal);
    return outcome;
  }

 private:
  Outcome answer(std::string_view method, const Json& arg) {
    if (method == "dispatch") return dispatch(arg);
    if (method == "snapshot") return snapshot();
    if (method == "is_effect_current") return Json(is_effect_current(arg));
    return call_other(method, arg);
  }
  Outcome dispatch(const Json& event) { return workflow_.dispatch(event); }
  Json snapshot() const { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const { return workflow_.is_effect_current(effect); }
  Outcome call_other(std::string_view method, const Json& arg) {
    if (method == "snapshot_since") return workflow_.snapshot_since(revision_arg(arg));
    // Passing no revision forces the full browser state, whatever the caller already has.
    if (method == "browser_snapshot") return workflow_.browser_snapshot_since(std::nullopt);
    if (method == "browser_snapshot_since")
      return workflow_.browser_snapshot_since(revision_arg(arg));
    if (method == "navigation_patch") return workflow_.navigation_patch(revision_arg(arg));
    if (method == "is_current" || method == "operation_succeeded") {
      auto operation = library_operation_of(arg);
      if (!operation) return support::unexpected(operation.error());
      return Json(method == "is_current" ? workflow_.is_current(*operation)
                                         : workflow_.operation_succeeded(*operation));
    }
    return unknown_method(method);
  }

  LibraryWorkflow workflow_;
};

}  // namespace

support::Result<std::unique_ptr<Instance>> make_library_workflow(const Json&) {
  return std::unique_ptr<Instance>(new LibraryWorkflowInstance());
}

// Offers the frame test without a workflow instance. A malformed byte list is an error here, while
// a well-formed list holding some other frame gives false.
Outcome workspace_catalog_invalidated_function(const Json& arg) {
  auto bytes = bytes_in(&arg);
  if (!bytes) return support::unexpected(bytes.error());
  return Json(workspace_catalog_invalidated(*bytes));
}

}  // namespace libclient
