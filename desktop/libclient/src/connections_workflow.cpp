/*
 * Keeps the list of computers a client can reach and the state of one connection at a time, in two
 * forms. The workflow form takes JSON events: dispatch passes them to apply, which validates them,
 * changes the view and collects effects such as timers to start, discoveries to run and
 * connections to open, whose outcomes come back as further events. The model form issues no
 * effects; its caller begins a refresh or a connect, keeps the returned number and finishes with
 * it. Discoveries, poll cycles and attempts are numbered in both styles of use, and an answer
 * whose number is no longer current is dropped. Both forms share the row merging and the error
 * sentences, and adapter classes at the end expose them by method name.
 */
#include "libclient/connections_workflow.hpp"
#include "workflow_fields.hpp"

#include <algorithm>
#include <utility>

namespace libclient {

namespace {

constexpr std::string_view kCouldNotConnect = "Could not connect to this computer.";
constexpr std::string_view kNotReady = "The computer did not become ready. Try again.";
constexpr std::string_view kLost = "Connection lost. Try connecting again.";

using Text = std::optional<std::string>;

using fields::effect;
using fields::put;
using fields::refuse;

// A timer is identified by its kind and token together, so a cancel_timer effect must carry the
// same pair as the schedule effect it is meant to stop.
Json timer_effect(std::string_view type, std::string_view kind, std::uint64_t token) {
  Json value = effect(type);
  value["kind"] = Json(kind);
  value["token"] = Json(token);
  return value;
}

Json schedule(std::string_view kind, std::uint64_t token, std::uint32_t delay_ms) {
  Json value = timer_effect("schedule", kind, token);
  value["delay_ms"] = Json(delay_ms);
  return value;
}

// The field name varies because discoveries are numbered under "token" and connection attempts
// under "attempt"; is_effect_current reads the same names back.
Json with_token(std::string_view type, std::string_view field, std::uint64_t token) {
  Json value = effect(type);
  value[field] = Json(token);
  return value;
}

// Absent and wrongly typed values give the same error, so a negative number or a numeric string is
// refused rather than converted.
support::Result<std::uint64_t> required_number(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_u64()) {
    return support::fail("invalid_argument", std::string(name) + " must be a non-negative integer");
  }
  return *value->if_u64();
}

support::Result<bool> required_flag(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_bool())
    return support::fail("invalid_argument", std::string(name) + " must be a boolean");
  return *value->if_bool();
}

support::Result<std::string> required_text(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return *value->if_string();
}

using fields::optional_text;

// One bad item rejects the whole list, so callers never store a partly read one. An empty list is
// valid and yields no entries.
support::Result<std::vector<SavedEntry>> saved_of(const Json* list) {
  if (!list || !list->if_array()) return support::fail("invalid_argument", "saved must be a list");
  std::vector<SavedEntry> entries;
  for (const auto& item : *list->if_array()) {
    auto id = required_text(item, "id");
    auto name = required_text(item, "name");
    // When both fields are bad only the id error is reported; the name error is used just when the
    // id was readable.
    if (!id || !name)
      return support::fail("invalid_argument",
                           "saved: " + (id ? name.error().message : id.error().message));
    entries.push_back({std::move(*id), std::move(*name)});
  }
  return entries;
}

support::Result<std::vector<AccountEntry>> account_of(const Json* list) {
  if (!list || !list->if_array())
    return support::fail("invalid_argument", "account must be a list");
  std::vector<AccountEntry> entries;
  for (const auto& item : *list->if_array()) {
    auto id = required_text(item, "computer_id");
    auto name = required_text(item, "name");
    auto profile = optional_text(item, "profile_id");
    if (!id) return support::unexpected(prefixed("account: ", id.error()));
    if (!name) return support::unexpected(prefixed("account: ", name.error()));
    // This tests whether reading failed, not whether a profile is present: an account computer
    // without a profile_id is accepted and keeps an empty optional.
    if (!profile) return support::unexpected(prefixed("account: ", profile.error()));
    AccountEntry entry{std::move(*id), std::move(*name), std::move(*profile), std::nullopt};
    // Online has three states. A missing or null value stays nullopt, meaning unknown, while true
    // and false are stored as given; another type rejects the list.
    if (const Json* online = item.find("online"); online && !online->is_null()) {
      if (!online->if_bool())
        return support::fail("invalid_argument", "account: online must be a boolean");
      entry.online = *online->if_bool();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Statuses outside these five are refused before they reach handle_status, which can therefore
// treat whatever is neither "disconnected" nor "failed" as a live transport.
bool is_status(std::string_view status) {
  return status == "disconnected" || status == "connecting" || status == "ready" ||
         status == "reconnecting" || status == "failed";
}

Json row_json(const ComputerRow& row) {
  Json value;
  value["id"] = Json(row.id);
  value["name"] = Json(row.name);
  put(value, "profile_id", row.profile_id);
  value["is_local"] = Json(row.is_local);
  // Unknown presence is left out of the row instead of being written as false, so a reader can
  // tell it from a computer known to be offline.
  if (row.online) value["online"] = Json(*row.online);
  return value;
}

}  // namespace

// Row order is fixed: the local computer if wanted, then account computers in their given order,
// then saved entries that no account computer refers to. With saved {a, "Desk"} and account {c1,
// "PC", profile a}, the result is one row with id c1, name "Desk" and profile a; a further saved
// entry b adds a second row whose id and profile are both b.
std::vector<ComputerRow> merge_rows(bool include_local, const std::vector<SavedEntry>& saved,
                                    const std::vector<AccountEntry>& account) {
  std::vector<ComputerRow> rows;
  if (include_local) {
    rows.push_back({"local", "This computer", std::string(kLocalProfile), true, std::nullopt});
  }
  // The returned pointer refers into the saved list, so it is valid only while that list is left
  // unchanged, as it is throughout this function.
  const auto saved_named = [&](const std::optional<std::string>& id) -> const SavedEntry* {
    if (!id) return nullptr;
    auto found =
        std::find_if(saved.begin(), saved.end(), [&](const auto& s) { return s.id == *id; });
    return found == saved.end() ? nullptr : &*found;
  };
  for (const auto& computer : account) {
    // The local row was already added above, so the account's own entry for this machine would
    // show it twice. Without include_local that entry is kept like the others.
    if (include_local && computer.profile_id == kLocalProfile) continue;
    const SavedEntry* own = saved_named(computer.profile_id);
    // A saved name wins over the account's name, while id and presence still come from the
    // account.
    rows.push_back({computer.computer_id, own ? own->name : computer.name, computer.profile_id,
                    false, computer.online});
  }
  for (const auto& entry : saved) {
    // This looks at the account list rather than at the rows built so far, so an account entry
    // skipped as local still counts as carrying its saved entry.
    const bool carried = std::any_of(account.begin(), account.end(), [&](const auto& computer) {
      return computer.profile_id == entry.id;
    });
    if (!carried) rows.push_back({entry.id, entry.name, entry.id, false, std::nullopt});
  }
  return rows;
}

// The double failure has to be tested first, since either single test would also match it and hide
// half of the problem.
std::optional<std::string> discovery_sentence(bool saved_failed, bool account_failed) {
  if (saved_failed && account_failed) return "Could not load computers. Try again.";
  if (account_failed) {
    return "Account computers could not be loaded. Saved connections are still available.";
  }
  if (saved_failed) return "Saved computers could not be loaded.";
  return std::nullopt;
}

ConnectionsWorkflow::ConnectionsWorkflow(bool include_local) : include_local_(include_local) {
  recompute();
}

// Rebuilds the derived parts of the view from the stored lists and failure flags. It has to run
// after a change to any of those, and it overwrites discovery_error, so a sentence cleared by hand
// returns at the next call if its flag is still set.
void ConnectionsWorkflow::recompute() {
  view_.rows = merge_rows(include_local_, saved_, account_);
  view_.discovery_error = discovery_sentence(saved_failed_, account_failed_);
}

// Starts a numbered discovery, replacing one in flight. The user flag marks a discovery that shows
// loading and hides the old error; background ones leave the error in place. If discovery 4 is
// running, the effects are cancel_discovery 4, cancel_timer 4, schedule 5 and discover 5, in that
// order.
void ConnectionsWorkflow::start_discovery(bool user, Effects& effects) {
  // This must precede the token increment, because the cancel effects are built from the current
  // discovery_token_, and precede the view changes below, because ending a discovery clears
  // loading and recomputes the error.
  if (discovery_in_flight_) end_discovery(effects);
  view_.loading = user;
  discovery_token_ += 1;
  if (user) view_.discovery_error.reset();
  // Tracks whether this discovery has delivered its saved list early; the deadline handler uses it
  // to decide if saved computers count as failed too.
  saved_received_ = false;
  discovery_in_flight_ = true;
  effects.push_back(schedule("discovery", discovery_token_, kDiscoveryDeadlineMs));
  effects.push_back(with_token("discover", "token", discovery_token_));
}

// Does nothing when no discovery is running, so callers need not check first. The token stays as
// it was, but clearing the in-flight flag is enough to make late answers for it stale.
void ConnectionsWorkflow::end_discovery(Effects& effects) {
  if (!discovery_in_flight_) return;
  discovery_in_flight_ = false;
  view_.loading = false;
  effects.push_back(with_token("cancel_discovery", "token", discovery_token_));
  effects.push_back(timer_effect("cancel_timer", "discovery", discovery_token_));
  recompute();
}

// Takes the activity from before the flag was changed, so the caller must read active() first.
// Events that leave the overall activity the same, such as repeating the current visibility,
// produce no effects.
void ConnectionsWorkflow::activity_changed(bool was_active, Effects& effects) {
  if (active() == was_active) return;
  effects.push_back(timer_effect("cancel_timer", "poll", poll_token_));
  // Raised after the cancel effect has used the old number, so a poll timer that fires despite the
  // cancel no longer matches.
  poll_token_ += 1;
  if (!active()) {
    end_discovery(effects);
    return;
  }
  start_discovery(true, effects);
  effects.push_back(schedule("poll", poll_token_, kPollIntervalMs));
}

// Begins a new attempt for a listed profile and gives up the former one, pending or active. An
// unlisted profile is ignored without an error, and rows that have no profile never match.
void ConnectionsWorkflow::connect(const std::string& profile_id, Effects& effects) {
  const bool known = std::any_of(view_.rows.begin(), view_.rows.end(),
                                 [&](const auto& row) { return row.profile_id == profile_id; });
  if (!known) return;
  attempt_counter_ += 1;
  // The computer left behind stays on offer to switch back to; an attempt that never became
  // active leaves the earlier one in place.
  if (view_.active_profile && *view_.active_profile != profile_id)
    view_.previous_profile = view_.active_profile;
  view_.active_profile.reset();
  view_.reconnecting = false;
  view_.connecting_profile = profile_id;
  view_.connection_error.reset();
  // The old attempt's connect timer gets no cancel here. If it still fires, its token is the old
  // number and the timer_fired branch drops it.
  if (attempt_) effects.push_back(with_token("release", "attempt", attempt_->number));
  attempt_ = Attempt{attempt_counter_, profile_id, false, false};
  // The deadline timer uses the attempt number as its token, which ties it to this attempt alone.
  effects.push_back(schedule("connect", attempt_counter_,
                             profile_id == kLocalProfile ? kLocalDeadlineMs : kRemoteDeadlineMs));
  Json open = with_token("open", "attempt", attempt_counter_);
  open["profile_id"] = Json(profile_id);
  effects.push_back(std::move(open));
}

// Applies a transport status to the current attempt; callers must have checked that attempt_ is
// set, since it is dereferenced. An attempt becomes active only once readiness has been seen, so a
// "connecting" status before that changes nothing.
void ConnectionsWorkflow::handle_status(const std::string& status, const Text& message,
                                        Effects& effects) {
  if (status == "disconnected" || status == "failed") {
    fail(message.value_or(std::string(kCouldNotConnect)), effects);
    return;
  }
  const std::uint64_t number = attempt_->number;
  // Promotion depends on the remembered ready_seen, not on the status at hand. An opened event
  // with authenticated true and status "reconnecting" therefore makes the profile active, and the
  // lines below then mark it as reconnecting.
  if (connecting() && attempt_->ready_seen) {
    view_.active_profile = view_.connecting_profile;
    view_.connecting_profile.reset();
    view_.connection_error.reset();
    effects.push_back(timer_effect("cancel_timer", "connect", number));
    // This computer's row learns its details from a listing once its agent runs.
    if (attempt_->profile_id == kLocalProfile) start_discovery(false, effects);
  }
  // Guards against marking a profile as reconnecting while it is still being connected: until
  // promotion active_profile is empty and cannot equal the attempt's profile.
  if (attempt_ && view_.active_profile == attempt_->profile_id)
    view_.reconnecting = status != "ready";
}

// Ends the current attempt, which must exist. A failure while connecting shows the given message;
// a failure of an active connection shows the fixed lost-connection sentence and ignores the
// message.
void ConnectionsWorkflow::fail(const std::string& message, Effects& effects) {
  // Copied out because attempt_ is reset before the effects that need its number are built.
  const std::uint64_t number = attempt_->number;
  if (connecting()) {
    view_.connecting_profile.reset();
    view_.connection_error = message;
  } else if (view_.active_profile == attempt_->profile_id) {
    view_.active_profile.reset();
    view_.reconnecting = false;
    view_.connection_error = std::string(kLost);
  }
  attempt_.reset();
  effects.push_back(timer_effect("cancel_timer", "connect", number));
  effects.push_back(with_token("release", "attempt", number));
}

// Runs one event and returns the revision with the effects to carry out. A refused event returns
// its error instead, and its effects are discarded; apply validates before it changes anything, so
// state stays as it was.
Outcome ConnectionsWorkflow::dispatch(const Json& event) {
  const Json* type_value = event.is_object() ? event.find("type") : nullptr;
  if (!type_value || !type_value->if_string()) {
    return support::fail("invalid_argument", "an event needs a type");
  }
  Effects effects;
  // After close, events still need a type but are no longer applied: they return the last revision
  // and an empty effects list.
  if (!closed_) {
    const ConnectionsView before = view_;
    auto applied = apply(event, effects);
    if (!applied) return applied;
    // The revision follows visible change only and rises at most once per event. At revision 4,
    // connecting to a listed profile gives 5, while an unlisted one leaves 4. New tokens alone do
    // not count.
    if (!(view_ == before)) revision_ += 1;
  }
  Json result;
  result["revision"] = Json(revision_);
  // Created before the loop so that an event without effects yields an empty list rather than no
  // field.
  result["effects"] = Json(support::json::Array{});
  for (auto& item : effects) result["effects"].push_back(std::move(item));
  return result;
}

// Each branch reads and checks its fields first, then drops stale numbers, then changes state.
// Malformed input is thus refused even when its number is stale, whereas a well-formed stale event
// succeeds without effect. It relies on dispatch having verified that type is a string.
Outcome ConnectionsWorkflow::apply(const Json& event, Effects& effects) {
  const std::string& type = *event.find("type")->if_string();
  if (type == "refresh") {
    start_discovery(true, effects);
  } else if (type == "set_visible" || type == "set_foreground") {
    auto flag = required_flag(event, type == "set_visible" ? "visible" : "foreground");
    if (!flag) return refuse(type, flag.error().message);
    const bool was_active = active();
    (type == "set_visible" ? visible_ : foreground_) = *flag;
    activity_changed(was_active, effects);
  } else if (type == "saved_changed" || type == "discovery_saved") {
    auto failed = required_flag(event, "failed");
    if (!failed) return refuse(type, failed.error().message);
    auto saved = saved_of(event.find("saved"));
    if (!saved) return refuse(type, saved.error().message);
    if (type == "discovery_saved") {
      auto token = required_number(event, "token");
      if (!token) return refuse(type, token.error().message);
      // Only discovery_saved is tied to a running discovery; saved_changed carries no token and
      // applies at any time.
      if (!is_discovery_current(*token)) return Json(nullptr);
      saved_received_ = true;
    }
    saved_failed_ = *failed;
    // A failed load keeps the earlier list, so its computers stay on offer beside the error
    // sentence.
    if (!*failed) saved_ = std::move(*saved);
    recompute();
  } else if (type == "account_changed") {
    auto account = account_of(event.find("account"));
    if (!account) return refuse(type, account.error().message);
    account_ = std::move(*account);
    account_failed_ = false;
    recompute();
  } else if (type == "discovery_finished") {
    auto token = required_number(event, "token");
    if (!token) return refuse(type, token.error().message);
    const Json* result = event.find("result");
    if (!result || !result->is_object()) return refuse(type, "result must be an object");
    auto saved_error = required_flag(*result, "saved_error");
    auto account_error = required_flag(*result, "account_error");
    if (!saved_error) return refuse(type, saved_error.error().message);
    if (!account_error) return refuse(type, account_error.error().message);
    // Both lists must be present even when their error flags are true; an empty list will do, as
    // the contents are then not stored.
    auto saved = saved_of(result->find("saved"));
    if (!saved) return refuse(type, saved.error().message);
    auto account = account_of(result->find("account"));
    if (!account) return refuse(type, account.error().message);
    if (!is_discovery_current(*token)) return Json(nullptr);
    discovery_in_flight_ = false;
    view_.loading = false;
    // The answer arrived before the deadline, so its timer is withdrawn. No cancel_discovery is
    // needed because the discovery has ended by itself.
    effects.push_back(timer_effect("cancel_timer", "discovery", *token));
    saved_failed_ = *saved_error;
    account_failed_ = *account_error;
    if (!saved_failed_) saved_ = std::move(*saved);
    if (!account_failed_) account_ = std::move(*account);
    recompute();
  } else if (type == "connect") {
    auto profile = required_text(event, "profile_id");
    if (!profile) return refuse(type, profile.error().message);
    connect(*profile, effects);
  } else if (type == "opened" || type == "transport_changed") {
    auto attempt = required_number(event, "attempt");
    if (!attempt) return refuse(type, attempt.error().message);
    auto status = required_text(event, "status");
    if (!status || !is_status(*status)) return refuse(type, "status must be a transport status");
    auto message = optional_text(event, "message");
    if (!message) return refuse(type, message.error().message);
    bool authenticated = false;
    if (type == "opened") {
      auto flag = required_flag(event, "authenticated");
      if (!flag) return refuse(type, flag.error().message);
      authenticated = *flag;
    }
    if (!attempt_ || attempt_->number != *attempt) return Json(nullptr);
    if (type == "opened") {
      attempt_->opened = true;
      if (authenticated) attempt_->ready_seen = true;
    } else {
      // A transport may report ready before its opened event arrives. The fact is remembered here
      // and the status goes no further; when opened follows, even with authenticated false,
      // handle_status finds ready_seen set and promotes the attempt.
      if (*status == "ready") attempt_->ready_seen = true;
      if (!attempt_->opened) return Json(nullptr);
    }
    handle_status(*status, *message, effects);
  } else if (type == "connect_failed") {
    auto attempt = required_number(event, "attempt");
    if (!attempt) return refuse(type, attempt.error().message);
    auto message = optional_text(event, "message");
    if (!message) return refuse(type, message.error().message);
    if (!attempt_ || attempt_->number != *attempt) return Json(nullptr);
    fail(message->value_or(std::string(kCouldNotConnect)), effects);
  } else if (type == "cancel") {
    // Cancelling drops an active connection as well as a pending one, because attempt_ stays set
    // after promotion. The previous profile is kept.
    if (attempt_) {
      effects.push_back(timer_effect("cancel_timer", "connect", attempt_->number));
      effects.push_back(with_token("release", "attempt", attempt_->number));
      attempt_.reset();
    }
    attempt_counter_ += 1;
    view_.connecting_profile.reset();
    view_.active_profile.reset();
    view_.connection_error.reset();
    view_.reconnecting = false;
  } else if (type == "timer_fired") {
    auto kind = required_text(event, "kind");
    if (!kind) return refuse(type, kind.error().message);
    auto token = required_number(event, "token");
    if (!token) return refuse(type, token.error().message);
    if (*kind == "poll") {
      if (!active() || *token != poll_token_) return Json(nullptr);
      // A discovery still in flight is left to finish, and only the next poll is scheduled. The
      // token stays the same across polls until activity changes.
      if (!discovery_in_flight_) start_discovery(false, effects);
      effects.push_back(schedule("poll", poll_token_, kPollIntervalMs));
    } else if (*kind == "discovery") {
      if (!is_discovery_current(*token)) return Json(nullptr);
      discovery_in_flight_ = false;
      view_.loading = false;
      account_failed_ = true;
      // On the deadline the account list counts as failed, but the saved list only if
      // discovery_saved did not come first. If it came, the flag it set stands.
      if (!saved_received_) saved_failed_ = true;
      effects.push_back(with_token("cancel_discovery", "token", *token));
      recompute();
    } else if (*kind == "connect") {
      // Once the attempt has been promoted or replaced, a late deadline must not end the live
      // connection.
      if (!connecting() || attempt_->number != *token) return Json(nullptr);
      fail(std::string(kNotReady), effects);
    } else {
      return refuse(type, "unknown timer kind \"" + *kind + "\"");
    }
  } else if (type == "close") {
    // Cancel effects issued here stay valid after closing, since is_effect_current accepts them
    // before it looks at closed_.
    end_discovery(effects);
    effects.push_back(timer_effect("cancel_timer", "poll", poll_token_));
    if (connecting()) {
      effects.push_back(timer_effect("cancel_timer", "connect", attempt_->number));
      effects.push_back(with_token("release", "attempt", attempt_->number));
    }
    closed_ = true;
  } else {
    return support::fail("unknown_event", "unknown event \"" + type + "\"");
  }
  return Json(nullptr);
}

Json connections_snapshot(const ConnectionsView& view, std::uint64_t revision) {
  Json value;
  value["loading"] = Json(view.loading);
  value["computers"] = Json(support::json::Array{});
  for (const auto& row : view.rows) value["computers"].push_back(row_json(row));
  put(value, "discovery_error", view.discovery_error);
  put(value, "active_profile_id", view.active_profile);
  put(value, "previous_profile_id", view.previous_profile);
  put(value, "connecting_profile_id", view.connecting_profile);
  value["reconnecting"] = Json(view.reconnecting);
  put(value, "connection_error", view.connection_error);
  value["revision"] = Json(revision);
  return value;
}

Json ConnectionsWorkflow::snapshot() const {
  return connections_snapshot(view_, revision_);
}

bool ConnectionsWorkflow::is_connect_current(std::uint64_t attempt) const {
  return !closed_ && attempt_ && attempt_->number == attempt;
}

// The in-flight test matters as well as the number: a finished discovery keeps its token until the
// next start, and a second answer for it must not be applied.
bool ConnectionsWorkflow::is_discovery_current(std::uint64_t token) const {
  return !closed_ && discovery_in_flight_ && token == discovery_token_;
}

// Lets a caller test an effect just before carrying it out, as later events may have overtaken it.
// Malformed and unknown effects count as not current.
bool ConnectionsWorkflow::is_effect_current(const Json& effect) const {
  const Json* type_value = effect.is_object() ? effect.find("type") : nullptr;
  if (!type_value || !type_value->if_string()) return false;
  const std::string& type = *type_value->if_string();
  // Effects that stop or free something hold true whatever has happened since; skipping one could
  // leave a timer or connection behind.
  if (type == "cancel_discovery" || type == "release" || type == "cancel_timer") return true;
  if (closed_) return false;
  // An open effect has "attempt" instead of "token", so this result may be an error; it is
  // consulted only by the kinds that need it.
  const auto token = required_number(effect, "token");
  if (type == "discover") return token && is_discovery_current(*token);
  if (type == "open") {
    const auto attempt = required_number(effect, "attempt");
    return attempt && attempt_ && attempt_->number == *attempt;
  }
  if (type == "schedule" && token) {
    const Json* kind = effect.find("kind");
    const std::string* name = kind ? kind->if_string() : nullptr;
    if (!name) return false;
    if (*name == "poll") return active() && *token == poll_token_;
    if (*name == "discovery") return is_discovery_current(*token);
    if (*name == "connect") return connecting() && *token == attempt_counter_;
  }
  return false;
}

ConnectionsModel::ConnectionsModel(bool include_local) : include_local_(include_local) {
  view_.rows = merge_rows(include_local_, saved_, account_);
}

// Returns the number to pass to finish_refresh. Beginning again before the first has finished
// replaces that number, so only the latest refresh can store its lists and clear loading.
std::uint64_t ConnectionsModel::begin_refresh() {
  change([&] {
    view_.loading = true;
    view_.discovery_error.reset();
  });
  refreshing_ = ++refresh_counter_;
  return *refreshing_;
}

void ConnectionsModel::finish_refresh(std::uint64_t token, Result result) {
  // An empty optional is unequal to every number, so this also drops a second finish for the same
  // token.
  if (refreshing_ != token) return;
  refreshing_.reset();
  change([&] {
    view_.loading = false;
    // As in the workflow, a part that failed keeps its earlier list, and the rows are then merged
    // from old and new data.
    if (!result.saved_error) saved_ = std::move(result.saved);
    if (!result.account_error) account_ = std::move(result.account);
    view_.rows = merge_rows(include_local_, saved_, account_);
    view_.discovery_error = discovery_sentence(result.saved_error, result.account_error);
  });
}

// Returns nullopt and changes nothing when no row has the profile; otherwise the returned number
// is needed for finish_connect.
std::optional<std::uint64_t> ConnectionsModel::begin_connect(const std::string& profile_id) {
  const auto& rows = view_.rows;
  if (std::none_of(rows.begin(), rows.end(),
                   [&](const auto& row) { return row.profile_id == profile_id; })) {
    return std::nullopt;
  }
  change([&] {
    if (view_.active_profile && *view_.active_profile != profile_id) {
      view_.previous_profile = view_.active_profile;
    }
    view_.active_profile.reset();
    view_.reconnecting = false;
    view_.connecting_profile = profile_id;
    view_.connection_error.reset();
  });
  attempt_ = ++attempt_counter_;
  return *attempt_;
}

// Both conditions are needed: after a successful connect attempt_ keeps its number, and only the
// cleared connecting_profile shows that the attempt is over.
bool ConnectionsModel::is_connect_pending(std::uint64_t attempt) const {
  return attempt_ == attempt && view_.connecting_profile.has_value();
}

void ConnectionsModel::finish_connect(std::uint64_t attempt,
                                      const std::optional<std::string>& error) {
  if (!is_connect_pending(attempt)) return;
  change([&] {
    if (error) {
      view_.connection_error = *error;
      attempt_.reset();
    } else {
      // Must happen before connecting_profile is cleared below, as it is the source of the active
      // profile.
      view_.active_profile = view_.connecting_profile;
    }
    view_.connecting_profile.reset();
  });
}

void ConnectionsModel::cancel_connect() {
  attempt_.reset();
  attempt_counter_ += 1;
  change([&] {
    view_.connecting_profile.reset();
    view_.active_profile.reset();
    view_.reconnecting = false;
    view_.connection_error.reset();
  });
}

// Matched by profile rather than attempt number, and ignored unless that profile is active, so
// trouble during connecting has to come through finish_connect. When lost is true the reconnecting
// argument has no influence.
void ConnectionsModel::transport_changed(const std::string& profile_id, bool reconnecting,
                                         bool lost) {
  if (view_.active_profile != profile_id) return;
  change([&] {
    if (lost) {
      view_.active_profile.reset();
      view_.reconnecting = false;
      view_.connection_error = std::string(kLost);
      attempt_.reset();
    } else {
      view_.reconnecting = reconnecting;
    }
  });
}

namespace {

// Maps method names to the model and checks JSON arguments before calling it, so a refused call
// leaves the model untouched.
class ModelInstance final : public Instance {
 public:
  explicit ModelInstance(bool include_local) : model_(include_local) {}

  Outcome call(std::string_view method, const Json& arg) override {
    if (method == "snapshot") return model_.snapshot();
    if (method == "begin_refresh") return Json(model_.begin_refresh());
    if (method == "cancel_connect") {
      model_.cancel_connect();
      return Json(nullptr);
    }
    if (method == "is_connect_pending") {
      if (!arg.if_u64()) return refuse(method, "a number is needed");
      return Json(model_.is_connect_pending(*arg.if_u64()));
    }
    if (method == "begin_connect") {
      auto profile = required_text(arg, "profile_id");
      if (!profile) return refuse(method, profile.error().message);
      auto attempt = model_.begin_connect(*profile);
      // An unlisted profile is answered with null, not with an error; the caller has to tell it
      // apart from an attempt number.
      return attempt ? Json(*attempt) : Json(nullptr);
    }
    if (method == "finish_connect") {
      auto attempt = required_number(arg, "attempt");
      if (!attempt) return refuse(method, attempt.error().message);
      auto error = optional_text(arg, "error");
      if (!error) return refuse(method, error.error().message);
      model_.finish_connect(*attempt, *error);
      return Json(nullptr);
    }
    if (method == "transport_changed") {
      auto profile = required_text(arg, "profile_id");
      auto reconnecting = required_flag(arg, "reconnecting");
      auto lost = required_flag(arg, "lost");
      if (!profile) return refuse(method, profile.error().message);
      if (!reconnecting) return refuse(method, reconnecting.error().message);
      if (!lost) return refuse(method, lost.error().message);
      model_.transport_changed(*profile, *reconnecting, *lost);
      return Json(nullptr);
    }
    if (method == "finish_refresh") {
      auto token = required_number(arg, "token");
      if (!token) return refuse(method, token.error().message);
      const Json* result = arg.find("result");
      if (!result || !result->is_object()) return refuse(method, "result must be an object");
      auto saved_error = required_flag(*result, "saved_error");
      auto account_error = required_flag(*result, "account_error");
      auto saved = saved_of(result->find("saved"));
      auto account = account_of(result->find("account"));
      if (!saved_error) return refuse(method, saved_error.error().message);
      if (!account_error) return refuse(method, account_error.error().message);
      if (!saved) return refuse(method, saved.error().message);
      if (!account) return refuse(method, account.error().message);
      model_.finish_refresh(*token,
                            {std::move(*saved), std::move(*account), *saved_error, *account_error});
      return Json(nullptr);
    }
    return unknown_method(method);
  }

 private:
  ConnectionsModel model_;
};

// Forwards the event, snapshot and effect checks to the workflow. The remaining methods are two
// queries that ask whether an attempt or discovery number is still current.
class ConnectionsInstance final : public Workflow {
 public:
  explicit ConnectionsInstance(bool include_local) : workflow_(include_local) {}

 protected:
  Outcome dispatch(const Json& event) override { return workflow_.dispatch(event); }
  Json snapshot() const override { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const override {
    return workflow_.is_effect_current(effect);
  }
  Outcome call_other(std::string_view method, const Json& arg) override {
    if (method == "is_connect_current" || method == "is_discovery_current") {
      if (!arg.if_u64())
        return support::fail("invalid_argument", std::string(method) + ": a number is needed");
      return Json(method == "is_connect_current" ? workflow_.is_connect_current(*arg.if_u64())
                                                 : workflow_.is_discovery_current(*arg.if_u64()));
    }
    return unknown_method(method);
  }

 private:
  ConnectionsWorkflow workflow_;
};

}  // namespace

namespace {

// Accepts either an object with include_local or a bare boolean, so {"include_local": true} and
// true mean the same. The name only labels the error message.
support::Result<bool> include_local_of(const Json& args, std::string_view name) {
  const Json* include = args.is_object() ? args.find("include_local") : nullptr;
  if (args.if_bool()) include = &args;
  if (!include || !include->if_bool()) {
    return support::fail("invalid_argument",
                         std::string(name) + " needs include_local (a boolean)");
  }
  return *include->if_bool();
}

}  // namespace

// Argument errors are returned before an instance is created, and on success the caller owns the
// result.
support::Result<std::unique_ptr<Instance>> make_connections_workflow(const Json& args) {
  auto include = include_local_of(args, "ConnectionsWorkflow");
  if (!include) return support::unexpected(include.error());
  return std::unique_ptr<Instance>(new ConnectionsInstance(*include));
}

support::Result<std::unique_ptr<Instance>> make_connections_model(const Json& args) {
  auto include = include_local_of(args, "ConnectionsModel");
  if (!include) return support::unexpected(include.error());
  return std::unique_ptr<Instance>(new ModelInstance(*include));
}

}  // namespace libclient
