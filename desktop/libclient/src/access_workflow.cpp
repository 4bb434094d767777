/*
 * Tracks the computers, access requests and device panel a client shows, and decides which access
 * commands may run. Events enter through `dispatch`, which lets `apply` change the state, raises
 * the revision if the visible body changed, and returns effects for the host to carry out. At most
 * one command is in flight; `admit` gives it a token, and an event reporting its outcome must
 * carry that token to count. The JSON view also serves as the rule book: a request or revocation
 * is admitted only if the current view offers it. Closing is final, and later events change
 * nothing.
 */
#include "libclient/access_workflow.hpp"
#include "workflow_fields.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace libclient {

namespace {

using Text = std::optional<std::string>;
using Failure = support::Result<void>;

constexpr std::string_view kCancelPending =
    "Cancellation pending. We\u2019ll retry when account services are available.";

using fields::effect;
using fields::put;

// Ids must be texts; other texts may be absent or null, read as empty.
support::Result<std::string> id_of(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return *value->if_string();
}

support::Result<std::string> text_or_empty_checked(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || value->is_null()) return std::string();
  if (!value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return *value->if_string();
}

// Keeps absent apart from empty: a missing or null member gives no value, an empty text gives a
// value holding "". `connectable` and the action rules test for that difference.
support::Result<Text> optional_of(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || value->is_null()) return Text{};
  if (!value->if_string())
    return support::fail("invalid_argument", std::string(name) + " must be a text");
  return Text{*value->if_string()};
}

const support::json::Array* list_of(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value ? value->if_array() : nullptr;
}

// Reads fields one after another, keeping the first failure.
struct Reader {
  const Json& object;
  // Stays empty while all reads succeed. Callers must check it before using the struct they
  // filled, since a failed read hands back an empty value and goes on.
  std::string failure;

  std::string id(std::string_view name) { return take(id_of(object, name)); }
  std::string text(std::string_view name) { return take(text_or_empty_checked(object, name)); }
  Text optional(std::string_view name) {
    auto value = optional_of(object, name);
    if (!value && failure.empty()) failure = value.error().message;
    return value ? *value : Text{};
  }
  // Lets a whole struct be filled in one braced list, whose members are evaluated left to right.
  // If `id` is a number and `name` a list, the message kept is the one for `id`.
  template <typename T>
  std::string take(support::Result<T> value) {
    if (!value && failure.empty()) failure = value.error().message;
    return value ? *value : std::string();
  }
};

bool one_of(std::string_view state, std::initializer_list<std::string_view> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

bool is_device_command(std::string_view type) {
  return type == "devices" || type == "refresh_devices" || type == "revoke_device";
}

}  // namespace

std::string_view access_status_text(std::string_view state) {
  if (state == "pending") return "Waiting for approval on the computer";
  if (state == "approved") return "Approved \u00b7 waiting for the computer to apply access";
  if (state == "ready") return "Approved";
  if (state == "active") return "Active";
  if (state == "rejected") return "Rejected on the computer";
  if (state == "missing") {
    return "This request is no longer available. Dismiss it to request access again.";
  }
  if (state == "unavailable") {
    return "Could not refresh this request. Its credentials have been retained; try refreshing "
           "again.";
  }
  if (state == "cancelled") return "Cancelled";
  if (state == "expired") return "Request expired";
  if (state == "revoked") return "Access revoked";
  if (state == "revocation_pending") return "Revocation pending \u00b7 waiting for the computer";
  return "Unknown access status. Refresh to check the existing request.";
}

namespace {

// Covers the gap between a revocation that completed here and a listing that reports it. A marked
// "ready" item shows as "revocation_pending"; once the listing says "revoked", that state wins.
std::string effective(const std::string& state, bool marked) {
  if (!marked) return state;
  return state == "revoked" ? state : std::string("revocation_pending");
}

}  // namespace

bool AccessWorkflow::is_current(std::uint64_t token) const {
  return !closed_ && in_flight_ && in_flight_->token == token;
}

// True only for the two commands that fetch a device list. Those are abandoned when the panel
// closes; a running `revoke_device` stays in flight so its completion is still recorded.
bool AccessWorkflow::device_command_in_flight() const {
  return in_flight_ && (in_flight_->type == "devices" || in_flight_->type == "refresh_devices");
}

// Needs two matches: the profile is saved locally, and a listed computer carries the same id,
// registration epoch and profile. A computer listed under a new epoch therefore no longer matches
// its old request.
bool AccessWorkflow::connectable(const Request& request) const {
  if (!request.profile_id) return false;
  if (std::find(saved_profiles_.begin(), saved_profiles_.end(), *request.profile_id) ==
      saved_profiles_.end()) {
    return false;
  }
  return std::any_of(computers_.begin(), computers_.end(), [&](const Computer& computer) {
    return computer.id == request.computer_id && computer.epoch == request.registration_epoch &&
           computer.profile_id == request.profile_id;
  });
}

// A listed request blocks a new one for the same computer whatever its state, so an expired
// request has to leave the list first. A computer listed without `access_version` keeps 0 and
// cannot be requested.
bool AccessWorkflow::can_request(const Computer& computer) const {
  return !in_flight_ && !computer.profile_id && computer.state == "active" &&
         computer.access_version == 1 &&
         std::none_of(requests_.begin(), requests_.end(),
                      [&](const Request& request) { return request.computer_id == computer.id; });
}

// Derives texts, code and buttons from the effective state, the cancel flag and reachability. A
// request marked as revoked therefore loses its connect option at once: listed as "ready", it
// offers only "dismiss" when nothing is in flight.
Json AccessWorkflow::request_view(const Request& request) const {
  const std::string state = effective(request.state, revoked_requests_.contains(request.id));
  const bool cancel = request.cancel_requested;
  const bool reachable = connectable(request);
  Json view;
  view["id"] = Json(request.id);
  view["computer_id"] = Json(request.computer_id);
  view["name"] = Json(request.name);
  view["status"] = Json(state == "pending" && cancel ? kCancelPending : access_status_text(state));
  if (state == "pending" && !cancel) {
    view["details"] =
        Json("Compare this code on " + request.name + ", then approve this device there.");
    view["code"] = Json(request.code);
  } else if (cancel && one_of(state, {"approved", "ready"})) {
    view["details"] = Json(
        "Approval completed while cancellation was pending. Keep access or revoke this "
        "request\u2019s exact grant.");
  } else if (state == "ready" && !cancel) {
    view["details"] = Json(reachable || !request.profile_id
                               ? "Both devices need direct LAN connectivity to code."
                               : "This connection is not saved here. Dismiss this request before "
                                 "requesting access again.");
  }
  if (state == "ready" && !cancel && reachable && !in_flight_) {
    view["connect_profile_id"] = Json(*request.profile_id);
  }
  Json actions = Json(support::json::Array{});
  // Buttons vanish while a command runs. `apply` reads this same list to admit commands, so a
  // change here alters what can be performed, not just what is shown.
  if (!in_flight_) {
    // An approval that overtook the cancellation asks for a choice. A pending request already
    // marked for cancellation matches none of these branches and gets an empty list, as does an
    // approved one without a cancellation.
    if (cancel && one_of(state, {"approved", "ready"})) {
      actions.push_back(Json("keep"));
      actions.push_back(Json("revoke"));
    } else if (state == "pending" && !cancel) {
      actions.push_back(Json("cancel"));
    } else if (one_of(state, {"missing", "expired", "revoked", "cancelled", "rejected",
                              "revocation_pending"}) ||
               (state == "ready" && request.profile_id && !cancel)) {
      actions.push_back(Json("dismiss"));
    }
  }
  view["actions"] = std::move(actions);
  view["hidden"] = Json(state == "ready" && !cancel && reachable && !request.error);
  put(view, "error", request.error);
  return view;
}

// The visible state without its revision. `dispatch` compares two of these to decide whether the
// revision moves, so anything that should count as a change must appear here.
Json AccessWorkflow::body() const {
  Json value;
  value["computers"] = Json(support::json::Array{});
  for (const auto& computer : computers_) {
    Json view;
    view["id"] = Json(computer.id);
    view["name"] = Json(computer.name);
    view["can_request"] = Json(can_request(computer));
    value["computers"].push_back(std::move(view));
  }
  value["requests"] = Json(support::json::Array{});
  for (const auto& request : requests_) value["requests"].push_back(request_view(request));
  if (panel_) {
    Json devices;
    devices["computer_id"] = Json(panel_->computer_id);
    devices["epoch"] = Json(panel_->epoch);
    devices["name"] = Json(panel_->name);
    devices["loading"] = Json(device_command_in_flight() && in_flight_->target &&
                              *in_flight_->target == std::pair(panel_->computer_id, panel_->epoch));
    devices["devices"] = Json(support::json::Array{});
    for (const auto& device : devices_) {
      // Revocation marks are keyed by computer, epoch and device, so a device with the same id
      // under another epoch is not affected.
      const std::string state = effective(
          device.state, revoked_devices_.contains({panel_->computer_id, panel_->epoch, device.id}));
      Json view;
      view["id"] = Json(device.id);
      view["name"] = Json(device.name);
      view["status"] = Json(access_status_text(state));
      view["can_revoke"] = Json(!in_flight_ && one_of(state, {"ready", "active", "approved"}));
      devices["devices"].push_back(std::move(view));
    }
    put(devices, "error", devices_error_);
    value["devices"] = std::move(devices);
  }
  value["busy"] = Json(in_flight_.has_value());
  put(value, "error", error_);
  return value;
}

Json AccessWorkflow::snapshot() const {
  Json value = body();
  value["revision"] = Json(revision_);
  return value;
}

// Makes the command the one in flight and emits its `execute` effect. It overwrites `in_flight_`,
// so callers come here only when that is empty. An earlier error is dropped, so it lasts no longer
// than the next admitted command.
void AccessWorkflow::admit(Command command, Effects& effects) {
  error_.reset();
  token_ += 1;
  if (token_ <= 1) token_ = 1;
  command.token = token_;
  Json execute = effect("execute");
  execute["token"] = Json(token_);
  // The target is fixed at admission, so an answer can be matched to its panel, and a revocation
  // recorded, even if the panel has gone by then.
  if (is_device_command(command.type) && panel_) {
    command.target = std::pair(panel_->computer_id, panel_->epoch);
    execute["epoch"] = Json(panel_->epoch);
  }
  execute["command"] = command.value;
  in_flight_ = std::move(command);
  effects.push_back(std::move(execute));
}

// A refused event leaves state and revision untouched, because `apply` finishes its checks before
// it changes anything. An accepted one raises the revision by at most one, however many fields it
// changed. On a closed workflow a typed event succeeds with an empty effect list.
Outcome AccessWorkflow::dispatch(const Json& event) {
  const Json* type = event.is_object() ? event.find("type") : nullptr;
  if (!type || !type->if_string())
    return support::fail("invalid_argument", "an event needs a type");
  Effects effects;
  if (!closed_) {
    const Json before = body();
    auto applied = apply(event, effects);
    if (!applied) return applied;
    if (body() != before) revision_ += 1;
  }
  Json result;
  result["effects"] = Json(support::json::Array{});
  for (auto& item : effects) result["effects"].push_back(std::move(item));
  return result;
}

// Relies on `dispatch` having checked the type, hence the direct dereference. A null return means
// accepted, and that includes events dropped on purpose, such as stale answers.
Outcome AccessWorkflow::apply(const Json& event, Effects& effects) {
  const std::string& type = *event.find("type")->if_string();
  const auto refuse = [&](const std::string& message) -> Outcome {
    return support::fail("invalid_argument", type + ": " + message);
  };
  if (type == "listing") {
    const auto* computers = list_of(event, "computers");
    const auto* requests = list_of(event, "requests");
    const auto* saved = list_of(event, "saved_profile_ids");
    if (!computers || !requests || !saved) {
      return refuse("computers, requests and saved_profile_ids must be lists");
    }
    // The lists are parsed into locals first, so one bad item refuses the whole listing and the
    // old state stays intact.
    std::vector<Computer> next_computers;
    for (const auto& item : *computers) {
      Reader read{item, {}};
      Computer computer{read.id("id"),
                        read.text("epoch"),
                        read.text("name"),
                        read.text("state"),
                        0,
                        read.optional("profile_id")};
      if (const Json* version = item.find("access_version"); version && !version->is_null()) {
        if (!version->if_u64()) return refuse("access_version must be a non-negative integer");
        computer.access_version = *version->if_u64();
      }
      if (!read.failure.empty()) return refuse(read.failure);
      next_computers.push_back(std::move(computer));
    }
    std::vector<Request> next_requests;
    for (const auto& item : *requests) {
      Reader read{item, {}};
      Request request{read.id("id"),
                      read.id("computer_id"),
                      read.text("name"),
                      read.text("code"),
                      read.text("state"),
                      read.optional("profile_id"),
                      read.text("grant_id"),
                      read.text("registration_epoch"),
                      false,
                      read.optional("error")};
      if (const Json* cancel = item.find("cancel_requested"); cancel && !cancel->is_null()) {
        if (!cancel->if_bool()) return refuse("cancel_requested must be a boolean");
        request.cancel_requested = *cancel->if_bool();
      }
      if (!read.failure.empty()) return refuse(read.failure);
      next_requests.push_back(std::move(request));
    }
    std::vector<std::string> next_saved;
    for (const auto& item : *saved) {
      if (!item.if_string()) return refuse("saved_profile_ids must hold texts");
      next_saved.push_back(*item.if_string());
    }
    computers_ = std::move(next_computers);
    requests_ = std::move(next_requests);
    saved_profiles_ = std::move(next_saved);
    // The panel belongs to one computer at one epoch. When the new listing lacks that pair, the
    // panel closes, and a device command still running is forgotten so that its answer no longer
    // matches a token.
    if (panel_ && std::none_of(computers_.begin(), computers_.end(), [&](const Computer& c) {
          return c.id == panel_->computer_id && c.epoch == panel_->epoch;
        })) {
      panel_.reset();
      devices_.clear();
      devices_error_.reset();
      if (in_flight_ && is_device_command(in_flight_->type)) in_flight_.reset();
    }
  } else if (type == "perform") {
    const Json* value = event.find("command");
    const Json* kind = value ? value->find("type") : nullptr;
    if (!kind || !kind->if_string()) return refuse("command needs a type");
    Command command{*value, *kind->if_string(), {}, std::nullopt, 0};
    const std::string& name = command.type;
    std::string_view field;
    if (name == "request" || name == "devices") {
      field = "computer_id";
    } else if (one_of(name, {"cancel", "dismiss", "keep", "revoke_request"})) {
      field = "request_id";
    } else if (name == "revoke_device") {
      field = "device_id";
    } else if (name != "refresh_devices") {
      return refuse("unknown command \"" + name + "\"");
    }
    if (!field.empty()) {
      auto id = id_of(*value, field);
      if (!id) return refuse(id.error().message);
      command.field = *id;
    }
    // Placed after the shape checks: a malformed command is an error even while busy, whereas a
    // well-formed one is dropped without an effect.
    if (in_flight_) return Json(nullptr);
    // Taken while nothing is in flight, so the busy rule has not blanked its actions. `find_in`
    // returns pointers into it, so it has to live until admission is decided.
    const Json view = body();
    const auto find_in = [&](std::string_view list, const std::string& id) -> const Json* {
      for (const auto& item : *view.find(list)->if_array()) {
        if (*item.find("id")->if_string() == id) return &item;
      }
      return nullptr;
    };
    bool admitted = false;
    if (name == "request") {
      const Json* computer = find_in("computers", command.field);
      admitted = computer && *computer->find("can_request")->if_bool();
    } else if (one_of(name, {"cancel", "dismiss", "keep", "revoke_request"})) {
      const Json* request = find_in("requests", command.field);
      const std::string action = name == "revoke_request" ? "revoke" : name;
      if (request) {
        const auto& actions = *request->find("actions")->if_array();
        admitted = std::find(actions.begin(), actions.end(), Json(action)) != actions.end();
      }
    } else if (name == "devices") {
      auto computer = std::find_if(computers_.begin(), computers_.end(),
                                   [&](const Computer& c) { return c.id == command.field; });
      if (computer != computers_.end()) {
        // The panel is set before `admit`, which copies its computer and epoch into the command's
        // target. The old device list is cleared too, so it is not shown under the new name.
        panel_ = Panel{computer->id, computer->epoch, computer->name};
        devices_.clear();
        devices_error_.reset();
        admitted = true;
      }
    } else if (name == "refresh_devices") {
      admitted = panel_.has_value();
    } else if (name == "revoke_device" && panel_) {
      // Without a panel the view has no `devices` member, so the `panel_` test above is what makes
      // these lookups valid.
      for (const auto& device : *view.find("devices")->find("devices")->if_array()) {
        if (*device.find("id")->if_string() == command.field &&
            *device.find("can_revoke")->if_bool()) {
          admitted = true;
        }
      }
    }
    if (admitted) admit(std::move(command), effects);
  } else if (type == "completed" || type == "devices_loaded") {
    const Json* token = event.find("token");
    if (!token || !token->if_u64()) return refuse("token must be a non-negative integer");
    auto error = optional_of(event, "error");
    if (!error) return refuse(error.error().message);
    // Parsed before the token is compared, so a malformed list is refused even when the answer is
    // stale.
    std::vector<Device> loaded;
    if (type == "devices_loaded") {
      const auto* devices = list_of(event, "devices");
      if (!devices) return refuse("devices must be a list");
      for (const auto& item : *devices) {
        Reader read{item, {}};
        Device device{read.id("id"), read.text("name"), read.text("state")};
        if (!read.failure.empty()) return refuse(read.failure);
        loaded.push_back(std::move(device));
      }
    }
    if (!is_current(*token->if_u64())) return Json(nullptr);
    if (type == "devices_loaded") {
      if (!device_command_in_flight()) return Json(nullptr);
      const Command done = std::move(*in_flight_);
      in_flight_.reset();
      if (panel_ && done.target == std::pair(panel_->computer_id, panel_->epoch)) {
        // A failed load keeps the previous list beside the error; a good one replaces the list and
        // clears the error.
        if (!*error) devices_ = std::move(loaded);
        devices_error_ = *error;
      }
      return Json(nullptr);
    }
    const Command done = std::move(*in_flight_);
    in_flight_.reset();
    error_ = *error;
    if (*error) {
      devices_error_ = *error;
      effects.push_back(effect("refresh_listing"));
      return Json(nullptr);
    }
    if (done.type == "cancel" || done.type == "dismiss") {
      std::erase_if(requests_, [&](const Request& r) { return r.id == done.field; });
    } else if (done.type == "revoke_request") {
      revoked_requests_.insert(done.field);
    }
    if (done.type != "revoke_device") {
      effects.push_back(effect("refresh_listing"));
      return Json(nullptr);
    }
    if (done.target) {
      revoked_devices_.insert({done.target->first, done.target->second, done.field});
    }
    // With the panel open, a revocation leads straight to a reload: the workflow admits
    // `refresh_devices` itself under a new token, so it is still busy when this event returns.
    // With the panel closed only the mark is kept.
    if (panel_) {
      Json refresh = effect("refresh_devices");
      admit(Command{std::move(refresh), "refresh_devices", {}, std::nullopt, 0}, effects);
    }
  } else if (type == "close_devices") {
    panel_.reset();
    devices_.clear();
    devices_error_.reset();
    if (device_command_in_flight()) in_flight_.reset();
  } else if (type == "close") {
    const std::uint64_t revision = revision_;
    *this = AccessWorkflow();
    // A fresh object clears everything else, but the revision carries on, so a reader does not see
    // the number go back. `dispatch` still adds one if the visible body changed.
    revision_ = revision;
    closed_ = true;
  } else {
    return support::fail("unknown_event", "unknown event \"" + type + "\"");
  }
  return Json(nullptr);
}

namespace {

// `dispatch` returns only effects, so a page reads the view itself through `snapshot`, whose
// revision shows whether anything changed.
class AccessInstance final : public Instance {
 public:
  Outcome call(std::string_view method, const Json& arg) override {
    if (method == "dispatch") return workflow_.dispatch(arg);
    if (method == "snapshot") return workflow_.snapshot();
    if (method == "is_current") {
      if (!arg.if_u64()) return support::fail("invalid_argument", "is_current: a number is needed");
      return Json(workflow_.is_current(*arg.if_u64()));
    }
    return unknown_method(method);
  }

 private:
  AccessWorkflow workflow_;
};

}  // namespace

// A workflow starts empty and gets its data from "listing" events, so any argument other than null
// is refused.
support::Result<std::unique_ptr<Instance>> make_access_workflow(const Json& args) {
  if (!args.is_null())
    return support::fail("invalid_argument", "AccessWorkflow takes no arguments");
  return std::unique_ptr<Instance>(new AccessInstance());
}

}  // namespace libclient
