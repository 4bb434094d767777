/*
 * Runs the update life cycle as a state machine that does no I/O itself. dispatch takes one JSON
 * event, changes the state and returns effects for the host: execute starts work, schedule sets a
 * timer and release gives a token back. Results and timers return as events carrying that token,
 * and those that no longer match are ignored. Between events at most one of a running operation,
 * an open confirmation and an armed poll exists. The usual path is check, download, readiness,
 * confirm and install, with snapshot exposing the state along the way.
 */
#include "libclient/update_workflow.hpp"
#include "workflow_fields.hpp"

#include <algorithm>
#include <utility>

namespace libclient::updates {

namespace {

using support::json::Array;
using support::json::Object;

// Six hours in milliseconds. It sets when the next poll is due and whether a return to the
// foreground checks at once.
constexpr std::uint64_t kCheckInterval = 21'600'000;
constexpr std::uint64_t kConfirmationMs = 30'000;
// 256 KiB, the growth that gets a progress event recorded even when neither the percentage nor the
// total has moved.
constexpr std::uint64_t kProgressStep = 262'144;
// 2^53 - 1: up to here a double holds every whole number exactly, so tokens and revisions survive
// JSON readers that store numbers as doubles.
constexpr std::uint64_t kCounterLimit = (std::uint64_t{1} << 53) - 1;

constexpr std::string_view kReadyUnavailable = "Update is ready. Restart is currently unavailable.";
constexpr std::string_view kExpired = "Restart confirmation expired. Check readiness again.";

// The fallback text serves idle. The error phase has no entry, so the branches that set it assign
// phase_ and message_ themselves.
std::string_view entry_message(std::string_view phase) {
  if (phase == "checking") return "Checking for updates…";
  if (phase == "current") return "Orbivel is up to date.";
  if (phase == "available") return "A new version of Orbivel is available.";
  if (phase == "downloading") return "Downloading and verifying update…";
  if (phase == "opening") return "Opening installer download…";
  if (phase == "ready") return "Update verified and ready to install.";
  if (phase == "checking_readiness") return "Checking whether Orbivel can restart…";
  if (phase == "confirming") {
    return "Orbivel will close and restart to install this update. Saved conversations and "
           "drafts are kept.";
  }
  if (phase == "installing") return "Installing update. Orbivel will restart…";
  if (phase == "uncertain") return "Waiting for the current update operation to finish.";
  return "Check for the latest Orbivel release.";
}

std::string_view phase_of(std::string_view action) {
  if (action == "check") return "checking";
  if (action == "download") return "downloading";
  if (action == "manual") return "opening";
  if (action == "readiness") return "checking_readiness";
  return "installing";
}

// Milliseconds: 10 minutes 50 seconds for a download, two minutes for an install, 35 seconds for
// the other actions. What happens when the time runs out depends on the action; see the timer
// branch of dispatch.
std::uint64_t deadline_of(std::string_view action) {
  if (action == "download") return 650'000;
  if (action == "install") return 120'000;
  return 35'000;
}

using fields::effect;
using fields::flag_of;
using fields::number_of;
using fields::text_of;

Json release_value(const UpdateRelease& r) {
  return Json(Object{{"version", Json(r.version)},
                     {"notes", Json(r.notes)},
                     {"filename", Json(r.filename)},
                     {"installable", Json(r.installable)},
                     {"prepared", Json(r.prepared)}});
}

// total must not be zero; the callers test that first. Working in long double keeps downloaded *
// 100 from overflowing 64 bits, the cast rounds down and min caps the result: 2 of 3 gives 66, and
// 150 of 100 gives 100.
std::uint64_t percent_of(std::uint64_t downloaded, std::uint64_t total) {
  const long double ratio = static_cast<long double>(downloaded) * 100.0L / total;
  return std::min<std::uint64_t>(100, static_cast<std::uint64_t>(ratio));
}

}  // namespace

std::optional<UpdateRelease> read_release(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* version = text_of(value, "version");
  const std::string* notes = text_of(value, "notes");
  const std::string* filename = text_of(value, "filename");
  const Json* installable = value.find("installable");
  const Json* prepared = value.find("prepared");
  // Sizes are in bytes. Notes may be absent and then become an empty string, while the other
  // fields are required; one bad field rejects the whole release.
  if (!version || version->empty() || version->size() > 128 || !filename || filename->empty() ||
      filename->size() > 160 || (notes && notes->size() > 262'144) || !installable ||
      !installable->if_bool() || !prepared || !prepared->if_bool()) {
    return std::nullopt;
  }
  // A prepared release is one ready to install, so prepared without installable contradicts
  // itself.
  if (*prepared->if_bool() && !*installable->if_bool()) return std::nullopt;
  return UpdateRelease{*version, notes ? *notes : std::string(), *filename, *installable->if_bool(),
                       *prepared->if_bool()};
}

std::uint64_t UpdateWorkflow::next_token() {
  // At the limit the old token is returned and fatal_ is set. dispatch looks at fatal_ again after
  // its handlers, so effects built with the repeated token never reach the caller.
  if (token_ >= kCounterLimit) {
    fatal_ = "update token exhausted";
    return token_;
  }
  return ++token_;
}

// An armed poll does not stand in the way, because begin releases it.
bool UpdateWorkflow::can_check() const {
  return started_ && foreground_ && !operation_ && !confirmation_.armed;
}

void UpdateWorkflow::enter(std::string phase) {
  message_ = std::string(entry_message(phase));
  phase_ = std::move(phase);
}

// Callers make sure that no operation is running, since operation_ is overwritten without a
// release. The poll is dropped first so that its timer cannot ask for a check in the middle of the
// work.
void UpdateWorkflow::begin(std::string action, Array& effects) {
  if (poll_.armed) {
    poll_.armed = false;
    effects.push_back(effect("release", {{"token", Json(poll_.token)}}));
  }
  const std::uint64_t token = next_token();
  enter(std::string(phase_of(action)));
  error_.reset();
  Object request{{"token", Json(token)}, {"action", Json(action)}};
  if (action != "check" && release_) request.emplace("release", release_value(*release_));
  // The request is kept as well as sent, because is_effect_current compares an execute effect with
  // this copy.
  operation_ = Operation{token, action, Json(std::move(request))};
  effects.push_back(effect("execute", {{"request", operation_->request}}));
  // The deadline shares the operation's token, so the single release in end_operation covers both
  // the work and its timer.
  effects.push_back(effect("schedule", {{"token", Json(token)},
                                        {"delay_ms", Json(deadline_of(action))},
                                        {"kind", Json("deadline")}}));
}

void UpdateWorkflow::end_operation(Array& effects) {
  if (!operation_) return;
  effects.push_back(effect("release", {{"token", Json(operation_->token)}}));
  operation_.reset();
}

// Result branches can call this without testing the state: it drops the old poll, then arms a new
// one only if the workflow is started, in the foreground and has neither an operation nor a
// confirmation.
void UpdateWorkflow::schedule_check(Array& effects) {
  if (poll_.armed) {
    poll_.armed = false;
    effects.push_back(effect("release", {{"token", Json(poll_.token)}}));
  }
  if (!started_ || !foreground_ || operation_ || confirmation_.armed) return;
  std::uint64_t delay = 0;
  // Without an earlier check the delay stays 0. With the last check at 1,000,000 and the time at
  // 5,000,000, due is 22,600,000 and the delay 17,600,000. A due time already past gives 0 instead
  // of wrapping around below zero.
  if (last_check_ms_) {
    const std::uint64_t due = *last_check_ms_ + kCheckInterval;
    delay = due > now_ms_ ? due - now_ms_ : 0;
  }
  poll_ = {true, next_token()};
  effects.push_back(
      effect("schedule",
             {{"token", Json(poll_.token)}, {"delay_ms", Json(delay)}, {"kind", Json("poll")}}));
}

void UpdateWorkflow::close_confirmation(Array& effects) {
  if (!confirmation_.armed) return;
  confirmation_.armed = false;
  effects.push_back(effect("release", {{"token", Json(confirmation_.token)}}));
}

// A late result from an operation that has ended carries an older token and fails here, as does an
// event without a token.
bool UpdateWorkflow::matches(const Json& event) const {
  return operation_ && number_of(event, "token") == operation_->token;
}

// User actions quote the revision they were based on, so a click on an outdated view does nothing.
bool UpdateWorkflow::revision_matches(const Json& event) const {
  return number_of(event, "revision") == revision_;
}

// An event that does not fit the current state is no error: it returns the revision and an empty
// effect list. Failures are kept for a missing or unknown type and for exhausted counters.
Outcome UpdateWorkflow::dispatch(const Json& event) {
  if (fatal_) return support::fail("exhausted", *fatal_);
  const std::string* type = event.is_object() ? text_of(event, "type") : nullptr;
  if (!type) return support::fail("invalid_argument", "dispatch: an event with a type is needed");
  if (closed_) return Json(Object{{"revision", Json(revision_)}, {"effects", Json(Array{})}});
  // Time comes in with the events; one that carries no now_ms leaves the previous reading in
  // force.
  if (auto now = number_of(event, "now_ms")) now_ms_ = *now;
  // now_ms_ is not part of the snapshot, so the passing of time alone does not raise the revision.
  const Json before = snapshot();
  Array effects;
  // Copied because end_operation clears operation_ while the branches below still need the action
  // name.
  const std::string action = operation_ ? operation_->action : std::string();
  if (*type == "start") {
    if (!started_) {
      started_ = true;
      const std::string* version = text_of(event, "current_version");
      current_version_ = version ? *version : std::string();
      foreground_ = flag_of(event, "foreground");
      enter("idle");
      if (foreground_) begin("check", effects);
    }
  } else if (*type == "view") {
    const bool was = foreground_;
    foreground_ = flag_of(event, "foreground");
    // Going to the background drops the poll, the confirmation and a running check or readiness
    // query. A download, an installer opening or an install runs on.
    if (was && !foreground_) {
      if (poll_.armed) {
        poll_.armed = false;
        effects.push_back(effect("release", {{"token", Json(poll_.token)}}));
      }
      if (confirmation_.armed) {
        close_confirmation(effects);
        if (phase_ == "confirming") enter("ready");
      }
      if (action == "check" || action == "readiness") {
        end_operation(effects);
        enter("idle");
        // Forgetting the last check makes the return to the foreground start a new one at once.
        last_check_ms_.reset();
      }
    } else if (foreground_ && started_ && !operation_ && !confirmation_.armed) {
      if (last_check_ms_ && now_ms_ < *last_check_ms_ + kCheckInterval) {
        schedule_check(effects);
      } else {
        begin("check", effects);
      }
    }
  } else if (*type == "check") {
    if (revision_matches(event) && can_check()) begin("check", effects);
  } else if (*type == "checked") {
    if (matches(event) && action == "check") {
      end_operation(effects);
      last_check_ms_ = now_ms_;
      const Json* given = event.find("release");
      std::optional<UpdateRelease> release;
      const bool present = given && !given->is_null();
      if (present) release = read_release(*given);
      // Success with a null or absent release means up to date. A release that is present but
      // rejected by read_release counts as a failed check, and release_ keeps its earlier value.
      if (!flag_of(event, "success") || (present && !release)) {
        phase_ = "error";
        message_ = "Update check failed.";
        error_ = "Couldn’t check for updates. Check your connection and try again.";
      } else {
        // Decides whether the byte counts still apply. A release that was prepared and is now
        // reported unprepared counts as different, so its progress starts again from zero; changed
        // notes make no difference.
        const bool same = release && release_ && release->version == release_->version &&
                          release->filename == release_->filename &&
                          release->installable == release_->installable &&
                          (release->prepared || !release_->prepared);
        if (!same) {
          downloaded_ = 0;
          total_.reset();
        }
        release_ = std::move(release);
        enter(!release_ ? "current" : release_->prepared ? "ready" : "available");
      }
      schedule_check(effects);
    }
  } else if (*type == "download") {
    if (revision_matches(event) && can_check() && release_ && !release_->prepared) {
      downloaded_ = 0;
      total_.reset();
      // A release that is not installable takes the manual path, which opens the installer
      // download instead.
      begin(release_->installable ? "download" : "manual", effects);
    }
  } else if (*type == "progress") {
    const auto downloaded = number_of(event, "downloaded_bytes");
    const auto total = number_of(event, "total_bytes");
    if (matches(event) && action == "download" && downloaded && *downloaded >= downloaded_) {
      const bool first = downloaded_ == 0 && !total_;
      const bool total_changed = total && total != total_;
      const bool percent_changed =
          total && *total > 0 && total_ && *total_ > 0 &&
          percent_of(*downloaded, *total) != percent_of(downloaded_, *total_);
      // Dropped events leave downloaded_ alone, so small steps add up. With 1,000,000 of
      // 100,000,000 stored, 1,100,000 is still 1 percent and only 100,000 more, so it is dropped;
      // 1,262,144 reaches the step and is stored.
      if (first || total_changed || percent_changed || *downloaded - downloaded_ >= kProgressStep) {
        downloaded_ = *downloaded;
        if (total) total_ = total;
      }
    }
  } else if (*type == "downloaded") {
    if (matches(event) && (action == "download" || action == "manual")) {
      end_operation(effects);
      const bool success = flag_of(event, "success");
      if (!success) {
        phase_ = "error";
        message_ = action == "download" ? "Update download failed."
                                        : "Installer download could not be opened.";
        error_ = action == "download"
                     ? "Couldn’t download or verify the update. Check your connection and retry."
                     : "Couldn’t open the installer download. Try again.";
      } else if (action == "download") {
        if (release_) release_->prepared = true;
        enter("ready");
      } else {
        // enter writes the standard text for the phase, so the special message has to follow it.
        enter("available");
        message_ = "Installer download opened. Install it when you’re ready to close Orbivel.";
      }
      schedule_check(effects);
    }
  } else if (*type == "install") {
    if (revision_matches(event) && can_check() && release_ && release_->installable &&
        release_->prepared) {
      begin("readiness", effects);
    }
  } else if (*type == "readiness") {
    if (matches(event) && action == "readiness") {
      end_operation(effects);
      const Json* readiness = event.find("readiness");
      const auto windows = readiness ? number_of(*readiness, "windows") : std::nullopt;
      const std::string* state = readiness ? text_of(*readiness, "agent_state") : nullptr;
      std::optional<std::string> refusal;
      // A missing window count also differs from 1, so it refuses the restart too.
      if (windows != 1) {
        refusal = "Close the other Orbivel windows before installing this update.";
      } else if (state && *state == "busy") {
        refusal =
            "Finish running work and answer pending approvals or questions before restarting.";
      } else if (!state || (*state != "idle" && *state != "stopped" && *state != "external")) {
        refusal = "Couldn’t verify the local Agent’s activity. Check again before restarting.";
      }
      if (refusal) {
        error_ = std::move(refusal);
        phase_ = "ready";
        message_ = std::string(kReadyUnavailable);
        schedule_check(effects);
      } else {
        // The confirmation takes a token of its own, because the readiness token was released
        // above.
        confirmation_ = {true, next_token()};
        confirmation_deadline_ = now_ms_ + kConfirmationMs;
        enter("confirming");
        effects.push_back(effect("schedule", {{"token", Json(confirmation_.token)},
                                              {"delay_ms", Json(kConfirmationMs)},
                                              {"kind", Json("confirmation")}}));
      }
    }
  } else if (*type == "confirm") {
    if (revision_matches(event) && confirmation_.armed && foreground_) {
      close_confirmation(effects);
      // The timer event may arrive late, so the time is tested here as well. For a confirmation
      // opened at 100,000, a confirm at 129,999 installs and one at 130,000 has expired.
      if (now_ms_ < confirmation_deadline_) {
        begin("install", effects);
      } else {
        enter("ready");
        error_ = std::string(kExpired);
        schedule_check(effects);
      }
    }
  } else if (*type == "cancel_confirmation") {
    if (confirmation_.armed) {
      close_confirmation(effects);
      if (phase_ == "confirming") enter("ready");
    }
  } else if (*type == "installed") {
    if (matches(event) && action == "install") {
      end_operation(effects);
      // Whatever the result, the package no longer counts as prepared. That blocks another install
      // until a check or a download marks it prepared again.
      if (release_) release_->prepared = false;
      phase_ = "ready";
      if (flag_of(event, "success")) {
        message_ = "Orbivel has not restarted.";
        error_ = "Orbivel has not restarted yet. Check for updates before trying again.";
      } else {
        message_ = "Update installation failed.";
        error_ =
            "Couldn’t install the update. Check for updates and try again when Orbivel can "
            "restart.";
      }
      schedule_check(effects);
    }
  } else if (*type == "dismiss") {
    // Storing the version instead of a flag lets the notice return when a different version is
    // offered.
    if (revision_matches(event) && release_) dismissed_ = release_->version;
  } else if (*type == "timer") {
    const std::string* kind = text_of(event, "kind");
    const auto token = number_of(event, "token");
    // The token test discards a timer that fired although its poll had already been released or
    // replaced.
    if (kind && *kind == "poll" && poll_.armed && token == poll_.token) {
      poll_.armed = false;
      if (foreground_ && !operation_ && !confirmation_.armed) begin("check", effects);
    } else if (kind && *kind == "confirmation" && confirmation_.armed &&
               token == confirmation_.token) {
      close_confirmation(effects);
      enter("ready");
      error_ = std::string(kExpired);
      schedule_check(effects);
    } else if (kind && *kind == "deadline" && matches(event)) {
      if (action == "check" || action == "readiness") {
        end_operation(effects);
        last_check_ms_ = now_ms_;
        phase_ = "error";
        message_ =
            action == "check" ? "Update check timed out." : "Restart readiness check timed out.";
        error_ = action == "check"
                     ? "The update check timed out. Check your connection and try again."
                     : "Couldn’t verify whether Orbivel can restart. Try again.";
        schedule_check(effects);
      } else {
        // operation_ stays set on purpose: a late result still matches its token, and can_check
        // stays false, so no second operation can overlap a download or install that is still
        // under way.
        enter("uncertain");
        error_ = "The update is taking longer than expected. Keep Orbivel open while it finishes.";
      }
    }
  } else if (*type == "close") {
    // Gives back whichever token is still held. From then on dispatch answers with no effects.
    end_operation(effects);
    close_confirmation(effects);
    if (poll_.armed) {
      poll_.armed = false;
      effects.push_back(effect("release", {{"token", Json(poll_.token)}}));
    }
    closed_ = true;
  } else {
    return support::fail("unknown_event", "dispatch: unknown event " + *type);
  }
  if (fatal_) return support::fail("exhausted", *fatal_);
  // One event raises the revision by at most one, and not at all when the snapshot comes out the
  // same.
  if (snapshot() != before) {
    if (revision_ >= kCounterLimit) {
      fatal_ = "update revision exhausted";
      return support::fail("exhausted", *fatal_);
    }
    ++revision_;
  }
  return Json(Object{{"revision", Json(revision_)}, {"effects", Json(std::move(effects))}});
}

// Tells whether an effect returned earlier still applies, since a later event may have ended its
// operation or disarmed its timer. Execute effects are compared by their whole request, timers by
// kind and token.
bool UpdateWorkflow::is_effect_current(const Json& effect) const {
  const std::string* type = effect.is_object() ? text_of(effect, "type") : nullptr;
  if (!type || closed_) return false;
  if (*type == "release") return true;
  if (*type == "execute") {
    const Json* request = effect.find("request");
    return operation_ && request && *request == operation_->request;
  }
  if (*type == "schedule") {
    const std::string* kind = text_of(effect, "kind");
    const auto token = number_of(effect, "token");
    if (!kind) return false;
    if (*kind == "poll") return poll_.armed && token == poll_.token;
    if (*kind == "confirmation") return confirmation_.armed && token == confirmation_.token;
    if (*kind == "deadline") return operation_ && token == operation_->token;
  }
  return false;
}

// dispatch compares two of these to detect a change, so a field added here also raises the
// revision whenever its value changes.
Json UpdateWorkflow::snapshot() const {
  const bool check = can_check();
  Object out{
      {"revision", Json(revision_)},
      {"current_version", Json(current_version_)},
      {"phase", Json(phase_)},
      {"message", Json(message_)},
      {"downloaded_bytes", Json(downloaded_)},
      {"can_check", Json(check)},
      {"can_download", Json(check && release_ && !release_->prepared)},
      {"can_install", Json(check && release_ && release_->installable && release_->prepared)},
      {"confirmation", Json(confirmation_.armed)},
      {"show_notice", Json(release_ && dismissed_ != release_->version)}};
  // Values that are not set are left out of the object instead of being written as null.
  if (release_) out.emplace("release", release_value(*release_));
  if (error_) out.emplace("error", Json(*error_));
  if (total_) out.emplace("total_bytes", Json(*total_));
  // The zero test protects the division in percent_of.
  if (total_ && *total_ > 0) out.emplace("percent", Json(percent_of(downloaded_, *total_)));
  return Json(std::move(out));
}

namespace {

// Adapts UpdateWorkflow to the Workflow interface by owning one and forwarding the three calls.
class UpdateInstance final : public Workflow {
 protected:
  Outcome dispatch(const Json& event) override { return workflow_.dispatch(event); }
  Json snapshot() const override { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const override {
    return workflow_.is_effect_current(effect);
  }

 private:
  UpdateWorkflow workflow_;
};

}  // namespace

}  // namespace libclient::updates

namespace libclient {

// The argument is ignored, and the new instance begins no operation before it receives a start
// event.
support::Result<std::unique_ptr<Instance>> make_update_workflow(const Json&) {
  return std::unique_ptr<Instance>(new updates::UpdateInstance());
}

}  // namespace libclient
