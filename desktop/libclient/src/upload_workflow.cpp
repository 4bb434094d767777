/*
 * Runs the attachment uploads of one shown file list as a state machine that performs no I/O
 * itself. Each JSON event changes the rows, a pump then starts the next step if none is running,
 * and the reply lists effects for the caller to carry out. A file goes through inspect, begin and
 * put, returning to "queued" between stages, and ends as "ready"; in a draft it stops at "local".
 * Answers are matched to the running step, copy or save by a token, so late ones change no row. A
 * pending save holds back both new files and new steps until its "saved" event arrives.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "libclient/attachment_workflows.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {

namespace {

constexpr std::string_view kCantCopy =
    "Can’t copy this file. Check that it is available and under 20 MB, then select it again.";
constexpr std::string_view kCantAdd =
    "Can’t add this file. Check the file type, size and attachment limit, then try again.";
constexpr std::string_view kExceeds =
    "This file exceeds the coding agent’s current limits. Remove it and choose another.";
constexpr std::string_view kUploadUnavailable =
    "This private file is unavailable or exceeds the coding agent’s limits. Remove it and select "
    "it again.";
constexpr std::string_view kCantStart = "Couldn’t start this upload. Try again.";
constexpr std::string_view kMismatch = "The uploaded file doesn’t match its metadata. Try again.";
constexpr std::string_view kCantRead =
    "Can’t read the private file copy. Remove it and select it again.";
constexpr std::string_view kCantUpload =
    "Couldn’t upload this file. Check your connection and try again.";
constexpr std::string_view kUploadTooLong = "Upload took too long. Reconnect and try again.";
constexpr std::string_view kStepInterrupted = "Upload interrupted. Reconnect and try again.";
constexpr std::string_view kQueuedInterrupted = "Upload interrupted. Try again.";
constexpr std::string_view kUploadUnreadable =
    "Can’t read this attachment list. Clear it and select the files again.";
// The "saved" handler compares the current error with this text to decide whether a good save
// clears it, so no other failure should reuse the sentence.
constexpr std::string_view kUploadSaveFailed =
    "Can’t save attachment changes on this device. Try again.";

// Checked before parsing, so a longer reference counts as a mismatch without being read.
constexpr std::size_t kMaxReferenceBytes = 16'384;

using Text = std::optional<std::string>;
using Effects = std::vector<Json>;

// Accepts 1 to 160 ASCII letters, digits, underscores or hyphens. Both local file ids and remote
// ids must pass it.
bool id_valid(const std::string& id) {
  if (id.empty() || id.size() > 160) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Code points below 32 and from 127 to 159; the text is UTF-8, so C1 controls are U+0080-U+009F
// (bytes C2 80 - C2 9F).
bool has_c0_or_c1_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    // C2 also leads ordinary characters, so the next byte decides: C2 85 is a control, while C2
    // A0, the no-break space, passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Returns null both for a missing member and for one of another type, so callers test once. The
// pointer refers into the object and must not outlive it.
const std::string* member_text(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value ? value->if_string() : nullptr;
}

const std::uint64_t* member_u64(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value ? value->if_u64() : nullptr;
}

Json make_effect(std::string_view type) {
  Json value;
  value["type"] = Json(type);
  return value;
}

// Decides whether the pump must run the inspect stage. The length check is enough for the hash
// because row files have passed upload_file_valid, which allows only an empty hash or 64 hex
// digits. Images also need both dimensions, where 0 means unknown.
bool inspected(const UploadFile& file) {
  if (file.sha256.size() != 64) return false;
  if (file.mime.rfind("image/", 0) == 0) return file.width != 0 && file.height != 0;
  return true;
}

// One attachment. The remote id appears with "begun" and outlives a failure, so a retry can go
// straight to put; the reference appears with "uploaded". Progress is a percentage.
struct UploadRow {
  UploadFile file;
  Text remote_id;
  Text reference;
  std::string phase = "queued";
  std::uint64_t progress = 0;
  Text error;
  bool can_retry = false;
  bool can_remove = true;
};

// Used for both the saved document and the view, so a change here alters the stored format as
// well. Absent values are written as null.
Json row_json(const UploadRow& row) {
  Json value;
  value["file"] = upload_file_json(row.file);
  value["remote_id"] = row.remote_id ? Json(*row.remote_id) : Json(nullptr);
  value["reference"] = row.reference ? Json(*row.reference) : Json(nullptr);
  value["phase"] = Json(row.phase);
  value["progress"] = Json(row.progress);
  value["error"] = row.error ? Json(*row.error) : Json(nullptr);
  value["can_retry"] = Json(row.can_retry);
  value["can_remove"] = Json(row.can_remove);
  return value;
}

bool is_phase(const std::string& phase) {
  return phase == "queued" || phase == "inspect" || phase == "begin" || phase == "put" ||
         phase == "wait" || phase == "local" || phase == "ready" || phase == "failed";
}

// Reads back what row_json wrote, except for progress, error and the two flags, which read_list
// works out again from the phase. One unusable row makes the caller reject the whole document.
std::optional<UploadRow> upload_row_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* file = value.find("file");
  auto parsed = file ? upload_file_of(*file) : std::nullopt;
  if (!parsed || !upload_file_valid(*parsed)) return std::nullopt;
  UploadRow row;
  row.file = std::move(*parsed);
  for (auto [name, field] :
       {std::pair{"remote_id", &row.remote_id}, std::pair{"reference", &row.reference}}) {
    const Json* member = value.find(name);
    // Missing and null both mean absent; a value of another type rejects the row.
    if (!member || member->is_null()) continue;
    if (!member->if_string()) return std::nullopt;
    *field = *member->if_string();
  }
  const std::string* phase = member_text(value, "phase");
  if (!phase || !is_phase(*phase)) return std::nullopt;
  row.phase = *phase;
  return row;
}

// The list being shown, with the coding agent's limits for it. A limit left at 0 admits no files,
// except max_pixels, where 0 means that the agent sets no limit.
struct UploadSource {
  std::string key;
  std::string session_id;
  bool is_draft = false;
  bool connected = false;
  bool can_edit = false;
  bool supported = false;
  std::vector<std::string> mime_types;
  std::uint64_t max_files = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_pixels = 0;
};

support::Result<UploadSource> source_of(const Json& value) {
  if (!value.is_object()) return support::fail("invalid_argument", "source must be an object");
  UploadSource source;
  const std::string* key = member_text(value, "key");
  const std::string* session = member_text(value, "session_id");
  if (!key || !session) return support::fail("invalid_argument", "source needs key and session_id");
  source.key = *key;
  source.session_id = *session;
  // The four flags are required, unlike the limits below, so a source that leaves one out is
  // refused rather than read as false.
  for (auto [name, field] :
       {std::pair{"is_draft", &source.is_draft}, std::pair{"connected", &source.connected},
        std::pair{"can_edit", &source.can_edit}, std::pair{"supported", &source.supported}}) {
    const Json* member = value.find(name);
    if (!member || !member->if_bool())
      return support::fail("invalid_argument",
                           "source: " + std::string(name) + " must be a boolean");
    *field = *member->if_bool();
  }
  for (auto [name, field] : {std::pair{"max_files", &source.max_files},
                             std::pair{"max_file_bytes", &source.max_file_bytes},
                             std::pair{"max_total_bytes", &source.max_total_bytes},
                             std::pair{"max_pixels", &source.max_pixels}}) {
    const Json* member = value.find(name);
    // A missing or null limit stays 0.
    if (!member || member->is_null()) continue;
    if (!member->if_u64())
      return support::fail("invalid_argument", "source: " + std::string(name) + " must be a count");
    *field = *member->if_u64();
  }
  const Json* types = value.find("mime_types");
  if (types && types->if_array()) {
    for (const auto& type : *types->if_array()) {
      // Entries that are not strings are skipped. An empty result makes fits refuse every file.
      if (type.if_string()) source.mime_types.push_back(*type.if_string());
    }
  }
  return source;
}

// What the workflow keeps of a list besides its rows, also for keys no longer shown.
struct ListState {
  // Token of the newest save not yet answered. An answer to an older save no longer matches and is
  // ignored.
  std::optional<std::uint64_t> saving;
  bool storage_failed = false;
  bool corrupt = false;
  // Set from "begin_selection" until the matching "copied" event; while it is set, a plain "add"
  // is refused.
  std::optional<std::uint64_t> copy_token;
  // Deletions that wait for a save: emitted once a save with this token or a later one succeeds.
  std::vector<std::pair<std::uint64_t, Json>> forgets;
};

// The one running step. While the stage is "wait" there is no work for the caller, only a timer
// that runs until the connection returns.
struct UploadStep {
  std::uint64_t token = 0;
  std::string stage;  // "inspect", "begin", "put" or "wait"
  std::string key;
  std::string session_id;
  std::string file_id;
  Json request;
};

class UploadWorkflow final : public Workflow {
 protected:
  Outcome dispatch(const Json& event) override {
    if (!event.is_object()) return support::fail("invalid_argument", "an event must be an object");
    const std::string* type = member_text(event, "type");
    if (!type) return support::fail("invalid_argument", "an event needs a type");
    const Json before = view();
    Effects effects;
    // Each failing branch of apply returns before it changes anything, so an error leaves the
    // state as it was and sends no effects.
    if (auto applied = apply(*type, event, effects); !applied) return applied;
    pump(effects);
    // The revision rises at most once for each event, and only if the view changed. Effects can go
    // out without a new revision, as when a save for a list no longer shown releases its
    // deletions.
    if (!(view() == before)) revision_ += 1;
    Json result;
    result["revision"] = Json(revision_);
    Json list{support::json::Array{}};
    for (auto& effect : effects) list.push_back(std::move(effect));
    result["effects"] = std::move(list);
    return result;
  }

  Json snapshot() const override {
    Json value = view();
    value["revision"] = Json(revision_);
    return value;
  }

  // Tells whether an effect handed out earlier still applies. Saves and deletions stay valid
  // whatever happens next, while work and timers lapse with their step.
  bool is_effect_current(const Json& effect) const override {
    const std::string* type = member_text(effect, "type");
    if (!type) return false;
    if (*type == "save" || *type == "forget") return true;
    if (*type == "release") {
      const std::uint64_t* token = member_u64(effect, "token");
      // A release concerns a step that has ended, so it applies unless its token is that of the
      // step now running.
      return !step_ || !token || step_->token != *token;
    }
    if (*type == "inspect" || *type == "begin" || *type == "put" || *type == "schedule") {
      const Json* request = effect.find("request");
      const std::uint64_t* token = request ? member_u64(*request, "token") : nullptr;
      if (closed_ || !step_ || !token || *token != step_->token) return false;
      // A timer fits any stage of its step; other work must match the stage by name.
      return *type == "schedule" || *type == step_->stage;
    }
    return false;
  }

  Outcome call_other(std::string_view method, const Json& arg) override {
    if (method == "storage_ready") {
      const std::string* key = arg.if_string();
      if (!key) return support::fail("invalid_argument", "storage_ready: a key is needed");
      auto found = lists_.find(*key);
      // A key that this workflow has no record of has nothing pending, so it counts as ready.
      if (found == lists_.end()) return Json(true);
      const ListState& list = found->second;
      return Json(!list.saving && !list.corrupt && !list.storage_failed);
    }
    return unknown_method(method);
  }

 private:
  // Creates the entry if the key has none. Code that must not add entries, such as the view, uses
  // current_list instead. "move" refuses keys that already have an entry, so a stray one matters.
  ListState& list() { return lists_[source_ ? source_->key : std::string()]; }
  const ListState* current_list() const {
    if (!source_) return nullptr;
    auto found = lists_.find(source_->key);
    return found == lists_.end() ? nullptr : &found->second;
  }
  // Holds back new files and new steps until the save is answered, a failed save succeeds or a
  // corrupt list is cleared.
  bool list_blocked() const {
    const ListState* state = current_list();
    return state && (state->saving || state->corrupt || state->storage_failed);
  }
  // Leaves the connection out on purpose: files can be added offline, and the pump then parks them
  // in the "wait" stage.
  bool adding_allowed() const {
    return !closed_ && source_ && !source_->key.empty() && source_->supported && source_->can_edit;
  }
  bool can_add() const { return adding_allowed() && !list_blocked(); }
  bool current_key(const Json& event) const {
    const std::string* key = member_text(event, "key");
    return key && source_ && *key == source_->key;
  }
  // Retry, remove and the storage actions must name the revision they were chosen from, so a click
  // on an outdated view does nothing.
  bool revision_current(const Json& event) const {
    const std::uint64_t* revision = member_u64(event, "revision");
    return revision && *revision == revision_;
  }
  // The pointer goes stale as soon as a row is added or erased.
  UploadRow* row_named(const std::string& id) {
    for (auto& row : rows_)
      if (row.file.id == id) return &row;
    return nullptr;
  }

  // The limits, for `file` among the rows (`counted` when the file is already one of them).
  bool fits(const UploadFile& file, bool counted) const {
    if (!source_ || !source_->supported || !upload_file_valid(file)) return false;
    const auto& types = source_->mime_types;
    if (std::find(types.begin(), types.end(), file.mime) == types.end()) return false;
    if (file.bytes > std::min(source_->max_file_bytes, kMaxAttachmentBytes)) return false;
    // No pixel limit from the coding agent still leaves the agent's own cap.
    const std::uint64_t pixels = source_->max_pixels == 0
                                     ? kMaxAttachmentPixels
                                     : std::min(source_->max_pixels, kMaxAttachmentPixels);
    // Dividing avoids overflow in width times height. With a cap of 1,000,000 and a width of 2,000
    // the quotient is 500, so a height of 500 passes and 501 fails. A width of 0, not yet known,
    // skips the check.
    if (file.width != 0 && file.height > pixels / file.width) return false;
    const std::uint64_t count = rows_.size() + (counted ? 0 : 1);
    if (count > std::min(source_->max_files, kMaxAttachmentFiles)) return false;
    // A file that is already a row is summed by the loop, so it must not be added here too. Failed
    // and ready rows count towards the total as well.
    std::uint64_t total = counted ? 0 : file.bytes;
    for (const auto& row : rows_) total += row.file.bytes;
    return total <= std::min(source_->max_total_bytes, kMaxAttachmentBytes);
  }

  // Takes the key and session from the source at the time of the call, so a deletion that waits
  // for a save still names the list it came from after another list is shown. A null remote id
  // means that there is no upload to name.
  Json forget_effect(const UploadFile& file, const Text& remote_id) const {
    Json value = make_effect("forget");
    value["id"] = Json(file.id);
    value["key"] = Json(source_ ? source_->key : std::string());
    value["session_id"] = Json(source_ ? source_->session_id : std::string());
    value["remote_id"] = remote_id ? Json(*remote_id) : Json(nullptr);
    return value;
  }

  // Writes the whole list each time and blocks the list until "saved" answers this token. A second
  // save before that replaces the token, so only the newest answer counts. A source must be set.
  std::uint64_t save(Effects& effects) {
    const std::uint64_t token = ++counter_;
    Json document;
    document["version"] = Json(1);
    Json rows{support::json::Array{}};
    for (const auto& row : rows_) rows.push_back(row_json(row));
    document["rows"] = std::move(rows);
    Json value = make_effect("save");
    value["key"] = Json(source_->key);
    value["token"] = Json(token);
    // The document travels as text, the form in which read_list expects to get it back.
    value["document"] = Json(support::json::to_text(document));
    effects.push_back(std::move(value));
    list().saving = token;
    return token;
  }

  void release(std::uint64_t token, Effects& effects) {
    Json value = make_effect("release");
    value["token"] = Json(token);
    effects.push_back(std::move(value));
  }

  // Does nothing when no step is running, so callers need not check. The row keeps its phase; the
  // caller must set it, or the row stays marked as running.
  void end_step(Effects& effects) {
    if (!step_) return;
    release(step_->token, effects);
    step_.reset();
  }

  // Leaves the remote id in place, so a retry after a failed put skips begin. The caller must
  // save.
  void fail_row(UploadRow& row, std::string_view sentence) {
    row.phase = "failed";
    row.error = std::string(sentence);
    row.can_retry = true;
    row.progress = 0;
  }

  // Ends the running step with a failure of its row.
  void fail_step(std::string_view sentence, Effects& effects) {
    if (!step_) return;
    // Both values come from the step, so they must be taken before end_step clears it.
    const std::string id = step_->file_id;
    const bool same_key = source_ && step_->key == source_->key;
    end_step(effects);
    if (!same_key) return;
    if (UploadRow* row = row_named(id)) fail_row(*row, sentence);
    save(effects);
  }

  // Makes the row the running step. It does not save: a row last stored in a running phase would
  // come back as "failed" anyway. The caller must make sure that no other step is active.
  void start(UploadRow& row, std::string_view stage, Effects& effects) {
    UploadStep step;
    step.token = ++counter_;
    step.stage = std::string(stage);
    step.key = source_->key;
    step.session_id = source_->session_id;
    step.file_id = row.file.id;
    Json request;
    request["token"] = Json(step.token);
    // "wait" is an internal stage, so the request names "begin" in its place.
    request["stage"] = Json(stage == "wait" ? std::string_view("begin") : stage);
    request["key"] = Json(step.key);
    request["session_id"] = Json(step.session_id);
    request["file"] = upload_file_json(row.file);
    request["remote_id"] = row.remote_id ? Json(*row.remote_id) : Json(nullptr);
    step.request = request;
    row.phase = std::string(stage);
    if (stage != "wait") {
      Json value = make_effect(stage);
      value["request"] = request;
      effects.push_back(std::move(value));
    }
    Json timer = make_effect("schedule");
    // The timer carries the same request, so a "deadline" event that returns it is matched by
    // token and cannot end a later step.
    timer["request"] = request;
    timer["delay_ms"] = Json(stage == "wait" ? kWaitDeadlineMs : kStepDeadlineMs);
    effects.push_back(std::move(timer));
    step_ = std::move(step);
  }

  // Picks the first queued row and either starts its next stage or settles it. Settling saves,
  // which blocks the list, so the following row has to wait for the "saved" event and the pump
  // that runs after it.
  void pump(Effects& effects) {
    while (!closed_ && !step_ && adding_allowed() && !list_blocked()) {
      auto queued = std::find_if(rows_.begin(), rows_.end(),
                                 [](const UploadRow& row) { return row.phase == "queued"; });
      if (queued == rows_.end()) return;
      UploadRow& row = *queued;
      // Checked again at each stage because the source may have sent new limits since the file was
      // added.
      if (!fits(row.file, true)) {
        fail_row(row, kExceeds);
        // Trying again would meet the same limits, so the row offers only removal, as its sentence
        // says.
        row.can_retry = false;
        save(effects);
        return;
      }
      if (!inspected(row.file)) return start(row, "inspect", effects);
      if (source_->is_draft) {
        row.phase = "local";
        save(effects);
        return;
      }
      if (!source_->connected) return start(row, "wait", effects);
      // A remote id left from an earlier attempt means that begin has already succeeded.
      return start(row, row.remote_id ? "put" : "begin", effects);
    }
  }

  // The running step's request, when `event` answers it in `stage`.
  bool answers(const Json& event, std::initializer_list<std::string_view> stages) const {
    if (closed_ || !step_) return false;
    const Json* request = event.find("request");
    const std::uint64_t* token = request ? member_u64(*request, "token") : nullptr;
    if (!token || *token != step_->token) return false;
    // An empty list accepts any stage. "deadline" relies on this, since it must also end a "wait".
    if (stages.size() == 0) return true;
    return std::find(stages.begin(), stages.end(), step_->stage) != stages.end();
  }

  UploadRow* step_row() {
    if (!step_ || !source_ || step_->key != source_->key) return nullptr;
    return row_named(step_->file_id);
  }

  // A step that ended well hands its row back to the pump.
  void step_done(Effects& effects) {
    // Needs the step to find the row, so it comes before end_step. With no save here, the pump in
    // the same dispatch can start the next stage at once.
    if (UploadRow* row = step_row()) row->phase = "queued";
    end_step(effects);
  }

  void add_file(const UploadFile& file, Effects& effects) {
    // Besides an equal id, the same hash, name and size make a duplicate. Two files that both lack
    // a hash compare equal there, so name and size decide.
    const bool duplicate = std::any_of(rows_.begin(), rows_.end(), [&](const UploadRow& row) {
      return row.file.id == file.id || (row.file.sha256 == file.sha256 &&
                                        row.file.name == file.name && row.file.bytes == file.bytes);
    });
    // An open selection refuses the file too, which is why "copied" clears its token before
    // calling this.
    if (!can_add() || list().copy_token || duplicate || !fits(file, false)) {
      error_ = std::string(kCantAdd);
      // The file never became a row, so its deletion has no save to wait for.
      effects.push_back(forget_effect(file, std::nullopt));
      return;
    }
    UploadRow row;
    row.file = file;
    row.phase = source_->is_draft && inspected(file) ? "local" : "queued";
    rows_.push_back(std::move(row));
    error_.reset();
    save(effects);
  }

  // Replaces the rows with those of the stored document. No document means an empty list. One that
  // cannot be read gives no rows and marks the list corrupt, which blocks adding and the pump
  // until "clear_corrupt".
  void read_list(const Json* document) {
    rows_.clear();
    error_.reset();
    ListState& state = list();
    state.corrupt = false;
    if (!document || document->is_null()) return;
    const std::string* text = document->if_string();
    std::optional<std::vector<UploadRow>> rows;
    if (text && *text != "unreadable") {
      auto parsed = support::json::parse(*text);
      const Json* version = parsed ? parsed->find("version") : nullptr;
      const Json* list_rows = parsed ? parsed->find("rows") : nullptr;
      if (version && version->if_u64() && *version->if_u64() == 1 && list_rows &&
          list_rows->if_array()) {
        rows.emplace();
        for (const auto& item : *list_rows->if_array()) {
          auto row = upload_row_of(item);
          if (!row) {
            // Keeping only the good rows would let the next save drop the rest for good, so one
            // bad row fails the whole list.
            rows.reset();
            break;
          }
          rows->push_back(std::move(*row));
        }
      }
    }
    if (!rows) {
      state.corrupt = true;
      error_ = std::string(kUploadUnreadable);
      return;
    }
    for (auto& row : *rows) {
      const bool ready = row.phase == "ready" && row.remote_id && row.reference &&
                         reference_matches(*row.reference, *row.remote_id, row.file);
      // No step survives a reload, so a row saved as "queued" or "put" comes back as "failed" with
      // a retry but no sentence. A "ready" row whose reference no longer matches its file is
      // treated the same way; its remote id stays.
      if (!ready && row.phase != "local") {
        row.phase = "failed";
        row.reference.reset();
      }
      row.error.reset();
      row.progress = row.phase == "ready" ? 100 : 0;
      row.can_retry = row.phase == "failed";
      row.can_remove = true;
    }
    rows_ = std::move(*rows);
  }

  // Fails the running step and then each queued row, with a sentence of its own. Local rows are
  // left alone. If both parts save, only the second token is still awaited.
  void interrupt(Effects& effects) {
    fail_step(kStepInterrupted, effects);
    bool changed = false;
    for (auto& row : rows_) {
      if (row.phase != "queued") continue;
      fail_row(row, kQueuedInterrupted);
      changed = true;
    }
    // Rows retried from now on go to "wait", and the next source that reports a connection counts
    // as a change and ends that wait.
    if (source_) source_->connected = false;
    if (changed) save(effects);
  }

  // Events that are stale, or aimed at another list, succeed without changing the list; errors are
  // for malformed or unknown ones. The returned null is dropped by dispatch.
  Outcome apply(const std::string& type, const Json& event, Effects& effects) {
    if (type == "source") {
      const Json* value = event.find("source");
      auto source = value ? source_of(*value) : source_of(Json());
      if (!source) return support::unexpected(source.error());
      const bool key_changed = !source_ || source_->key != source->key;
      const bool was_connected = source_ && source_->connected;
      if (key_changed) {
        // The old list keeps what it saved last; its running step stops.
        end_step(effects);
        // The new source must be in place first, because read_list finds its list entry through
        // the source's key.
        source_ = std::move(*source);
        read_list(event.find("document"));
      } else {
        // With an unchanged key the rows stay and the event's document is ignored; new limits
        // apply at the next check.
        source_ = std::move(*source);
      }
      // Acts on the change from disconnected to connected. The row returns to the queue, and the
      // pump goes on to begin or put.
      if (!was_connected && source_->connected && step_ && step_->stage == "wait")
        step_done(effects);
      return Json(nullptr);
    }
    if (closed_) return Json(nullptr);
    if (type == "begin_selection") {
      // A second selection replaces the token, so the result of the earlier one counts as stale.
      if (current_key(event) && can_add()) list().copy_token = ++counter_;
      return Json(nullptr);
    }
    if (type == "copied" || type == "add") {
      const Json* file_value = event.find("file");
      std::optional<UploadFile> file;
      if (file_value && !file_value->is_null()) {
        file = upload_file_of(*file_value);
        if (!file)
          return support::fail("invalid_argument", type + ": the file record cannot be read");
      }
      if (type == "copied") {
        const std::uint64_t* token = member_u64(event, "token");
        const bool live = current_key(event) && token && list().copy_token == *token;
        if (!live) {
          // The copy exists but no longer has a place in the list, so it is given up for deletion.
          if (file) effects.push_back(forget_effect(*file, std::nullopt));
          return Json(nullptr);
        }
        list().copy_token.reset();
        if (!file) {
          error_ = std::string(kCantCopy);
          return Json(nullptr);
        }
      } else if (!current_key(event) || !file) {
        return Json(nullptr);
      }
      add_file(*file, effects);
      return Json(nullptr);
    }
    if (type == "retry" || type == "remove") {
      const std::string* id = member_text(event, "id");
      // A row may have changed or gone since the view was drawn, hence the revision check for both
      // actions.
      if (!current_key(event) || !revision_current(event) || !id) return Json(nullptr);
      UploadRow* row = row_named(*id);
      if (!row) return Json(nullptr);
      if (type == "retry") {
        if (!row->can_retry) return Json(nullptr);
        row->phase = "queued";
        row->error.reset();
        row->progress = 0;
        row->can_retry = false;
        // The upload does not restart in this dispatch: the save blocks the pump until it is
        // answered.
        save(effects);
        return Json(nullptr);
      }
      if (!row->can_remove) return Json(nullptr);
      // Removing the row of the running step cancels it.
      if (step_ && step_row() == row) end_step(effects);
      // Copied because the erase below invalidates the row pointer, and the deletion still needs
      // both values.
      const UploadFile file = row->file;
      const Text remote_id = row->remote_id;
      std::erase_if(rows_, [&](const UploadRow& r) { return r.file.id == file.id; });
      const std::uint64_t token = save(effects);
      // The deletion waits for the save. If it went first and the save failed, the stored list
      // would still name a file that is gone.
      list().forgets.emplace_back(token, forget_effect(file, remote_id));
      return Json(nullptr);
    }
    if (type == "retry_storage") {
      // Saves the present rows again. The failure flag stays until that save succeeds, and
      // deletions from earlier saves then go out with it.
      if (revision_current(event) && source_ && list().storage_failed) save(effects);
      return Json(nullptr);
    }
    if (type == "clear_corrupt") {
      if (revision_current(event) && source_ && list().corrupt) {
        rows_.clear();
        list().corrupt = false;
        error_.reset();
        // Overwrites the unreadable document with an empty list.
        save(effects);
      }
      return Json(nullptr);
    }
    if (type == "saved") {
      const std::string* key = member_text(event, "key");
      const std::uint64_t* token = member_u64(event, "token");
      const Json* ok = event.find("ok");
      if (!key || !token || !ok || !ok->if_bool())
        return support::fail("invalid_argument", "saved needs key, token and ok");
      // Looks up the event's own key rather than the shown one, so a save still counts after the
      // user has moved to another list.
      auto found = lists_.find(*key);
      if (found == lists_.end() || found->second.saving != *token) return Json(nullptr);
      ListState& state = found->second;
      state.saving.reset();
      state.storage_failed = !*ok->if_bool();
      const bool shown = source_ && source_->key == *key;
      if (state.storage_failed) {
        // The error text belongs to the shown list, so a failure elsewhere only sets that list's
        // flag. Waiting deletions are kept for a later save.
        if (shown) error_ = std::string(kUploadSaveFailed);
        return Json(nullptr);
      }
      if (shown && error_ == kUploadSaveFailed) error_.reset();
      auto& waiting = state.forgets;
      for (auto& [after, forget] : waiting) {
        // If a removal waits on save 7 and save 8 replaces it, the answer to 7 is ignored and the
        // answer to 8 releases the deletion, since 7 <= 8. Each save holds the full list, so the
        // later one covers the earlier.
        if (after <= *token) effects.push_back(std::move(forget));
      }
      std::erase_if(waiting, [&](const auto& item) { return item.first <= *token; });
      return Json(nullptr);
    }
    if (type == "inspected") {
      if (!answers(event, {"inspect"})) return Json(nullptr);
      const Json* value = event.find("file");
      auto file = value ? upload_file_of(*value) : std::nullopt;
      UploadRow* row = step_row();
      // An answer about any other file record fails the step.
      if (!row || !file || !(*file == row->file)) {
        fail_step(kUploadUnavailable, effects);
        return Json(nullptr);
      }
      step_done(effects);
      return Json(nullptr);
    }
    if (type == "begun") {
      if (!answers(event, {"begin"})) return Json(nullptr);
      const std::string* remote = member_text(event, "remote_id");
      UploadRow* row = step_row();
      if (!row || !remote || !id_valid(*remote)) {
        fail_step(kCantStart, effects);
        return Json(nullptr);
      }
      row->remote_id = *remote;
      step_done(effects);
      return Json(nullptr);
    }
    if (type == "progress") {
      if (!answers(event, {"put"})) return Json(nullptr);
      const std::uint64_t* loaded = member_u64(event, "loaded");
      UploadRow* row = step_row();
      // A row's size is at least 1, so the division is sound. For 200 bytes, 50 loaded gives 25,
      // while 200 gives 100 and is held at 99, because 100 is kept for a checked reference. The
      // maximum stops late reports from moving the bar back.
      if (row && loaded && *loaded <= row->file.bytes) {
        row->progress =
            std::max(row->progress, std::min<std::uint64_t>(99, *loaded * 100 / row->file.bytes));
      }
      return Json(nullptr);
    }
    if (type == "uploaded") {
      if (!answers(event, {"put"})) return Json(nullptr);
      const std::string* reference = member_text(event, "reference");
      UploadRow* row = step_row();
      // The reference must describe the very file and remote id of this row before the row may
      // become "ready".
      if (!row || !reference || !row->remote_id ||
          !reference_matches(*reference, *row->remote_id, row->file)) {
        fail_step(kMismatch, effects);
        return Json(nullptr);
      }
      row->reference = *reference;
      row->progress = 100;
      end_step(effects);
      row->phase = "ready";
      // Comes last, so that the stored row already holds the phase and the reference.
      save(effects);
      return Json(nullptr);
    }
    if (type == "failure") {
      // "wait" is left out because that stage hands the caller no work that could fail.
      if (!answers(event, {"inspect", "begin", "put"})) return Json(nullptr);
      const std::string* kind = member_text(event, "kind");
      fail_step(kind && *kind == "file" ? kCantRead : kCantUpload, effects);
      return Json(nullptr);
    }
    if (type == "deadline") {
      if (answers(event, {})) fail_step(kUploadTooLong, effects);
      return Json(nullptr);
    }
    // Queues the rows held as local so that the pump can upload them once the source is no longer
    // a draft.
    if (type == "prepare") {
      if (!current_key(event)) return Json(nullptr);
      bool changed = false;
      for (auto& row : rows_) {
        if (row.phase != "local") continue;
        row.phase = "queued";
        changed = true;
      }
      if (changed) save(effects);
      return Json(nullptr);
    }
    // Gives the shown list a new key and keeps its rows. A running step, an unsettled save or a
    // target key that already has an entry refuses it, since those are tied to a key.
    if (type == "move") {
      const std::string* from = member_text(event, "from");
      const std::string* to = member_text(event, "to");
      if (!from || !to || !source_ || *from != source_->key || *from == *to || step_ ||
          lists_.count(*to) != 0)
        return Json(nullptr);
      const ListState& state = list();
      if (state.saving || state.storage_failed || state.corrupt) return Json(nullptr);
      // Must follow the checks above, which read the old key's entry. The save then stores the
      // rows under the new key, and a later source with that key does not reload them.
      source_->key = *to;
      save(effects);
      return Json(nullptr);
    }
    if (type == "consumed") {
      const Json* ids = event.find("ids");
      if (!current_key(event) || !ids || !ids->if_array()) return Json(nullptr);
      std::vector<UploadRow> gone;
      for (const auto& id : *ids->if_array()) {
        if (!id.if_string()) continue;
        auto found = std::find_if(rows_.begin(), rows_.end(), [&](const UploadRow& row) {
          // Ids of rows in other phases are skipped, so an upload under way cannot be taken out of
          // the list by this event.
          return row.file.id == *id.if_string() && (row.phase == "ready" || row.phase == "local");
        });
        if (found == rows_.end()) continue;
        gone.push_back(std::move(*found));
        rows_.erase(found);
      }
      if (gone.empty()) return Json(nullptr);
      // One save covers all the rows taken out, and their deletions wait for it together.
      const std::uint64_t token = save(effects);
      // The attachments now belong to the turn: only the private copies go.
      for (const auto& row : gone)
        list().forgets.emplace_back(token, forget_effect(row.file, std::nullopt));
      return Json(nullptr);
    }
    if (type == "reset_transport" || type == "close") {
      interrupt(effects);
      // From here the pump stops for good, and "source" is the one event that still has an effect.
      if (type == "close") closed_ = true;
      return Json(nullptr);
    }
    return support::fail("unknown_event", "unknown event: " + type);
  }

  // What the caller sees, and also what dispatch compares to decide on a new revision. State left
  // out of here changes without one.
  Json view() const {
    Json value;
    const ListState* state = current_list();
    const bool saving = state && state->saving;
    value["copy_token"] = state && state->copy_token ? Json(*state->copy_token) : Json(nullptr);
    value["key"] = source_ ? Json(source_->key) : Json(nullptr);
    Json rows{support::json::Array{}};
    Json files{support::json::Array{}};
    // Stays true for an empty list.
    bool all_ready = true;
    for (const auto& row : rows_) {
      rows.push_back(row_json(row));
      const bool ready =
          row.phase == "ready" || (row.phase == "local" && source_ && source_->is_draft);
      all_ready = all_ready && ready;
      Json file;
      file["id"] = Json(row.file.id);
      file["name"] = Json(row.file.name);
      file["mime"] = Json(row.file.mime);
      file["bytes"] = Json(row.file.bytes);
      file["ready"] = Json(ready);
      file["reference"] =
          row.reference && row.phase == "ready" ? Json(*row.reference) : Json(nullptr);
      files.push_back(std::move(file));
    }
    value["rows"] = std::move(rows);
    value["files"] = std::move(files);
    value["error"] = error_ ? Json(*error_) : Json(nullptr);
    value["storage_failed"] = Json(state && state->storage_failed);
    value["corrupt"] = Json(state && state->corrupt);
    value["saving"] = Json(saving);
    const bool step_here = step_ && source_ && step_->key == source_->key;
    // An open selection makes the list busy as well, though it does not affect all_ready.
    value["busy"] = Json(step_here || (state && state->copy_token.has_value()));
    value["can_add"] = Json(can_add());
    value["all_ready"] = Json(all_ready && !step_here);
    return value;
  }

  std::optional<UploadSource> source_;
  // Rows of the shown list only. Those of other lists live in their saved documents and are read
  // again when the key changes.
  std::vector<UploadRow> rows_;
  // Entries are kept after a list is hidden, so its pending save and waiting deletions can still
  // be settled.
  std::map<std::string, ListState> lists_;
  std::optional<UploadStep> step_;
  Text error_;
  // Shared by copy, save and step tokens, so no two of them are equal within one workflow.
  std::uint64_t counter_ = 0;
  std::uint64_t revision_ = 0;
  bool closed_ = false;
};

}  // namespace

// Checks the record by itself, without the coding agent's limits, which fits adds. An empty hash
// is allowed because a file may not have been inspected yet.
bool upload_file_valid(const UploadFile& file) {
  return id_valid(file.id) && !file.name.empty() && file.name.size() <= 1024 &&
         !has_c0_or_c1_control(file.name) && !file.mime.empty() && file.mime.size() <= 128 &&
         !has_c0_or_c1_control(file.mime) && file.bytes >= 1 && file.bytes <= kMaxAttachmentBytes &&
         (file.sha256.empty() || hex64(file.sha256));
}

// Checks only presence and types; callers must still apply upload_file_valid. An unknown hash or
// dimension stays empty or 0.
std::optional<UploadFile> upload_file_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  UploadFile file;
  const std::string* id = member_text(value, "id");
  const std::string* name = member_text(value, "name");
  const std::string* mime = member_text(value, "mime");
  // The other spellings are tried when the first is missing or not a string; the size below works
  // the same way.
  if (!mime) mime = member_text(value, "mime_type");
  if (!mime) mime = member_text(value, "mimeType");
  const std::uint64_t* bytes = member_u64(value, "bytes");
  if (!bytes) bytes = member_u64(value, "size_bytes");
  if (!bytes) bytes = member_u64(value, "sizeBytes");
  if (!id || !name || !mime || !bytes) return std::nullopt;
  file.id = *id;
  file.name = *name;
  file.mime = *mime;
  file.bytes = *bytes;
  if (const Json* sha = value.find("sha256"); sha && !sha->is_null()) {
    if (!sha->if_string()) return std::nullopt;
    file.sha256 = *sha->if_string();
  }
  for (auto [name_of, field] :
       {std::pair{"width", &file.width}, std::pair{"height", &file.height}}) {
    const Json* member = value.find(name_of);
    if (!member || member->is_null()) continue;
    if (!member->if_u64()) return std::nullopt;
    *field = *member->if_u64();
  }
  return file;
}

// Writes the spellings that upload_file_of tries first, so a record survives being saved and read
// back.
Json upload_file_json(const UploadFile& file) {
  Json value;
  value["id"] = Json(file.id);
  value["name"] = Json(file.name);
  value["mime"] = Json(file.mime);
  value["bytes"] = Json(file.bytes);
  value["sha256"] = Json(file.sha256);
  value["width"] = Json(file.width);
  value["height"] = Json(file.height);
  return value;
}

// Compares id, name, type and size with the row and ignores other members. Used when an upload
// ends and again when a stored list is read, so a row is not restored as ready on its phase alone.
bool reference_matches(const std::string& reference, const std::string& remote_id,
                       const UploadFile& file) {
  if (reference.size() > kMaxReferenceBytes) return false;
  auto parsed = support::json::parse(reference);
  if (!parsed || !parsed->is_object()) return false;
  const std::string* id = member_text(*parsed, "id");
  const std::string* name = member_text(*parsed, "name");
  const std::string* mime = member_text(*parsed, "mimeType");
  const std::uint64_t* size = member_u64(*parsed, "sizeBytes");
  return id && *id == remote_id && name && *name == file.name && mime && *mime == file.mime &&
         size && *size == file.bytes;
}

// Ignores its argument. The new workflow has no source, so it accepts no files until a "source"
// event arrives.
support::Result<std::unique_ptr<Instance>> make_upload_workflow(const Json&) {
  return std::unique_ptr<Instance>(new UploadWorkflow());
}

}  // namespace libclient
