/*
 * A state machine for viewing one attachment at a time: select a file, download it, then open it
 * or save a copy. Events enter through dispatch, which runs apply on the shared members and
 * returns effects, JSON orders that the caller carries out and answers with further events. Each
 * load, open or save is a step with its own token, and an answer counts only if it carries the
 * token and action of the current step, so late answers fall away. A load must have finished
 * before open or save does anything, and close ends the workflow for good.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "libclient/attachment_workflows.hpp"
#include "support/json/parse.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace {

constexpr std::string_view kSizeMismatch =
    "This file’s size doesn’t match its saved metadata. Try again.";
constexpr std::string_view kDownloadFailed =
    "Couldn’t download this file. Check your connection and try again.";
constexpr std::string_view kDownloadSlow = "Download took too long. Try again.";
constexpr std::string_view kDownloadInterrupted = "Download interrupted. Reconnect and try again.";
constexpr std::string_view kViewerFailed = "No app could open this file. Save a copy instead.";
constexpr std::string_view kStorageFailed =
    "Couldn’t save this file. Check available storage and try again.";
constexpr std::string_view kSaved = "Copy saved.";
constexpr std::string_view kOpened = "Opened in another app.";
constexpr std::uint32_t kDownloadDeadlineMs = 120'000;

using Text = std::optional<std::string>;
using Effects = std::vector<Json>;

using fields::text_of;

const std::uint64_t* count_member(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value ? value->if_u64() : nullptr;
}

Json typed(std::string_view type) {
  Json value;
  value["type"] = Json(type);
  return value;
}

// The attachment record in the transcript's form, read from either spelling of its members.
std::optional<Json> attachment_record(const Json& value) {
  // Both reading and validation must pass. The result has one fixed set of names, so select can
  // compare two records with == however they were spelled. A width or height of 0 is left out.
  auto file = upload_file_of(value);
  if (!file || !upload_file_valid(*file)) return std::nullopt;
  Json record;
  record["id"] = Json(file->id);
  record["name"] = Json(file->name);
  record["mime_type"] = Json(file->mime);
  record["size_bytes"] = Json(file->bytes);
  if (file->width != 0) record["width"] = Json(file->width);
  if (file->height != 0) record["height"] = Json(file->height);
  return record;
}

std::string_view preview_of(const std::string& mime) {
  if (mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif")
    return "image";
  if (mime == "text/plain") return "text";
  return "none";
}

struct Context {
  std::string scope;
  std::string session_id;
  bool connected = false;
  bool supported = false;
};

// Names the selected file. file_id, mime and size are copies taken from file by key_of, and json()
// leaves them out, so they must agree with the record.
struct Key {
  std::string scope;
  std::string session_id;
  Json file;  // the record, as attachment_record gives it
  std::string file_id;
  std::string mime;
  std::uint64_t size = 0;

  Json json() const {
    Json value;
    value["scope"] = Json(scope);
    value["session_id"] = Json(session_id);
    value["file"] = file;
    return value;
  }
};

std::optional<Key> key_of(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const std::string* scope = text_of(*value, "scope");
  const std::string* session = text_of(*value, "session_id");
  const Json* file = value->find("file");
  auto record = file ? attachment_record(*file) : std::nullopt;
  if (!scope || !session || !record) return std::nullopt;
  Key key{*scope,
          *session,
          *record,
          *text_of(*record, "id"),
          *text_of(*record, "mime_type"),
          *count_member(*record, "size_bytes")};
  return key;
}

struct Step {
  std::uint64_t token = 0;
  std::string action;  // "load", "open" or "save"
};

// At most one step runs at a time. For example, a load gets token 1 and, once loaded, token 1 also
// names the artifact; opening it is step 2 with artifact_token 1. Selecting another file then
// emits release 2 if that step still runs, forget 1, and a load with token 3.
class AttachmentWorkflow final : public Workflow {
 protected:
  Outcome dispatch(const Json& event) override {
    if (!event.is_object()) return support::fail("invalid_argument", "an event must be an object");
    const std::string* type = text_of(event, "type");
    if (!type) return support::fail("invalid_argument", "an event needs a type");
    // Comparing the view before and after raises the revision only for a change the caller can
    // see; ignored events leave it as it was. The revision itself stays out of view().
    const Json before = view();
    Effects effects;
    if (auto applied = apply(*type, event, effects); !applied) return applied;
    if (!(view() == before)) revision_ += 1;
    Json result;
    result["revision"] = Json(revision_);
    Json list(support::json::Array{});
    for (auto& effect : effects) list.push_back(std::move(effect));
    result["effects"] = std::move(list);
    return result;
  }

  Json snapshot() const override {
    Json value = view();
    value["revision"] = Json(revision_);
    return value;
  }

  // Tells whether an effect from an earlier dispatch still fits the state. Work orders must match
  // the running step. Clean-up orders work the other way round: release holds once its step is no
  // longer running, forget once its token isn't the held artifact's.
  bool is_effect_current(const Json& effect) const override {
    const std::string* type = text_of(effect, "type");
    if (!type) return false;
    if (*type == "release") {
      const std::uint64_t* token = count_member(effect, "token");
      return !step_ || !token || *token != step_->token;
    }
    if (*type == "forget") {
      const std::uint64_t* token = count_member(effect, "token");
      return !token || !ready_token_ || *token != *ready_token_;
    }
    if (*type == "load" || *type == "present" || *type == "schedule") {
      const Json* request = effect.find("request");
      if (closed_ || !step_ || !request) return false;
      const std::uint64_t* token = count_member(*request, "token");
      const std::string* action = text_of(*request, "action");
      return token && *token == step_->token && action && *action == step_->action;
    }
    return false;
  }

  Outcome call_other(std::string_view method, const Json& arg) override {
    if (method == "files") {
      Json item = arg;
      if (const std::string* text = arg.if_string()) {
        auto parsed = support::json::parse(*text);
        item = parsed ? std::move(*parsed) : Json();
      }
      Json files(support::json::Array{});
      // The agent's items carry them in their body; a provider's item may carry them itself.
      std::vector<const Json*> holders{&item};
      if (item.is_object()) {
        if (const Json* provider = item.find("providerItem"); provider && provider->is_object())
          holders.push_back(provider);
      }
      // Searches the item, its body, the provider's item and that one's body, in this order, and
      // takes records only from the first place that gives a valid one, so a list repeated at two
      // levels isn't returned twice. Invalid entries are dropped; a list with none valid lets the
      // search go on.
      for (const Json* holder : holders) {
        if (!holder->is_object()) continue;
        const Json* body = holder->find("body");
        for (const Json* place : {holder, body && body->is_object() ? body : nullptr}) {
          const Json* list = place ? place->find("attachments") : nullptr;
          if (!list || !list->if_array() || files.if_array()->size() > 0) continue;
          for (const auto& entry : *list->if_array()) {
            auto record = attachment_record(entry);
            if (record) files.push_back(std::move(*record));
          }
        }
      }
      Json result;
      result["files"] = std::move(files);
      return result;
    }
    return unknown_method(method);
  }

 private:
  bool can_select() const {
    return !closed_ && context_.connected && context_.supported && !context_.scope.empty() &&
           !context_.session_id.empty();
  }
  // The event must name the current revision, so a press made on an outdated view does nothing.
  bool revision_current(const Json& event) const {
    const std::uint64_t* revision = count_member(event, "revision");
    return revision && *revision == revision_;
  }
  // Both token and action must match the running step; an empty actions list accepts any action. A
  // true result guarantees that step_ is set, which fail and the handlers rely on.
  bool answers(const Json& event, std::initializer_list<std::string_view> actions) const {
    if (closed_ || !step_) return false;
    const Json* request = event.find("request");
    if (!request) return false;
    const std::uint64_t* token = count_member(*request, "token");
    const std::string* action = text_of(*request, "action");
    if (!token || *token != step_->token || !action || *action != step_->action) return false;
    return actions.size() == 0 ||
           std::find(actions.begin(), actions.end(), step_->action) != actions.end();
  }

  Json request_json(const Step& step) const {
    Json value;
    value["key"] = key_ ? key_->json() : Json(nullptr);
    value["token"] = Json(step.token);
    value["action"] = Json(step.action);
    return value;
  }

  void forget(std::uint64_t token, Effects& effects) {
    Json value = typed("forget");
    value["token"] = Json(token);
    effects.push_back(std::move(value));
  }

  void end_step(Effects& effects) {
    if (!step_) return;
    Json value = typed("release");
    value["token"] = Json(step_->token);
    effects.push_back(std::move(value));
    step_.reset();
  }

  // Needs key_ set, since the request carries it. Load and timer share one request, so a deadline
  // from an earlier load has an old token and is ignored by answers.
  void start_load(Effects& effects) {
    Step step{++counter_, "load"};
    const Json request = request_json(step);
    Json load = typed("load");
    load["request"] = request;
    effects.push_back(std::move(load));
    Json timer = typed("schedule");
    timer["request"] = request;
    timer["delay_ms"] = Json(kDownloadDeadlineMs);
    effects.push_back(std::move(timer));
    step_ = std::move(step);
    progress_ = 0;
    error_.reset();
    status_.reset();
    failed_action_.reset();
  }

  // Dereferences ready_token_, so callers must have checked it. The step gets a new token, while
  // the file to present is named by the token of its load.
  void start_present(const std::string& action, Effects& effects) {
    Step step{++counter_, action};
    Json present = typed("present");
    present["request"] = request_json(step);
    present["artifact_token"] = Json(*ready_token_);
    effects.push_back(std::move(present));
    step_ = std::move(step);
    error_.reset();
    status_.reset();
    failed_action_.reset();
  }

  void close_reader(Effects& effects) {
    end_step(effects);
    if (ready_token_) {
      const std::uint64_t token = *ready_token_;
      ready_token_.reset();
      forget(token, effects);
    }
    key_.reset();
    preview_kind_ = "none";
    progress_ = 0;
    error_.reset();
    status_.reset();
    failed_action_.reset();
  }

  // Action and token are copied because end_step clears the step. A failed load also forgets its
  // token, while a failed open or save keeps ready_token_, so it can be retried without a new
  // download.
  void fail(std::string_view sentence, Effects& effects) {
    const std::string action = step_->action;
    const std::uint64_t token = step_->token;
    end_step(effects);
    error_ = std::string(sentence);
    failed_action_ = action;
    if (action == "load") {
      progress_ = 0;
      forget(token, effects);
    }
  }

  Outcome apply(const std::string& type, const Json& event, Effects& effects) {
    // Handled before the closed_ check, and it leaves a running step and the selected file alone;
    // the new values count for later selects and load retries.
    if (type == "context") {
      const Json* value = event.find("context");
      if (!value || !value->is_object())
        return support::fail("invalid_argument", "context must be an object");
      const std::string* scope = text_of(*value, "scope");
      const std::string* session = text_of(*value, "session_id");
      const Json* connected = value->find("connected");
      const Json* supported = value->find("supported");
      if (!scope || !session || !connected || !connected->if_bool() || !supported ||
          !supported->if_bool())
        return support::fail(
            "invalid_argument",
            std::string("context needs scope, session_id, connected and supported"));
      context_ = {*scope, *session, *connected->if_bool(), *supported->if_bool()};
      return Json(nullptr);
    }
    if (closed_) return Json(nullptr);
    if (type == "select") {
      auto key = key_of(event.find("key"));
      if (!key || !can_select() || key->scope != context_.scope ||
          key->session_id != context_.session_id)
        return Json(nullptr);
      // Selecting the same file again changes nothing, not even after a failed load; that takes a
      // retry.
      if (key_ && key_->scope == key->scope && key_->session_id == key->session_id &&
          key_->file == key->file)
        return Json(nullptr);
      close_reader(effects);
      key_ = std::move(*key);
      preview_kind_ = std::string(preview_of(key_->mime));
      start_load(effects);
      return Json(nullptr);
    }
    if (type == "progress") {
      const std::uint64_t* loaded = count_member(event, "loaded");
      if (answers(event, {"load"}) && loaded && key_ && key_->size > 0) {
        // Capped at 99, as only the loaded event sets 100, and kept from moving back within a
        // load: 500 of 2000 bytes gives 25, and a later report of 400 leaves it at 25. A size of 0
        // is excluded to avoid dividing by it.
        progress_ = std::max(progress_, std::min<std::uint64_t>(99, *loaded * 100 / key_->size));
      }
      return Json(nullptr);
    }
    if (type == "loaded") {
      if (!answers(event, {"load"})) return Json(nullptr);
      const std::uint64_t* size = count_member(event, "size_bytes");
      if (!size || *size > kMaxAttachmentBytes || *size != key_->size) {
        fail(kSizeMismatch, effects);
        return Json(nullptr);
      }
      // Taken before end_step clears the step. From here on the load's token names the artifact.
      ready_token_ = step_->token;
      end_step(effects);
      progress_ = 100;
      preview_kind_ = std::string(preview_of(key_->mime));
      return Json(nullptr);
    }
    if (type == "failure") {
      if (!answers(event, {})) return Json(nullptr);
      // A reference into the step: the sentence is chosen before fail runs, and action must not be
      // used after it.
      const std::string& action = step_->action;
      fail(action == "load"   ? kDownloadFailed
           : action == "open" ? kViewerFailed
                              : kStorageFailed,
           effects);
      return Json(nullptr);
    }
    if (type == "presented") {
      if (!answers(event, {"open", "save"})) return Json(nullptr);
      const Json* completed = event.find("completed");
      const bool done = completed && completed->if_bool() && *completed->if_bool();
      const std::string action = step_->action;
      end_step(effects);
      if (done) status_ = std::string(action == "save" ? kSaved : kOpened);
      return Json(nullptr);
    }
    if (type == "deadline") {
      if (answers(event, {"load"})) fail(kDownloadSlow, effects);
      return Json(nullptr);
    }
    if (type == "open" || type == "save") {
      if (revision_current(event) && key_ && ready_token_ && !step_) start_present(type, effects);
      return Json(nullptr);
    }
    if (type == "retry") {
      if (!revision_current(event) || step_ || !failed_action_ || !key_) return Json(nullptr);
      if (*failed_action_ == "load") {
        if (can_select()) start_load(effects);
      } else if (ready_token_) {
        start_present(*failed_action_, effects);
      }
      return Json(nullptr);
    }
    if (type == "dismiss") {
      const Json* value = event.find("key");
      // Without a key this closes whatever is open. With one it closes only a matching file and
      // session, so a late dismiss can't close a different file selected since; a malformed key
      // closes nothing.
      if (value && !value->is_null()) {
        auto key = key_of(value);
        if (!key || !key_ || key->file_id != key_->file_id || key->session_id != key_->session_id)
          return Json(nullptr);
      }
      close_reader(effects);
      return Json(nullptr);
    }
    if (type == "reset_transport") {
      context_.connected = false;
      // Only a download is cut off; an open or save uses the artifact already held and goes on. A
      // load retry stays refused until a context event reports a connection.
      if (step_ && step_->action == "load") fail(kDownloadInterrupted, effects);
      return Json(nullptr);
    }
    if (type == "close") {
      close_reader(effects);
      closed_ = true;
      return Json(nullptr);
    }
    return support::fail("unknown_event", "unknown event: " + type);
  }

  Json view() const {
    Json value;
    value["key"] = key_ ? key_->json() : Json(nullptr);
    value["ready_token"] = ready_token_ ? Json(*ready_token_) : Json(nullptr);
    value["preview_kind"] = Json(preview_kind_);
    value["loading"] = Json(step_ && step_->action == "load");
    value["busy"] = Json(step_.has_value());
    value["progress"] = Json(progress_);
    value["error"] = error_ ? Json(*error_) : Json(nullptr);
    value["status"] = status_ ? Json(*status_) : Json(nullptr);
    value["can_select"] = Json(can_select());
    // Must agree with the retry event in apply: a load needs a usable context, an open or save
    // needs the artifact still held.
    bool can_retry = !step_ && failed_action_ && key_;
    if (can_retry && *failed_action_ == "load") can_retry = can_select();
    if (can_retry && *failed_action_ != "load") can_retry = ready_token_.has_value();
    value["can_retry"] = Json(can_retry);
    const bool ready = ready_token_ && !step_;
    value["can_open"] = Json(ready);
    value["can_save"] = Json(ready);
    return value;
  }

  Context context_;
  std::optional<Key> key_;
  std::optional<Step> step_;
  // Token of the finished load whose artifact is held; set by the loaded event, cleared only by
  // close_reader.
  std::optional<std::uint64_t> ready_token_;
  std::string preview_kind_ = "none";
  std::uint64_t progress_ = 0;
  Text error_;
  Text status_;
  Text failed_action_;
  // Never reset, so a token isn't used twice in one workflow; the first one is 1.
  std::uint64_t counter_ = 0;
  std::uint64_t revision_ = 0;
  bool closed_ = false;
};

}  // namespace

support::Result<std::unique_ptr<Instance>> make_attachment_workflow(const Json&) {
  return std::unique_ptr<Instance>(new AttachmentWorkflow());
}

}  // namespace libclient
