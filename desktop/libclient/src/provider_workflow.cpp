/*
 * Manages the coding agents of a connected computer: it reads their catalog, offers actions on
 * each entry and follows one action at a time to its result. Events enter
 * ProviderWorkflow::dispatch(), which changes the state and returns effects; tokens tie later
 * catalog and timer events to the read, poll or operation that is waiting. Success is judged by
 * the catalog, not by the reply to the command. Rows carry a key with a digest of the entry's
 * state, so an action chosen on an outdated row is ignored. provider_limits() stands apart and
 * reduces a usage reply to checked windows.
 */
#include "libclient/provider_workflow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/encoding/uuid.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace {

using support::json::Array;
using support::json::Object;

// Sentences for the user, which reach the snapshot as a message or an error.
constexpr std::string_view kReconnect = "Reconnect to this computer to manage coding agents.";
constexpr std::string_view kUpdateAgent = "Update this computer’s Agent to manage coding agents.";
constexpr std::string_view kBrowsingOnly =
    "This connection supports browsing only. Update the Agent to manage coding agents.";
constexpr std::string_view kUpdateToCode = "Update this computer’s Agent to continue coding.";
constexpr std::string_view kProviderRefreshFailed =
    "Could not refresh the catalog. Showing the last available coding agents. Try again.";
constexpr std::string_view kCantLoad =
    "Can’t load coding agents. Check your connection and try again.";
constexpr std::string_view kTooLong = "This computer took too long to respond. Try again.";
constexpr std::string_view kWaiting = "Waiting for this computer to confirm…";
constexpr std::string_view kChecking = "Checking the Agent’s result…";
constexpr std::string_view kInterrupted =
    "Connection interrupted. Reconnect to check the action’s result; it will not be sent again "
    "automatically.";
constexpr std::string_view kSlow =
    "The change is taking longer than expected. Check this computer’s status before trying again.";
constexpr std::string_view kProviderRejected =
    "The Agent could not accept this change. Check loaded sessions and try again.";
constexpr std::string_view kUncertain =
    "The result is uncertain. Check this computer’s status before trying again.";
constexpr std::string_view kRemoveFailed =
    "The Agent could not complete the change. Check its state before trying again.";
constexpr std::string_view kActiveSessions =
    "Finish running work and pending approvals or questions before unloading sessions.";
constexpr std::string_view kInstallFailed =
    "The Agent could not complete the installation change. Check the Agent and try again.";
constexpr std::string_view kRemoveMessage =
    "This removes the coding agent from this computer. Your saved conversations and account "
    "credentials stay available.";
// Text of the error that dispatch() returns once the tokens run out; it does not enter a snapshot.
constexpr std::string_view kProviderTokenExhausted = "provider token exhausted";

// Both limits are in milliseconds: 15 seconds for a catalog read and 5 minutes for an action.
constexpr std::uint64_t kReadDeadlineMs = 15'000;
constexpr std::uint64_t kOperationDeadlineMs = 300'000;

using fields::effect;
using fields::text_of;
using fields::text_or_null;

// A text member of at most `limit` bytes: absent or null is nothing; anything else fails.
bool optional_text(const Json& object, std::string_view key, std::size_t limit,
                   std::optional<std::string>& out) {
  const Json* value = object.find(key);
  // Leaves `out` untouched, so it has to be empty on entry for absence to be seen.
  if (!value || value->is_null()) return true;
  if (!value->if_string() || value->if_string()->size() > limit) return false;
  out = *value->if_string();
  return true;
}

// The bounds are inclusive and count bytes. A `min` of 0 accepts an empty string but still refuses
// an absent one.
bool required_text(const Json& object, std::string_view key, std::size_t min, std::size_t max,
                   std::string& out) {
  const std::string* value = text_of(object, key);
  if (!value || value->size() < min || value->size() > max) return false;
  out = *value;
  return true;
}

bool required_flag(const Json& object, std::string_view key, bool& out) {
  const Json* value = object.find(key);
  if (!value || !value->if_bool()) return false;
  out = *value->if_bool();
  return true;
}

std::optional<std::uint64_t> count_of(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (!value || !value->if_u64()) return std::nullopt;
  return *value->if_u64();
}

// Refuses the entry at the first bad member, and read_provider_catalog() then refuses the whole
// catalog.
std::optional<ProviderEntry> read_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ProviderEntry e;
  if (!required_text(value, "id", 1, 256, e.id) ||
      !required_text(value, "display_name", 0, 1'024, e.display_name) ||
      !required_text(value, "description", 0, 8'192, e.description) ||
      !required_text(value, "version", 0, 256, e.version) ||
      !optional_text(value, "installed_version", 256, e.installed_version) ||
      !required_flag(value, "available", e.available) || !required_flag(value, "ready", e.ready) ||
      !optional_text(value, "installation_state", std::numeric_limits<std::size_t>::max(),
                     e.installation_state)) {
    return std::nullopt;
  }
  if (const Json* operation = value.find("operation"); operation && !operation->is_null()) {
    // request_id and phase are required together, so code that finds request_id set may read phase
    // without a test, as provider_entry_revision() does.
    const std::string* request_id =
        operation->is_object() ? text_of(*operation, "request_id") : nullptr;
    const std::string* phase = operation->is_object() ? text_of(*operation, "phase") : nullptr;
    if (!request_id || !phase) return std::nullopt;
    e.request_id = *request_id;
    e.phase = *phase;
    // The agent keeps the last progress record of the operation: only those of its download
    // phases carry byte counts (verifying, extracting or ready ones carry none).
    if (const Json* progress = operation->find("progress"); progress && !progress->is_null()) {
      if (!progress->is_object()) return std::nullopt;
      // Progress without downloaded is accepted and leaves both counts empty, but a downloaded
      // that is no unsigned number refuses the entry.
      if (progress->find("downloaded")) {
        e.downloaded = count_of(*progress, "downloaded");
        if (!e.downloaded) return std::nullopt;
        if (const Json* total = progress->find("total"); total && !total->is_null()) {
          if (!total->if_u64()) return std::nullopt;
          e.total = *total->if_u64();
        }
      }
    }
  }
  const Json* sessions = value.find("sessions");
  if (!sessions || !sessions->is_object()) return std::nullopt;
  auto loaded = count_of(*sessions, "loaded");
  auto active = count_of(*sessions, "active");
  // Active sessions are counted among the loaded ones, so loaded 1 with active 2 contradicts
  // itself and is refused.
  if (!loaded || !active || *loaded < *active) return std::nullopt;
  e.loaded = *loaded;
  e.active = *active;
  return e;
}

std::string sha256_hex(std::string_view text) {
  const auto digest = support::encoding::sha256(text);
  return support::encoding::hex_encode(support::encoding::ByteView(digest.data(), digest.size()));
}

// Only phases still under way count. A failed operation stays in the entry but does not make it
// moving, so it can be retried.
bool moving(const ProviderEntry& e) {
  return e.phase == "installing" || e.phase == "removing";
}

// What the composers read from the catalog: a change makes them read their facts again.
std::string facts_of(const ProviderCatalog& catalog) {
  Array list;
  for (const auto& e : catalog.entries) {
    // Names, session counts and byte progress are left out, so loading a session does not make the
    // composers read again. The phase enters only as moving or not.
    list.push_back(Json(Array{Json(e.id), Json(e.version), text_or_null(e.installed_version),
                              Json(e.available), Json(e.ready), text_or_null(e.installation_state),
                              Json(moving(e))}));
  }
  return support::json::to_text(Json(std::move(list)));
}

std::optional<std::uint64_t> epoch_seconds(const Json* value) {
  if (!value || !value->if_u64()) return std::nullopt;
  const std::uint64_t v = *value->if_u64();
  // A time given in milliseconds, such as 1700000000000, lies above this range and is treated as
  // absent.
  if (v < 1 || v > 253'402'300'799ull) return std::nullopt;
  return v;
}

}  // namespace

// Returns a complete catalog or nothing, so on_catalog() can replace the old one in a single step
// and keep it when the reply is bad. The text size is tested before parsing, and the entry count
// before the entries are read.
std::optional<ProviderCatalog> read_provider_catalog(std::string_view text) {
  if (text.size() > kProviderCatalogTextLimit) return std::nullopt;
  auto parsed = support::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* support = parsed->find("agent_support");
  const Json* entries = parsed->find("entries");
  const Json* refresh = parsed->find("refresh");
  if (!support || !support->is_object() || !entries || !entries->is_array() || !refresh ||
      !refresh->is_object()) {
    return std::nullopt;
  }
  ProviderCatalog catalog;
  const std::string* status = text_of(*support, "status");
  if (!status) return std::nullopt;
  // Only update_required fills minimum_version, and snapshot() takes its presence as the sign that
  // the Agent needs an update. A status other than these two refuses the reply.
  if (*status == "update_required") {
    std::string minimum;
    if (!required_text(*support, "minimum_version", 1, 256, minimum)) return std::nullopt;
    catalog.minimum_version = std::move(minimum);
  } else if (*status != "supported") {
    return std::nullopt;
  }
  if (!required_flag(*refresh, "refreshing", catalog.refreshing) ||
      !optional_text(*refresh, "error", std::numeric_limits<std::size_t>::max(),
                     catalog.refresh_error)) {
    return std::nullopt;
  }
  const auto& list = *entries->if_array();
  if (list.size() > kProviderEntryLimit) return std::nullopt;
  std::set<std::string> ids;
  for (const Json& item : list) {
    auto entry = read_entry(item);
    // Duplicate ids are refused because entry_for() and on_catalog() look entries up by id and
    // rely on a single match.
    if (!entry || !ids.insert(entry->id).second) return std::nullopt;
    catalog.entries.push_back(std::move(*entry));
  }
  return catalog;
}

// Digest of the values that decide which actions are possible. key_of() puts it into the row's
// key: when loaded goes from 0 to 1 the digest changes, and a key taken before no longer matches.
// Byte progress is not included, so an advancing download does not outdate the key by itself.
std::string provider_entry_revision(const ProviderEntry& e) {
  const Json operation =
      e.request_id ? Json(Array{Json(*e.request_id), Json(*e.phase)}) : Json(nullptr);
  const Json described(Array{Json(e.version), text_or_null(e.installed_version), Json(e.available),
                             Json(e.ready), text_or_null(e.installation_state), Json(e.loaded),
                             Json(e.active), operation});
  return sha256_hex(support::json::to_text(described));
}

// Strict about the reply, lenient about its windows: text that is no object or has no boolean
// supported is an error, while a bad window is skipped and a bad member left out. A reply without
// windows gives an empty list.
Outcome provider_limits(std::string_view text) {
  auto parsed = support::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    return support::fail("invalid_argument", "provider_limits: the reply is no JSON object");
  }
  const Json* supported = parsed->find("supported");
  if (!supported || !supported->if_bool()) {
    return support::fail("invalid_argument", "provider_limits: supported must be a boolean");
  }
  Array windows;
  const Json* limits = parsed->find("limits");
  const Json* given = limits && limits->is_object() ? limits->find("windows") : nullptr;
  if (given && given->is_array()) {
    for (const Json& w : *given->if_array()) {
      if (!w.is_object()) continue;
      const std::string* group = text_of(w, "group");
      if (!group || group->size() > 96) continue;
      Object out{{"group", Json(*group)}};
      if (const Json* used = w.find("usedPercent"); used && used->is_number()) {
        // A number that is neither floating-point nor unsigned is read as signed, so a negative
        // value gets as far as the range test and is dropped there.
        double v = used->if_f64()   ? *used->if_f64()
                   : used->if_u64() ? static_cast<double>(*used->if_u64())
                                    : static_cast<double>(*used->if_i64());
        // A usedPercent of 45 is kept. With 120 the member is left out, and the window then stays
        // only if its resetsAt is valid.
        if (std::isfinite(v) && v >= 0 && v <= 100) out.emplace("used_percent", Json(v));
      }
      if (auto resets = epoch_seconds(w.find("resetsAt"))) out.emplace("resets_at", Json(*resets));
      if (auto checked = epoch_seconds(w.find("checkedAt")))
        out.emplace("checked_at", Json(*checked));
      if (auto minutes = count_of(w, "windowMinutes"); minutes && *minutes > 0) {
        out.emplace("window_minutes", Json(*minutes));
      }
      if (const std::string* status = text_of(w, "status");
          status && (*status == "rejected" || *status == "allowed_warning")) {
        out.emplace("status", Json(*status));
      }
      // A group, status or window length alone is not enough to keep a window.
      if (!out.contains("used_percent") && !out.contains("resets_at")) continue;
      windows.push_back(Json(std::move(out)));
    }
  }
  return Json(Object{{"supported", *supported}, {"windows", Json(std::move(windows))}});
}

// Tokens do not wrap around: at the 32-bit limit this sets fatal_ and returns the last token
// again. dispatch() tests fatal_ after the event, so effects built with the repeated token are not
// handed out.
std::uint32_t ProviderWorkflow::next_token() {
  if (token_ == std::numeric_limits<std::uint32_t>::max()) {
    fatal_ = std::string(kProviderTokenExhausted);
    return token_;
  }
  return ++token_;
}

// current_ is part of this, so after an interruption or a failed read nothing is live until a new
// catalog has arrived.
bool ProviderWorkflow::live() const {
  return source_.connected && source_.supported && source_.writable && source_.visible &&
         source_.foreground && current_;
}

bool ProviderWorkflow::idle(const ProviderEntry& entry) const {
  return free() && !moving(entry);
}

// Needs a catalog that has been read, and does not ask for a refresh while the agent reports one
// under way.
bool ProviderWorkflow::can_refresh() const {
  return free() && catalog_ && !catalog_->refreshing;
}

// Names one exact state of an entry within a scope; entry_for() accepts the key only while all
// three members still match.
Json ProviderWorkflow::key_of(const ProviderEntry& entry) const {
  return Json(Object{{"scope", Json(source_.scope)},
                     {"id", Json(entry.id)},
                     {"revision", Json(provider_entry_revision(entry))}});
}

// Compares the whole key, so a row of another scope or an earlier state gives null. The pointer
// leads into catalog_ and must not be used after that is replaced or reset.
const ProviderEntry* ProviderWorkflow::entry_for(const Json& key) const {
  if (!catalog_ || !key.is_object()) return nullptr;
  const std::string* id = text_of(key, "id");
  if (!id) return nullptr;
  for (const auto& e : catalog_->entries) {
    if (e.id == *id) return key_of(e) == key ? &e : nullptr;
  }
  return nullptr;
}

// Serves both the buttons and the events, so dispatch() refuses what a row shows as disabled. For
// an idle, available and installed entry, loaded 2 with active 1 allows nothing, loaded 2 with
// active 0 allows only sessions.unload, and loaded 0 allows install and remove. An unknown action
// is refused.
bool ProviderWorkflow::action_enabled(const ProviderEntry& e, std::string_view action) const {
  if (action == "install") return idle(e) && e.available && e.loaded == 0;
  if (!e.installed_version) return false;
  if (action == "sessions.unload") return e.loaded > 0 && idle(e) && e.active == 0;
  if (action == "remove") return idle(e) && e.loaded == 0;
  return false;
}

Json ProviderWorkflow::row_actions(const ProviderEntry& e) const {
  Array actions;
  auto add = [&](std::string_view id, std::string_view label, bool destructive) {
    actions.push_back(Json(Object{{"id", Json(id)},
                                  {"label", Json(label)},
                                  {"enabled", Json(action_enabled(e, id))},
                                  {"destructive", Json(destructive)}}));
  };
  // First installation, retry, update and reinstallation are the same action, "install", under
  // different labels. Actions that cannot run now are listed as well, with enabled false.
  if (!e.installed_version) {
    add("install", e.phase == "failed" ? "Retry installation" : "Install", false);
  } else {
    add("install", *e.installed_version != e.version ? "Update" : "Reinstall", false);
    if (e.loaded > 0) add("sessions.unload", "Unload sessions", false);
    add("remove", "Remove", true);
  }
  return Json(std::move(actions));
}

Json ProviderWorkflow::row(const ProviderEntry& e) const {
  const bool installed = e.installed_version.has_value();
  const bool update_required = e.installation_state == "update_required";
  std::string status;
  // The order of the tests is the priority: a running or failed operation hides the installed
  // state, and a required provider update hides whether the entry is ready.
  if (e.phase == "removing") {
    status = "Removing…";
  } else if (e.phase == "installing") {
    status = "Installing…";
  } else if (e.phase == "failed") {
    status = "Needs attention";
  } else if (update_required) {
    status = "Provider update required";
  } else if (installed) {
    status = e.ready ? "Ready" : "Sign-in required";
  } else {
    status = e.available ? "Not installed" : "Unavailable on this computer";
  }
  Object out{{"key", key_of(e)},
             {"name", Json(e.display_name)},
             {"description", Json(e.description)},
             {"status", Json(status)},
             {"expanded", Json(installed && expanded_.count(e.id) > 0)},
             {"actions", row_actions(e)}};
  if (installed) out.emplace("installed_version", Json(*e.installed_version));
  if (e.phase == "installing" && e.total && *e.total > 0) {
    const std::uint64_t downloaded = e.downloaded.value_or(0);
    // downloaded × 100 ÷ total without overflowing for large byte counts.
    const long double ratio = static_cast<long double>(downloaded) * 100.0L / *e.total;
    // The fraction is cut off, so 1 byte of 3 gives 33. A count above the total, such as 300 of
    // 200, would give 150 and is held at 100.
    out.emplace("progress", Json(std::min<std::uint64_t>(100, static_cast<std::uint64_t>(ratio))));
  }
  // Active sessions come first, since they must end before the loaded ones can be unloaded.
  if (e.active > 0) {
    out.emplace("message", Json(kActiveSessions));
  } else if (e.loaded > 0) {
    out.emplace("message", Json(std::to_string(e.loaded) +
                                " loaded sessions. Unload them before changing this installation. "
                                "Your chats stay saved."));
  } else if (e.phase == "failed") {
    out.emplace("message", Json(kInstallFailed));
  }
  // This asks idle(), and through it free(). The next member tests only pending_ and the entry
  // itself, so it does not depend on current_.
  out.emplace("can_authenticate", Json(installed && idle(e) && !update_required));
  out.emplace("authentication_available",
              Json(installed && !pending_ && !moving(e) && !update_required));
  // Active sessions rule out a change of credentials; sessions that are loaded but not active do
  // not.
  out.emplace("credential_change_allowed", Json(installed && idle(e) && e.active == 0));
  if (installed && !e.ready && !update_required)
    out.emplace("authentication_label", Json("Sign in"));
  return Json(std::move(out));
}

// Disarms the slot as well as telling the caller, so a late event with its token no longer
// matches. An unarmed slot emits nothing, so repeated calls give one release.
void ProviderWorkflow::release(Slot& slot, Array& effects) {
  if (!slot.armed) return;
  slot.armed = false;
  effects.push_back(effect("release", {{"token", Json(slot.token)}}));
}

// Ends what depends on the connection but keeps the catalog, which snapshot() then marks as
// cached. A busy action is not sent again: it stays as a note that its result is unknown, and a
// later catalog can still clear it in on_catalog().
void ProviderWorkflow::interrupt(Array& effects) {
  release(read_, effects);
  release(poll_, effects);
  release(changed_, effects);
  current_ = false;
  confirmation_.reset();
  if (pending_ && pending_->busy) {
    effects.push_back(effect("release", {{"token", Json(pending_->token)}}));
    pending_->busy = false;
    pending_->message = std::string(kInterrupted);
  }
}

// Does nothing while a read is armed, so a caller that needs a newer answer must release read_
// first, as on_reply() does. writable and visible are not required: a browsing-only or hidden
// source is still read.
void ProviderWorkflow::begin_read(Array& effects) {
  if (closed_ || !source_.foreground || !source_.connected || !source_.supported ||
      source_.scope.empty() || read_.armed) {
    return;
  }
  release(poll_, effects);
  read_ = {true, next_token()};
  effects.push_back(effect("read", {{"token", Json(read_.token)}, {"scope", Json(source_.scope)}}));
  // The deadline shares the token of the read, so one release stands for both and on_timer() can
  // match a timeout against read_.
  effects.push_back(effect(
      "schedule",
      {{"token", Json(read_.token)}, {"delay_ms", Json(kReadDeadlineMs)}, {"kind", Json("read")}}));
}

void ProviderWorkflow::schedule_poll(Array& effects) {
  if (closed_ || !source_.foreground || !source_.connected || !source_.supported ||
      source_.scope.empty()) {
    return;
  }
  release(poll_, effects);
  std::uint64_t delay = source_.visible ? 5'000 : 30'000;
  const bool anything_moving =
      pending_ ||
      (catalog_ && (catalog_->refreshing ||
                    std::any_of(catalog_->entries.begin(), catalog_->entries.end(), moving)));
  // An error takes precedence and gives 5 seconds, even when hidden or while something is moving.
  // Without one, a pending or running action gives 1 second; otherwise it is 5 seconds when
  // visible and 30 when not.
  if (error_) {
    delay = 5'000;
  } else if (anything_moving) {
    delay = 1'000;
  }
  poll_ = {true, next_token()};
  effects.push_back(
      effect("schedule",
             {{"token", Json(poll_.token)}, {"delay_ms", Json(delay)}, {"kind", Json("poll")}}));
}

// Makes the action the pending one and asks for its execution, with a timer under the same token.
// It does not check whether the action is allowed; dispatch() does that before the call.
void ProviderWorkflow::start(std::string action, std::string id, std::string command_id,
                             Array& effects) {
  if (pending_ && pending_->busy) {
    effects.push_back(effect("release", {{"token", Json(pending_->token)}}));
  }
  const std::uint32_t token = next_token();
  Json request(Object{{"token", Json(token)},
                      {"scope", Json(source_.scope)},
                      {"action", Json(action)},
                      {"id", Json(id)},
                      {"command_id", Json(command_id)}});
  // Keeps the whole request, because on_reply() and is_effect_current() compare it in full. The
  // copy must be taken before the request is moved into the effect.
  pending_ =
      Pending{request, token, std::move(action), std::move(id), std::string(kWaiting), true, false};
  effects.push_back(effect("execute", {{"request", std::move(request)}}));
  effects.push_back(effect("schedule", {{"token", Json(token)},
                                        {"delay_ms", Json(kOperationDeadlineMs)},
                                        {"kind", Json("operation")}}));
}

void ProviderWorkflow::on_source(const Json& event, Array& effects) {
  const Json* given = event.find("source");
  if (!given || !given->is_object()) return;
  ProviderSource next;
  const std::string* scope = text_of(*given, "scope");
  if (!scope) return;
  next.scope = *scope;
  // The event carries the complete facts, not a difference: a flag that is absent or no boolean
  // becomes false.
  for (auto [name, field] :
       {std::pair{"connected", &next.connected}, std::pair{"supported", &next.supported},
        std::pair{"writable", &next.writable}, std::pair{"visible", &next.visible},
        std::pair{"foreground", &next.foreground}}) {
    const Json* v = given->find(name);
    *field = v && v->if_bool() && *v->if_bool();
  }
  // Repeated facts end here. Otherwise, after a failed read has cleared current_, each repeat
  // would start another read.
  if (next == source_) return;
  const bool scope_changed = next.scope != source_.scope;
  const bool became_visible = next.visible && !source_.visible;
  // Nothing may carry over from one scope to another, so even the pending action goes. interrupt()
  // runs first, while the slots and the pending token can still be released. Clearing facts_ makes
  // the next catalog a new baseline.
  if (scope_changed) {
    interrupt(effects);
    pending_.reset();
    catalog_.reset();
    facts_.reset();
    expanded_.clear();
    error_.reset();
  } else if (next.connected != source_.connected || next.supported != source_.supported ||
             next.writable != source_.writable || (source_.foreground && !next.foreground)) {
    interrupt(effects);
  }
  // Must come before begin_read(), which tests source_ and sends its scope.
  source_ = std::move(next);
  // Hiding the view closes an open question but interrupts nothing; losing the foreground has
  // already done so above.
  if (!source_.visible) confirmation_.reset();
  if (!source_.foreground) {
    release(read_, effects);
    release(poll_, effects);
  }
  // interrupt() clears current_, so a changed connection is read again at once. A view that comes
  // into sight is read too, without waiting for the poll.
  if (scope_changed || !current_ || became_visible) begin_read(effects);
}

// Takes only the answer to the armed read. The new catalog then settles the pending action, the
// confirmation and the change notice before the next poll is planned.
void ProviderWorkflow::on_catalog(const Json& event, Array& effects) {
  const Json* token = event.find("token");
  if (!read_.armed || !token || !token->if_u64() || *token->if_u64() != read_.token) return;
  release(read_, effects);
  const std::string* text = text_of(event, "json");
  auto catalog = text ? read_provider_catalog(*text) : std::nullopt;
  if (!catalog) {
    // The old catalog stays, marked as not current, and polling goes on, so a later read can
    // recover without the user.
    current_ = false;
    error_ = std::string(kCantLoad);
    schedule_poll(effects);
    return;
  }
  catalog_ = std::move(catalog);
  current_ = true;
  error_.reset();
  if (pending_) {
    const ProviderEntry* entry = nullptr;
    for (const auto& e : catalog_->entries) {
      if (e.id == pending_->id) entry = &e;
    }
    bool finished = false;
    if (pending_->action == "install") {
      // The command id must match, because the entry may still hold the result of an earlier
      // installation. A failed installation also ends the action; the row then shows the failure.
      finished = entry && entry->request_id == *text_of(pending_->request, "command_id") &&
                 (entry->phase == "installed" || entry->phase == "failed");
    } else if (pending_->action == "remove") {
      // A failed removal stays pending but no longer busy, so its message can be read and
      // dismissed.
      if (entry && entry->phase == "failed") {
        if (pending_->busy)
          effects.push_back(effect("release", {{"token", Json(pending_->token)}}));
        pending_->busy = false;
        pending_->message = std::string(kRemoveFailed);
      } else {
        // An entry that is gone or has no installed version counts as removed.
        finished = !entry || !entry->installed_version;
      }
    } else if (pending_->action == "sessions.unload") {
      finished = !entry || entry->loaded == 0;
    } else if (pending_->action == "refresh") {
      // On acceptance on_reply() drops the read under way and starts another, so a catalog that
      // arrives with accepted set was requested after the acceptance.
      finished = pending_->accepted;
    }
    if (finished) {
      if (pending_->busy) effects.push_back(effect("release", {{"token", Json(pending_->token)}}));
      pending_.reset();
    }
  }
  // The key contains the entry's revision, so a change in its state closes the question instead of
  // letting the user confirm something outdated.
  if (confirmation_ && !entry_for(confirmation_->key)) confirmation_.reset();
  std::string facts = facts_of(*catalog_);
  // The first catalog of a scope only sets the baseline. Later ones announce a difference, and a
  // new announcement replaces the one before it.
  if (facts_ && *facts_ != facts) {
    release(changed_, effects);
    changed_ = {true, next_token()};
    effects.push_back(effect("catalog_changed",
                             {{"token", Json(changed_.token)}, {"scope", Json(source_.scope)}}));
  }
  facts_ = std::move(facts);
  schedule_poll(effects);
}

void ProviderWorkflow::on_timer(const Json& event, Array& effects) {
  const Json* token_value = event.find("token");
  const std::string* kind = text_of(event, "kind");
  if (!token_value || !token_value->if_u64() || !kind) return;
  const std::uint64_t token = *token_value->if_u64();
  if (*kind == "poll" && poll_.armed && poll_.token == token) {
    // The timer has fired, so the slot is disarmed without a release effect; otherwise
    // begin_read() would send one.
    poll_.armed = false;
    begin_read(effects);
  } else if (*kind == "read" && read_.armed && read_.token == token) {
    // With the read released, on_catalog() ignores an answer that still comes in.
    release(read_, effects);
    current_ = false;
    error_ = std::string(kTooLong);
    schedule_poll(effects);
  } else if (*kind == "operation" && pending_ && pending_->busy && pending_->token == token) {
    // Running out of time proves nothing about the action, so it stays pending with a message, and
    // a catalog is read to learn the outcome.
    pending_->busy = false;
    pending_->message = std::string(kSlow);
    effects.push_back(effect("release", {{"token", Json(token)}}));
    begin_read(effects);
  }
}

void ProviderWorkflow::on_reply(const Json& event, Array& effects) {
  const Json* request = event.find("request");
  const std::string* result = text_of(event, "result");
  // The whole request must match, not just its token. After an acceptance further replies are
  // ignored, and the catalog decides.
  if (!pending_ || !request || !result || *request != pending_->request || !pending_->busy ||
      pending_->accepted) {
    return;
  }
  if (*result == "accepted") {
    // busy stays true and the operation timer keeps running, since acceptance is not completion.
    pending_->accepted = true;
    pending_->message = std::string(kChecking);
    // A read already under way may have begun before the change and must not settle it.
    // begin_read() would also refuse to start while that read is armed.
    release(read_, effects);
    release(poll_, effects);
    current_ = false;
    begin_read(effects);
    return;
  }
  pending_->busy = false;
  effects.push_back(effect("release", {{"token", Json(pending_->token)}}));
  // A result other than accepted or rejected is treated as uncertain, because the change may have
  // taken place.
  pending_->message = std::string(*result == "rejected" ? kProviderRejected : kUncertain);
}

// Events that do not apply, such as one with an outdated key or a malformed command id, are
// ignored and still succeed with the current revision. Errors are kept for an event without a
// type, an unknown type and exhausted tokens.
Outcome ProviderWorkflow::dispatch(const Json& event) {
  if (fatal_) return support::fail("exhausted", *fatal_);
  const std::string* type = event.is_object() ? text_of(event, "type") : nullptr;
  if (!type) return support::fail("invalid_argument", "dispatch: an event with a type is needed");
  Array effects;
  if (closed_) return Json(Object{{"revision", Json(revision_)}, {"effects", Json(Array{})}});
  // The revision rises only if the snapshot changes, so an event that merely plans a poll leaves
  // it alone. The snapshot contains the revision too, but it is equal in both copies when they are
  // compared.
  const Json before = snapshot();
  auto command_id = [&]() -> const std::string* {
    const std::string* id = text_of(event, "command_id");
    return id && support::encoding::is_canonical_uuid(*id) ? id : nullptr;
  };
  if (*type == "source") {
    on_source(event, effects);
  } else if (*type == "reset_transport") {
    interrupt(effects);
    // Makes the next source event that reports a connection differ from source_, so on_source()
    // does not take it for a repeat and reads again.
    source_.connected = false;
  } else if (*type == "catalog") {
    on_catalog(event, effects);
  } else if (*type == "reply") {
    on_reply(event, effects);
  } else if (*type == "timer") {
    on_timer(event, effects);
  } else if (*type == "retry") {
    begin_read(effects);
  } else if (*type == "refresh") {
    if (const std::string* id = command_id(); id && can_refresh())
      start("refresh", "", *id, effects);
  } else if (*type == "choose") {
    const Json* key = event.find("key");
    const std::string* action = text_of(event, "action");
    const std::string* id = command_id();
    const ProviderEntry* entry = key ? entry_for(*key) : nullptr;
    if (entry && action && id && action_enabled(*entry, *action)) {
      // Removal only opens the question here. The "confirm" event starts the command, with the
      // command id it brings itself.
      if (*action == "remove") {
        confirmation_ = Confirmation{*key, "Remove " + entry->display_name + "?"};
      } else {
        start(*action, entry->id, *id, effects);
      }
    }
  } else if (*type == "toggle") {
    const Json* key = event.find("key");
    const ProviderEntry* entry = key ? entry_for(*key) : nullptr;
    // erase() returns 0 if the entry was not expanded, and only then is it inserted.
    if (entry && entry->installed_version && !expanded_.erase(entry->id))
      expanded_.insert(entry->id);
  } else if (*type == "confirm") {
    const Json* key = event.find("key");
    const std::string* id = command_id();
    const ProviderEntry* entry = key ? entry_for(*key) : nullptr;
    // Tested again in full, because the entry may have gained sessions or become busy since the
    // question was opened.
    if (confirmation_ && key && *key == confirmation_->key && entry && id &&
        action_enabled(*entry, "remove")) {
      confirmation_.reset();
      start("remove", entry->id, *id, effects);
    }
  } else if (*type == "dismiss_confirmation") {
    confirmation_.reset();
  } else if (*type == "dismiss_pending") {
    const Json* token = event.find("token");
    // Needs a current catalog, so a note about an unknown result cannot be dismissed before the
    // computer's state has been read again.
    if (pending_ && token && token->if_u64() && *token->if_u64() == pending_->token &&
        !pending_->busy && current_) {
      pending_.reset();
    }
  } else if (*type == "close") {
    interrupt(effects);
    closed_ = true;
  } else {
    return support::fail("unknown_event", "dispatch: unknown event " + *type);
  }
  // The tokens ran out during this event: its effects are dropped, and later calls stop at the
  // first test.
  if (fatal_) return support::fail("exhausted", *fatal_);
  if (snapshot() != before) ++revision_;
  return Json(Object{{"revision", Json(revision_)}, {"effects", Json(std::move(effects))}});
}

// Tells the caller whether an effect still fits the state when it is about to be carried out,
// since later events may have overtaken it.
bool ProviderWorkflow::is_effect_current(const Json& effect) const {
  const std::string* type = effect.is_object() ? text_of(effect, "type") : nullptr;
  if (!type || closed_) return false;
  const bool reachable = source_.connected && source_.supported;
  auto token_is = [&](const Json& holder, std::uint32_t token) {
    const Json* t = holder.find("token");
    return t && t->if_u64() && *t->if_u64() == token;
  };
  if (*type == "read") return reachable && read_.armed && token_is(effect, read_.token);
  if (*type == "catalog_changed")
    return reachable && changed_.armed && token_is(effect, changed_.token);
  if (*type == "execute") {
    const Json* request = effect.find("request");
    // An action also needs write access and must still be the busy request, so one that timed out
    // or was interrupted is no longer current.
    return reachable && source_.writable && pending_ && pending_->busy && request &&
           *request == pending_->request;
  }
  if (*type == "schedule") {
    const std::string* kind = text_of(effect, "kind");
    if (!kind) return false;
    if (*kind == "read") return read_.armed && token_is(effect, read_.token);
    if (*kind == "poll") return poll_.armed && token_is(effect, poll_.token);
    if (*kind == "operation")
      return pending_ && pending_->busy && token_is(effect, pending_->token);
    return false;
  }
  return *type == "release";
}

Json ProviderWorkflow::snapshot() const {
  Object out{{"revision", Json(revision_)}, {"scope", Json(source_.scope)}};
  std::optional<std::string> message;
  // The first obstacle wins: a disconnected source asks only to reconnect, whatever its other
  // flags say.
  if (!source_.connected) {
    message = std::string(kReconnect);
  } else if (!source_.supported) {
    message = std::string(kUpdateAgent);
  } else if (!source_.writable) {
    message = std::string(kBrowsingOnly);
  } else if (catalog_ && catalog_->minimum_version) {
    message = std::string(kUpdateToCode);
  }
  if (catalog_ && catalog_->minimum_version) {
    out.emplace("minimum_agent_version", Json(*catalog_->minimum_version));
  }
  if (message) out.emplace("message", Json(*message));
  // An error of the last read comes before one the agent reports about its own refresh; either of
  // them lets the user retry.
  if (error_) {
    out.emplace("error", Json(*error_));
  } else if (catalog_ && catalog_->refresh_error) {
    out.emplace("error", Json(kProviderRefreshFailed));
  }
  const bool has_error = error_ || (catalog_ && catalog_->refresh_error);
  // True only for a read with no catalog to show yet. With an old catalog at hand, cached tells
  // whether its rows are still current.
  out.emplace("loading", Json(!catalog_ && read_.armed));
  out.emplace("cached", Json(catalog_ && !current_));
  out.emplace("can_retry", Json(source_.connected && source_.supported && source_.visible &&
                                has_error && !read_.armed));
  out.emplace("refreshing", Json(catalog_ && catalog_->refreshing));
  out.emplace("can_refresh", Json(can_refresh()));
  Array rows;
  std::uint64_t ready = 0;
  if (catalog_) {
    for (const auto& e : catalog_->entries) {
      rows.push_back(row(e));
      if (e.installed_version && e.ready) ++ready;
    }
  }
  out.emplace("ready_count", Json(ready));
  out.emplace("rows", Json(std::move(rows)));
  if (confirmation_) {
    // Looked up for each snapshot, so the button is disabled when the key no longer matches or
    // removal is not possible at the moment.
    const ProviderEntry* entry = entry_for(confirmation_->key);
    out.emplace("confirmation",
                Json(Object{{"key", confirmation_->key},
                            {"title", Json(confirmation_->title)},
                            {"message", Json(kRemoveMessage)},
                            {"can_confirm", Json(entry && action_enabled(*entry, "remove"))}}));
  }
  if (pending_) {
    out.emplace("pending", Json(Object{{"request", pending_->request},
                                       {"message", Json(pending_->message)},
                                       {"busy", Json(pending_->busy)},
                                       {"can_dismiss", Json(!pending_->busy && current_)}}));
  }
  return Json(std::move(out));
}

namespace {

class ProviderInstance final : public Workflow {
 protected:
  Outcome dispatch(const Json& event) override { return workflow_.dispatch(event); }
  Json snapshot() const override { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const override {
    return workflow_.is_effect_current(effect);
  }

 private:
  ProviderWorkflow workflow_;
};

}  // namespace

support::Result<std::unique_ptr<Instance>> make_provider_workflow(const Json&) {
  return std::unique_ptr<Instance>(new ProviderInstance());
}

// The argument is a JSON string that holds the text of the reply, not the reply as a parsed
// object.
Outcome provider_limits_function(const Json& arg) {
  if (!arg.if_string())
    return support::fail("invalid_argument", "provider_limits: a text is needed");
  return provider_limits(*arg.if_string());
}

}  // namespace libclient
