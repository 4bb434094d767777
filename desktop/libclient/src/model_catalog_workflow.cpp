/*
 * Keeps the model list of one source, a draft or a session, as a state machine that does no input
 * or output itself. An event enters dispatch(), changes State and returns effects (read, schedule,
 * release) for the caller to carry out; results come back as "loaded" and "timer" events. Reads
 * and timers carry tokens, and a result whose token is not the awaited one is ignored.
 * read_reply() turns a reply into a Reading, which then completes the load, leads to a retry or
 * fails. snapshot() gives the resulting state, and is_effect_current() tells whether an effect is
 * still wanted.
 */
#include "libclient/model_catalog_workflow.hpp"

#include <limits>
#include <utility>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {

namespace {

using Array = support::json::Array;
using Object = support::json::Object;
using CatalogLimits = ModelCatalogLimits;

// The pointer leads into `object`, so it lasts only while that object is unchanged. Null stands
// for an absent member and for one that is no string.
const std::string* catalog_text(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value ? value->if_string() : nullptr;
}

std::string catalog_text_or(const Json& object, std::string_view name) {
  const std::string* value = catalog_text(object, name);
  return value ? *value : std::string();
}

bool catalog_flag(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value && value->if_bool() && *value->if_bool();
}

// Zero is refused because next_token() does not hand it out. A value above 32 bits is refused
// rather than cut: 4294967297 would become 1 and could match a live token.
std::optional<std::uint32_t> catalog_token(const Json& object) {
  const Json* value = object.find("token");
  if (!value || !value->if_u64() || *value->if_u64() == 0 ||
      *value->if_u64() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value->if_u64());
}

struct CatalogSource {
  // Kept as received, so snapshot() and the read effect also pass on members that are not read
  // here.
  Json raw = Json(Object{});
  std::string key, scope, session_id, harness, workspace_id;
  bool is_draft = false, connected = false, active = false;

  // connected and active are left out: they say whether the target can be read now, not which one
  // it is, so a dropped connection keeps the models already loaded.
  bool same_target(const CatalogSource& other) const {
    return key == other.key && scope == other.scope && session_id == other.session_id &&
           harness == other.harness && workspace_id == other.workspace_id &&
           is_draft == other.is_draft;
  }
};

CatalogSource read_catalog_source(const Json& value) {
  CatalogSource source;
  source.raw = value;
  source.key = catalog_text_or(value, "key");
  source.scope = catalog_text_or(value, "scope");
  source.session_id = catalog_text_or(value, "session_id");
  source.harness = catalog_text_or(value, "harness");
  source.workspace_id = catalog_text_or(value, "workspace_id");
  source.is_draft = catalog_flag(value, "is_draft");
  source.connected = catalog_flag(value, "connected");
  source.active = catalog_flag(value, "active");
  return source;
}

struct Reading {
  Array models;
  Array harnesses;
  std::optional<std::string> default_model;
  std::optional<std::string> default_thinking;
  std::optional<std::string> attachments;
  bool discovering = false;
  bool empty_after_set_up = false;
};

// Reads one model record; nothing when it is not one.
std::optional<Json> read_model(const Json& record) {
  const std::string* id = catalog_text(record, "id");
  if (!id) return std::nullopt;
  Json model;
  model["id"] = Json(*id);
  const std::string* label = catalog_text(record, "displayName");
  model["label"] = Json(label ? *label : *id);
  Array thinking;
  // Absent options give an empty list, but one malformed option rejects the model, and
  // read_reply() then rejects the whole reply.
  if (const Json* options = record.find("supportedReasoningOptions")) {
    const Array* list = options->if_array();
    if (!list) return std::nullopt;
    for (const Json& option : *list) {
      const std::string* option_id = catalog_text(option, "optionId");
      if (!option_id) return std::nullopt;
      Json level;
      level["id"] = Json(*option_id);
      std::string text = catalog_text_or(option, "label");
      if (text.empty()) text = catalog_text_or(option, "level");
      level["label"] = Json(std::move(text));
      thinking.push_back(std::move(level));
    }
  }
  model["thinking"] = Json(std::move(thinking));
  if (const std::string* fallback = catalog_text(record, "defaultReasoningOptionId")) {
    model["default_thinking"] = Json(*fallback);
  }
  model["supports_default"] = Json(catalog_flag(record, "supportsReasoningDefault"));
  model["is_default"] = Json(catalog_flag(record, "isDefault"));
  return model;
}

// Gives a complete Reading or nothing: one bad adapter or model refuses the reply. The size is
// tested before parsing, so an oversized text is not parsed at all.
std::optional<Reading> read_reply(const std::string& text, const CatalogSource& source) {
  if (text.size() > CatalogLimits::kReplyBytes) return std::nullopt;
  auto parsed = support::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Reading reading;
  const Json* adapters = parsed->find("adapters");
  if (!adapters || !adapters->if_array()) return std::nullopt;
  for (const Json& adapter : *adapters->if_array()) {
    const std::string* id = catalog_text(adapter, "harness");
    if (!id) return std::nullopt;
    Json choice;
    choice["id"] = Json(*id);
    std::string label = catalog_text_or(adapter, "display_name");
    choice["label"] = Json(label.empty() ? *id : label);
    reading.harnesses.push_back(std::move(choice));
  }
  const Json* catalog = parsed->find("catalog");
  // Without a harness and a workspace a draft has no catalog to match, so the adapters alone are a
  // complete answer. This must stand before the catalog checks, which could refuse it.
  if (source.is_draft && (source.harness.empty() || source.workspace_id.empty())) return reading;
  if (!catalog || !catalog->is_object()) return std::nullopt;
  // The agent writes "error": null when nothing failed.
  if (const Json* error = catalog->find("error"); error && !error->is_null()) return std::nullopt;
  // A draft's catalog must name the harness and workspace of the source, so models for another
  // choice are not taken.
  if (source.is_draft) {
    const Json* schema = catalog->find("schemaVersion");
    if (!schema || !schema->if_u64() || *schema->if_u64() != 2 ||
        catalog_text_or(*catalog, "id") != source.harness ||
        catalog_text_or(*catalog, "workspaceId") != source.workspace_id) {
      return std::nullopt;
    }
  }
  const Json* models = catalog->find("models");
  if (!models || !models->if_array()) return std::nullopt;
  for (const Json& record : *models->if_array()) {
    auto model = read_model(record);
    if (!model) return std::nullopt;
    reading.models.push_back(std::move(*model));
  }
  if (const std::string* model =
          catalog_text(*catalog, source.is_draft ? "defaultModelId" : "currentModelId")) {
    reading.default_model = *model;
  }
  if (const std::string* thinking = catalog_text(*catalog, "currentReasoningOptionId")) {
    reading.default_thinking = *thinking;
  }
  const Json* holder = source.is_draft ? catalog : parsed->find("info");
  if (holder) {
    if (const Json* capabilities = holder->find("attachmentCapabilities");
        capabilities && capabilities->is_object()) {
      reading.attachments = support::json::to_text(*capabilities);
    }
  }
  // A session's list stays empty until its adapter session is set up, which the runtime's
  // health leaving "starting" marks; an empty list after that is the provider's default model.
  // A resumed session's list can still arrive just after its set-up ends, so an empty list is
  // taken as final only once it has been read again (`on_loaded`).
  const std::string* health = holder ? catalog_text(*holder, "health") : nullptr;
  // A session with no health counts as starting. No models with health "starting" gives
  // discovering; no models with health "ready" gives empty_after_set_up instead.
  const bool session_starting =
      !source.is_draft && reading.models.empty() && (!health || *health == "starting");
  reading.empty_after_set_up = !source.is_draft && reading.models.empty() && !session_starting;
  reading.discovering = catalog_flag(*catalog, "refreshing") ||
                        catalog_text_or(*catalog, "modelDiscovery") == "pending" ||
                        session_starting;
  return reading;
}

Json catalog_effect(std::string_view type, std::uint32_t token) {
  Json value;
  value["type"] = Json(type);
  value["token"] = Json(token);
  return value;
}

}  // namespace

// Holds what lasts between events. At most one read, deadline, retry and budget are awaited, each
// through its optional token; an empty one matches no event.
struct ModelCatalogWorkflow::State {
  using Effects = std::vector<Json>;

  std::optional<CatalogSource> source;
  std::uint32_t revision = 0;
  std::uint32_t counter = 0;
  bool closed = false;
  bool loaded = false;
  bool loading = false;
  std::optional<std::string> error;
  Reading facts;
  std::optional<std::uint32_t> read_token;
  std::optional<std::uint32_t> deadline_token;
  // Covers a whole run of reads and retries, while deadline_token covers a single read.
  std::optional<std::uint32_t> budget_token;
  std::optional<std::uint32_t> retry_token;
  // Retries scheduled in this run, and so the index of the next delay in kRetryDelaysMs.
  std::size_t attempts = 0;
  // Set by a notify that arrives during a read, whose reply may predate the change.
  bool read_again = false;

  // Zero is skipped on wrap-around because catalog_token() refuses it: 4294967295 is followed by
  // 1.
  std::uint32_t next_token() {
    if (++counter == 0) ++counter;
    return counter;
  }

  bool readable() const {
    return !closed && source && source->connected && source->active && !source->key.empty();
  }

  // An empty token emits nothing, so callers need not test it and a token is released once.
  void release(std::optional<std::uint32_t>& token, Effects& effects) {
    if (!token) return;
    effects.push_back(catalog_effect("release", *token));
    token.reset();
  }

  // Leaves the budget running, because read() calls this between retries and their total time must
  // stay limited.
  void release_read(Effects& effects) {
    release(read_token, effects);
    release(deadline_token, effects);
    release(retry_token, effects);
  }

  void schedule(std::optional<std::uint32_t>& slot, std::string_view kind, std::uint32_t delay,
                Effects& effects) {
    slot = next_token();
    Json value = catalog_effect("schedule", *slot);
    value["kind"] = Json(kind);
    value["delay_ms"] = Json(delay);
    effects.push_back(std::move(value));
  }

  // Replaces an earlier read or a waiting retry. Does nothing if the source cannot be read now;
  // on_source() reads once it is connected and active again.
  void read(bool force, Effects& effects) {
    if (!readable()) return;
    release_read(effects);
    loading = true;
    error.reset();
    read_again = false;
    read_token = next_token();
    Json value = catalog_effect("read", *read_token);
    value["source"] = source->raw;
    value["force"] = Json(force);
    effects.push_back(std::move(value));
    schedule(deadline_token, "deadline", CatalogLimits::kReadDeadlineMs, effects);
    // Only the first read of a run starts the budget; a retry finds it armed and shares the time
    // left.
    if (!budget_token) schedule(budget_token, "budget", CatalogLimits::kBudgetMs, effects);
  }

  // Leaves facts and loaded alone, so models from an earlier reply stay in the snapshot beside the
  // error.
  void fail(std::string_view sentence, Effects& effects) {
    release_read(effects);
    release(budget_token, effects);
    loading = false;
    error = std::string(sentence);
  }

  void reset_facts() {
    loaded = false;
    facts = Reading{};
    error.reset();
    attempts = 0;
  }

  void on_source(const Json& value, Effects& effects) {
    CatalogSource next = read_catalog_source(value);
    const bool changed = !source || !source->same_target(next);
    const bool woke =
        source && !(source->connected && source->active) && next.connected && next.active;
    source = std::move(next);
    // The tokens and facts belong to the old target; releasing them keeps its late reply from
    // being taken for the new one.
    if (changed) {
      release_read(effects);
      release(budget_token, effects);
      loading = false;
      reset_facts();
    }
    if (changed || woke) read(false, effects);
  }

  void on_loaded(const Json& event, Effects& effects) {
    auto token = catalog_token(event);
    // An empty read_token differs from any token, so a reply that comes after a timeout or a
    // release ends here.
    if (!token || token != read_token || !source) return;
    read_token.reset();
    release(deadline_token, effects);
    const Json* json = event.find("json");
    auto reading =
        json && json->if_string() ? read_reply(*json->if_string(), *source) : std::nullopt;
    if (!reading) {
      fail(kModelsLoadFailed, effects);
      return;
    }
    // Stored before the retry decision, so a snapshot can show a partial list while loading is
    // still true.
    facts = std::move(*reading);
    // An empty list after set-up is read once more: the first finds attempts 0 and waits
    // kRetryDelaysMs[0], the second finds attempts 1 and is accepted. A list still being
    // discovered is retried until the delays run out.
    if (facts.discovering || (facts.empty_after_set_up && attempts == 0)) {
      if (attempts >= std::size(CatalogLimits::kRetryDelaysMs)) {
        fail(kModelsStillLoading, effects);
        return;
      }
      schedule(retry_token, "retry", CatalogLimits::kRetryDelaysMs[attempts], effects);
      ++attempts;
      return;
    }
    loaded = true;
    loading = false;
    attempts = 0;
    release(budget_token, effects);
    if (read_again) read(false, effects);
  }

  void on_timer(const Json& event, Effects& effects) {
    auto token = catalog_token(event);
    const std::string kind = catalog_text_or(event, "kind");
    if (!token) return;
    if ((kind == "deadline" && token == deadline_token) ||
        (kind == "budget" && token == budget_token)) {
      fail(kModelsTooSlow, effects);
    } else if (kind == "retry" && token == retry_token) {
      // Cleared first, or read() would release a timer that has already fired.
      retry_token.reset();
      read(false, effects);
    }
  }

  Json snapshot() const {
    Json out;
    out["revision"] = Json(revision);
    out["source"] = source ? source->raw : Json(Object{});
    out["loaded"] = Json(loaded);
    out["loading"] = Json(loading);
    if (error) out["error"] = Json(*error);
    out["models"] = Json(facts.models);
    out["harnesses"] = Json(facts.harnesses);
    if (facts.default_model) out["default_model"] = Json(*facts.default_model);
    if (facts.default_thinking) out["default_thinking"] = Json(*facts.default_thinking);
    if (facts.attachments) out["attachments"] = Json(*facts.attachments);
    return out;
  }
};

ModelCatalogWorkflow::ModelCatalogWorkflow() : state_(std::make_unique<State>()) {}
ModelCatalogWorkflow::~ModelCatalogWorkflow() = default;

// An invalid or unknown event returns an error before the revision rises. After close, valid
// events still raise the revision but change nothing else.
Outcome ModelCatalogWorkflow::dispatch(const Json& event) {
  const std::string* type = event.is_object() ? catalog_text(event, "type") : nullptr;
  if (!type) return support::fail("invalid_argument", "dispatch: an event with a type is needed");
  State& s = *state_;
  State::Effects effects;
  if (*type == "source") {
    const Json* source = event.find("source");
    if (!source || !source->is_object()) {
      return support::fail("invalid_argument", "source: the facts are needed");
    }
    if (!s.closed) s.on_source(*source, effects);
  } else if (*type == "loaded") {
    if (!s.closed) s.on_loaded(event, effects);
  } else if (*type == "timer") {
    if (!s.closed) s.on_timer(event, effects);
  } else if (*type == "refresh") {
    // Starts a new run with a fresh budget and the full set of retries; force is passed on in the
    // read effect.
    if (!s.closed) {
      s.release(s.budget_token, effects);
      s.attempts = 0;
      s.read(true, effects);
    }
  } else if (*type == "notify") {
    if (!s.closed) {
      // A read under way is left to finish instead of being restarted; a waiting retry is replaced
      // by a read at once.
      if (s.read_token)
        s.read_again = true;
      else
        s.read(false, effects);
    }
  } else if (*type == "reset_transport") {
    if (!s.closed) {
      s.release_read(effects);
      s.release(s.budget_token, effects);
      s.loading = false;
      if (s.source) {
        s.source->connected = false;
        // Both copies change, so the snapshot agrees with readable(), and the next source event
        // that is connected and active counts as woke.
        s.source->raw["connected"] = Json(false);
      }
    }
  } else if (*type == "close") {
    s.release_read(effects);
    s.release(s.budget_token, effects);
    s.closed = true;
  } else {
    return support::fail("unknown_event", "dispatch: unknown event \"" + *type + "\"");
  }
  ++s.revision;
  Json out;
  out["revision"] = Json(s.revision);
  out["effects"] =
      Json(Array(std::make_move_iterator(effects.begin()), std::make_move_iterator(effects.end())));
  return out;
}

Json ModelCatalogWorkflow::snapshot() const {
  return state_->snapshot();
}

// Lets the caller drop an effect that a later event has overtaken. A release is current in any
// state, since its token has already been cleared here.
bool ModelCatalogWorkflow::is_effect_current(const Json& effect) const {
  const State& s = *state_;
  const std::string type = catalog_text_or(effect, "type");
  if (type == "release") return true;
  auto token = catalog_token(effect);
  if (!token) return false;
  if (type == "read") return s.readable() && token == s.read_token;
  if (type == "schedule") {
    const std::string kind = catalog_text_or(effect, "kind");
    if (kind == "deadline") return token == s.deadline_token;
    if (kind == "budget") return token == s.budget_token;
    if (kind == "retry") return token == s.retry_token;
  }
  return false;
}

namespace {

class ModelCatalogInstance final : public Workflow {
 protected:
  Outcome dispatch(const Json& event) override { return workflow_.dispatch(event); }
  Json snapshot() const override { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const override {
    return workflow_.is_effect_current(effect);
  }

 private:
  ModelCatalogWorkflow workflow_;
};

}  // namespace

support::Result<std::unique_ptr<Instance>> make_model_catalog_workflow(const Json&) {
  return std::unique_ptr<Instance>(new ModelCatalogInstance());
}

}  // namespace libclient
