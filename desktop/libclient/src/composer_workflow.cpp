/*
 * Holds the state of the message composer for each draft key and decides what may be edited, sent,
 * retried or created. It performs no input or output itself: dispatch takes an event, changes the
 * State and answers a list of effects for the page to carry out, whose results come back as later
 * events. A send, a session creation and a permission change first save the draft and go on only
 * when the matching "saved" event reports success, so the stored draft already knows the command.
 * Tokens and command ids tie replies to requests and let stale ones be dropped. Drafts are stored
 * as strict JSON documents, and snapshot derives all that the page shows.
 */
#include "libclient/composer_workflow.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace {

using Text = std::optional<std::string>;
using Array = support::json::Array;
using Object = support::json::Object;

// Texts for the snapshot's message, chosen by derive() or set as a draft's override_message.
// kModelsLoading also serves as a model label.
constexpr std::string_view kRestoreFailed =
    "Can\u2019t restore this draft. Your saved data has been kept.";
constexpr std::string_view kDraftStorageFailed =
    "Can\u2019t save your draft on this device. Try saving again.";
constexpr std::string_view kCreating = "Creating session\u2026";
constexpr std::string_view kCreationUnconfirmed =
    "Session creation is unconfirmed. Retry checks the same session; your draft is kept.";
constexpr std::string_view kSending = "Sending\u2026";
constexpr std::string_view kSendUnconfirmed =
    "Send unconfirmed. Retry checks the original message; your newer draft is kept.";
constexpr std::string_view kChangingPermissions = "Changing permissions\u2026";
constexpr std::string_view kPermissionsUnconfirmed =
    "Can\u2019t confirm the permission change. Refresh permissions before sending.";
constexpr std::string_view kPermissionFailed =
    "Can\u2019t confirm the permission change. Refresh permissions before trying again.";
constexpr std::string_view kOffline = "Offline. Your draft is still here. Reconnect to send.";
constexpr std::string_view kReadOnly = "This conversation is read-only.";
constexpr std::string_view kChooseHarness = "Choose a coding agent before sending.";
constexpr std::string_view kHarnessUnavailable =
    "This coding agent is unavailable. Choose another coding agent.";
constexpr std::string_view kCheckingSignIn = "Checking coding-agent sign-in\u2026";
constexpr std::string_view kCantCheckSignIn =
    "Can\u2019t check coding-agent sign-in. Try checking again.";
constexpr std::string_view kSignIn = "Sign in to this coding agent to send.";
constexpr std::string_view kModelsFailed = "Can\u2019t load models. Try refreshing models.";
constexpr std::string_view kModelsLoading = "Loading models\u2026";
constexpr std::string_view kSelectionUnavailable =
    "Choose an available model and thinking level before sending.";
constexpr std::string_view kPermissionsFailed =
    "Can\u2019t load permissions. Try refreshing permissions before sending.";
constexpr std::string_view kPermissionsLoading = "Loading permissions\u2026";
constexpr std::string_view kChooseWorkspace = "Choose a workspace before sending.";
constexpr std::string_view kFilesNotReady =
    "Wait for files to finish uploading, or remove failed or unsupported files.";
constexpr std::string_view kSendRejected =
    "The Agent didn\u2019t accept the message. Your draft is kept. Review it and send again.";
constexpr std::string_view kCreationRejected =
    "The Agent didn\u2019t create the session. Your draft is kept. Review it and try again.";
constexpr std::string_view kCreationMismatch =
    "That session belongs to a different workspace or coding agent. Your draft is kept. Try "
    "sending again.";
constexpr std::string_view kCreationLoadFailed =
    "Can\u2019t load the new session. Your draft is kept. Refresh models and permissions before "
    "sending.";
constexpr std::string_view kCreationPrepareExpired =
    "Can\u2019t finish preparing this session. Your draft is kept. Check the connection and try "
    "again.";
constexpr std::string_view kCreationReview =
    "Review the model, permissions and files for this session before sending again. Your draft "
    "is kept.";
constexpr std::string_view kProviderDefault = "Provider default";

using fields::effect;
using fields::put;
using fields::text_of;
using fields::text_or_null;

// A missing member and an empty text look the same to the caller, so most checks for a required
// text test for empty.
std::string text_or(const Json& object, std::string_view name) {
  const std::string* value = text_of(object, name);
  return value ? *value : std::string();
}

// Anything but a true boolean counts as false, including a missing member, so an absent fact
// withholds a permission rather than granting it.
bool flag(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value && value->if_bool() && *value->if_bool();
}

// Answers nothing for a negative number, a fraction or a non-number; callers decide whether that
// means zero or an unreadable record.
std::optional<std::uint64_t> number(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  if (!value || !value->if_u64()) return std::nullopt;
  return *value->if_u64();
}

// Tokens run from 1 to 4294967295. Zero is refused because it stands for "no token yet" in a new
// Draft, and a larger number is refused rather than cut down, since 4294967297 would otherwise
// turn into token 1.
std::optional<std::uint32_t> token_of(const Json& object, std::string_view name = "token") {
  auto value = number(object, name);
  if (!value || *value == 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// An optional text member: absent and null are none; anything else but a text is unreadable.
bool optional_text(const Json& object, std::string_view name, Text& out) {
  const Json* value = object.find(name);
  if (!value || value->is_null()) {
    out.reset();
    return true;
  }
  if (!value->if_string()) return false;
  out = *value->if_string();
  return true;
}

// The code point at `at` of UTF-8 text, and its length (one byte for malformed input).
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || at + length > text.size()) return {0xFFFD, 1};
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(at + i) & 0x3F);
  return {code, length};
}

// White space as the page's String.prototype.trim counts it.
bool is_white(std::uint32_t code) {
  switch (code) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

// Runs forward only: the first loop skips leading white space, the second remembers the end of the
// last code point that is not white. For "  a b " begin is 2 and end is 5, which gives "a b". A
// text of white space alone leaves end equal to begin and gives an empty string.
std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [code, length] = decode(text, begin);
    if (!is_white(code)) break;
    begin += length;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    auto [code, length] = decode(text, at);
    at += length;
    if (!is_white(code)) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

// The session id inside a draft key, when the key is the JSON text of [scope, session id].
std::optional<std::pair<std::string, std::string>> split_key(const std::string& key) {
  auto parsed = support::json::parse(key);
  if (!parsed) return std::nullopt;
  const Array* pair = parsed->if_array();
  if (!pair || pair->size() != 2 || !(*pair)[0].if_string() || !(*pair)[1].if_string()) {
    return std::nullopt;
  }
  return std::make_pair(*(*pair)[0].if_string(), *(*pair)[1].if_string());
}

// --- Source facts ------------------------------------------------------------------------------

struct Source {
  // The facts as the page sent them, kept whole so that snapshot can hand them back, including
  // members not read here.
  Json raw;
  std::string key;
  std::string session_id;
  std::string harness;
  std::string workspace_id;
  std::vector<std::string> harnesses;
  bool connected = false;
  bool writable = false;
  bool working = false;
  bool preparing = false;
  bool is_draft = false;
  bool models_loaded = false;
  bool models_loading = false;
  bool models_failed = false;
  Array models;
  Text default_model;
  Text default_thinking;
  Array files;
  bool attachments_supported = false;
  bool image_only = false;
  std::vector<std::string> mime_types;
  std::uint64_t max_files = 0;
  std::uint64_t max_total_bytes = 0;

  // The pointer leads into the models list, so it is valid only until that list is changed or the
  // source is replaced.
  const Json* model(const std::string& id) const {
    for (const Json& entry : models) {
      if (const std::string* model_id = text_of(entry, "id"); model_id && *model_id == id) {
        return &entry;
      }
    }
    return nullptr;
  }
  bool offers(const std::string& harness_id) const {
    for (const auto& id : harnesses) {
      if (id == harness_id) return true;
    }
    return false;
  }
};

// Reads leniently: a missing or mistyped flag is false, a missing limit is 0 and list entries of
// the wrong kind are skipped. The two defaults are the exception, since a wrong type there fails
// the whole source.
support::Result<Source> read_source(const Json& value) {
  if (!value.is_object()) return support::fail("invalid_argument", "source: an object is needed");
  Source source;
  source.raw = value;
  source.key = text_or(value, "key");
  source.session_id = text_or(value, "session_id");
  source.harness = text_or(value, "harness");
  source.workspace_id = text_or(value, "workspace_id");
  if (const Json* list = value.find("harnesses"); list && list->if_array()) {
    for (const Json& entry : *list->if_array()) {
      if (const std::string* id = text_of(entry, "id")) source.harnesses.push_back(*id);
    }
  }
  source.connected = flag(value, "connected");
  source.writable = flag(value, "writable");
  source.working = flag(value, "working");
  source.preparing = flag(value, "preparing");
  source.is_draft = flag(value, "is_draft");
  source.models_loaded = flag(value, "models_loaded");
  source.models_loading = flag(value, "models_loading");
  source.models_failed = flag(value, "models_failed");
  if (const Json* list = value.find("models"); list && list->if_array()) {
    source.models = *list->if_array();
  }
  if (!optional_text(value, "default_model", source.default_model) ||
      !optional_text(value, "default_thinking", source.default_thinking)) {
    return support::fail("invalid_argument", "source: defaults must be texts");
  }
  if (const Json* list = value.find("files"); list && list->if_array()) {
    source.files = *list->if_array();
  }
  source.attachments_supported = flag(value, "attachments_supported");
  source.image_only = flag(value, "image_only");
  if (const Json* list = value.find("mime_types"); list && list->if_array()) {
    for (const Json& entry : *list->if_array()) {
      if (entry.if_string()) source.mime_types.push_back(*entry.if_string());
    }
  }
  // A missing limit becomes 0, so any attached file then keeps files_ready false; it does not mean
  // unlimited.
  source.max_files = number(value, "max_files").value_or(0);
  source.max_total_bytes = number(value, "max_total_bytes").value_or(0);
  return source;
}

// --- The stored draft --------------------------------------------------------------------------

struct Pending {
  Json request;  // ComposerSend {key, session_id, command_id, payload}
  // The draft's text revision when the send was recorded. on_reply compares it to see whether the
  // user has typed since.
  std::uint64_t text_revision = 0;
  // Ids of the files that went with the message, so that exactly these are removed once it is
  // accepted, not files added later.
  std::vector<std::string> files;
  std::string command_id() const { return text_or(request, "command_id"); }
};

struct Creation {
  Json request;  // ComposerCreate {key, session_key, session, command_id}
  // The command id for the first message. It is fixed when the creation starts and used by
  // start_send once the session is ready.
  std::string send_id;
  // The draft as write_document gave it just before the creation was recorded;
  // on_creation_prepared restores it as the content of the first message.
  Json captured;
  std::string key() const { return text_or(request, "key"); }
  std::string session_key() const { return text_or(request, "session_key"); }
  std::string command_id() const { return text_or(request, "command_id"); }
  std::string session(std::string_view field) const {
    const Json* session = request.find("session");
    return session ? text_or(*session, field) : std::string();
  }
};

// The part of a draft that survives a reload. text_revision counts changes of the text, while
// editor_revision also rises when the workflow itself replaces the text, as after an accepted
// send; an edit by the user raises text_revision alone.
struct Document {
  std::optional<Creation> creation;
  std::uint64_t editor_revision = 0;
  bool permission_uncertain = false;
  Text harness;
  bool harness_explicit = false;
  // Maps a harness id to [model, thinking, chosen], so that switching back to a harness brings
  // back what was selected there.
  Json choices = Json(Object{});
  std::string text;
  std::uint64_t text_revision = 0;
  Text model;
  Text thinking;
  bool chosen = false;
  std::optional<Pending> pending;
};

Json write_document(const Document& document);

Json write_creation(const Creation& creation) {
  Json value;
  value["request"] = creation.request;
  value["send_id"] = Json(creation.send_id);
  value["captured"] = creation.captured;
  return value;
}

Json write_pending(const Pending& pending) {
  Json value;
  value["request"] = pending.request;
  value["text_revision"] = Json(pending.text_revision);
  Array files;
  for (const auto& id : pending.files) files.push_back(Json(id));
  value["files"] = Json(std::move(files));
  return value;
}

// The members written here and the checks in read_document must change together: the reader
// demands exactly these 13 members and version 1, so one more member here would make it refuse the
// result.
Json write_document(const Document& document) {
  Json value;
  value["creation"] = document.creation ? write_creation(*document.creation) : Json(nullptr);
  value["editor_revision"] = Json(document.editor_revision);
  value["permission_uncertain"] = Json(document.permission_uncertain);
  value["harness"] = text_or_null(document.harness);
  value["harness_explicit"] = Json(document.harness_explicit);
  value["choices"] = document.choices;
  value["version"] = Json(1);
  value["text"] = Json(document.text);
  value["text_revision"] = Json(document.text_revision);
  value["model"] = text_or_null(document.model);
  value["thinking"] = text_or_null(document.thinking);
  value["chosen"] = Json(document.chosen);
  value["pending"] = document.pending ? write_pending(*document.pending) : Json(nullptr);
  return value;
}

bool has_texts(const Json& object, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!text_of(object, name)) return false;
  }
  return true;
}

std::optional<Document> read_document(const Json& value, int depth = 0);

// Exactly three members are accepted. The captured document is read at depth 1, where another
// creation is refused, so nesting ends after one level however the stored text is built. It is
// checked here but kept as JSON and turned into a Document again later.
std::optional<Creation> read_creation(const Json& value, int depth) {
  const Json* request = value.find("request");
  const std::string* send_id = text_of(value, "send_id");
  const Json* captured = value.find("captured");
  if (!value.is_object() || value.if_object()->size() != 3 || !request || !send_id || !captured) {
    return std::nullopt;
  }
  if (!request->is_object() || !has_texts(*request, {"key", "session_key", "command_id"})) {
    return std::nullopt;
  }
  const Json* session = request->find("session");
  if (!session || !has_texts(*session, {"session_id", "workspace_id", "harness"})) {
    return std::nullopt;
  }
  if (depth > 0 || !read_document(*captured, depth + 1)) return std::nullopt;
  return Creation{*request, *send_id, *captured};
}

// Strict like the other readers: one file id that is not a text makes the whole record unreadable,
// rather than leaving a pending send that has lost a file.
std::optional<Pending> read_pending(const Json& value) {
  const Json* request = value.find("request");
  auto revision = number(value, "text_revision");
  const Json* files = value.find("files");
  if (!value.is_object() || value.if_object()->size() != 3 || !request || !revision || !files ||
      !files->if_array()) {
    return std::nullopt;
  }
  if (!request->is_object() ||
      !has_texts(*request, {"key", "session_id", "command_id", "payload"})) {
    return std::nullopt;
  }
  Pending pending{*request, *revision, {}};
  for (const Json& id : *files->if_array()) {
    if (!id.if_string()) return std::nullopt;
    pending.files.push_back(*id.if_string());
  }
  return pending;
}

// Checks the whole document before the result is used, and answers nothing on the first member
// that does not fit; no partial draft is returned. All 13 members must be present, though harness,
// model, thinking, creation and pending may be null. The caller then marks the draft as not
// restored.
std::optional<Document> read_document(const Json& value, int depth) {
  const Object* object = value.if_object();
  if (!object || object->size() != 13) return std::nullopt;
  Document document;
  const Json* version = value.find("version");
  if (!version || !version->if_u64() || *version->if_u64() != 1) return std::nullopt;
  auto editor = number(value, "editor_revision");
  auto text_revision = number(value, "text_revision");
  const Json* uncertain = value.find("permission_uncertain");
  const Json* harness_explicit = value.find("harness_explicit");
  const Json* chosen = value.find("chosen");
  const Json* choices = value.find("choices");
  const std::string* text = text_of(value, "text");
  if (!editor || !text_revision || !uncertain || !uncertain->if_bool() || !harness_explicit ||
      !harness_explicit->if_bool() || !chosen || !chosen->if_bool() || !choices ||
      !choices->is_object() || !text || !value.find("harness") || !value.find("model") ||
      !value.find("thinking") || !value.find("creation") || !value.find("pending")) {
    return std::nullopt;
  }
  if (!optional_text(value, "harness", document.harness) ||
      !optional_text(value, "model", document.model) ||
      !optional_text(value, "thinking", document.thinking)) {
    return std::nullopt;
  }
  // Checked here so that on_harness can index the three entries and read the boolean without
  // testing them again.
  for (const auto& [id, triple] : *choices->if_object()) {
    const Array* entry = triple.if_array();
    if (!entry || entry->size() != 3 || !((*entry)[0].is_null() || (*entry)[0].if_string()) ||
        !((*entry)[1].is_null() || (*entry)[1].if_string()) || !(*entry)[2].if_bool()) {
      return std::nullopt;
    }
  }
  if (const Json& creation = *value.find("creation"); !creation.is_null()) {
    document.creation = read_creation(creation, depth);
    if (!document.creation) return std::nullopt;
  }
  if (const Json& pending = *value.find("pending"); !pending.is_null()) {
    document.pending = read_pending(pending);
    if (!document.pending) return std::nullopt;
  }
  document.editor_revision = *editor;
  document.text_revision = *text_revision;
  document.permission_uncertain = *uncertain->if_bool();
  document.harness_explicit = *harness_explicit->if_bool();
  document.chosen = *chosen->if_bool();
  document.choices = *choices;
  document.text = *text;
  return document;
}

}  // namespace

// Sorts the answer to a creation into the words that on_creation_reply tells apart. Status 6 is a
// rejection only with this exact message; without it, and for 0 or anything above 6, the outcome
// stays uncertain, so the creation is kept for a retry.
std::string_view creation_acknowledgement(std::uint64_t status, const std::string* message) {
  if (status == 1 || status == 2) return "accepted";
  if (status >= 3 && status <= 5) return "rejected";
  if (status == 6 && message && *message == "adapter authentication required") return "rejected";
  return "uncertain";
}

// --- The workflow ------------------------------------------------------------------------------

struct ComposerWorkflow::State {
  struct Draft {
    Document document;
    // False when stored text exists but could not be used. save() then refuses to write, so the
    // stored text is not overwritten by an empty draft.
    bool restored = true;
    // Token of the newest save; only its result decides storage_failed, apart from the saves that
    // gate something.
    std::uint32_t latest_save = 0;
    bool storage_failed = false;
    // The saves that gate a send (or its retry), a creation and a permission change.
    std::optional<std::uint32_t> send_gate;
    // Blocks check_creation too, so the creation does not move on before it is stored.
    std::optional<std::uint32_t> creation_gate;
    std::optional<std::uint32_t> permission_gate;
    // The send effect is out and neither a reply nor the deadline has come. It is not stored, so a
    // pending send restored after a reload counts as unconfirmed.
    bool in_flight = false;
    // A step of the creation is under way. When false with a creation still recorded, the user may
    // retry it.
    bool creation_busy = false;
    bool activating = false;
    // After "activation_failed" nothing starts activation again until the user retries.
    bool activation_held = false;
    // The creation moved to the new session's key and prepares its first send there.
    bool activated = false;
    // Waiting for the "creation_prepared" event of the current attempt; an event that comes when
    // this is false is ignored.
    bool prepared = false;
    // Empty until permissions have been loaded, which blocks sending in an existing session but
    // not in a new draft.
    std::optional<Json> policy;
    bool permissions_loading = false;
    bool permissions_failed = false;
    std::uint32_t policy_token = 0;
    // Set while a permission change is with the page; permission_gate covers the time before that,
    // while the change is being saved.
    std::optional<std::uint32_t> permission_token;
    std::string permission_mode;
    std::optional<Json> authentication;
    bool authentication_loading = false;
    bool authentication_failed = false;
    std::uint32_t authentication_token = 0;
    Text last_result;
    // A message left by the last outcome, such as a rejection. It ranks below the states in which
    // something is unfinished, and editing the text clears it.
    Text override_message;
  };
  using Effects = std::vector<Json>;

  // A std::map, so references to a draft stay valid when other drafts are added; only erasing that
  // draft ends them.
  std::map<std::string, Draft> drafts;
  std::optional<Source> source;
  // Each entry is session id, workspace id and harness, in that order; check_creation unpacks them
  // by position.
  std::vector<std::array<std::string, 3>> sessions;
  std::uint32_t revision = 0;
  std::uint32_t counter = 0;
  bool closed = false;

  // One counter serves saves, permission reads and changes, and sign-in reads, so their tokens do
  // not match by chance. On overflow it goes from 4294967295 to 1, because token_of refuses 0.
  std::uint32_t next_token() {
    if (++counter == 0) ++counter;
    return counter;
  }

  // Null without a source, with an empty key, or before the key has a draft. A non-null result
  // therefore also means that source is set, which the event handlers rely on when they use it
  // without a test.
  Draft* selected() {
    if (!source || source->key.empty()) return nullptr;
    auto found = drafts.find(source->key);
    return found == drafts.end() ? nullptr : &found->second;
  }
  const Draft* selected() const { return const_cast<State*>(this)->selected(); }

  Draft* draft(const std::string& key) {
    auto found = drafts.find(key);
    return found == drafts.end() ? nullptr : &found->second;
  }
  const Draft* draft(const std::string& key) const { return const_cast<State*>(this)->draft(key); }

  bool is_selected(const std::string& key) const {
    return source && !source->key.empty() && source->key == key;
  }

  // --- Derived facts of the selected draft -------------------------------------------------

  struct Derived {
    bool can_edit_files = false;
    bool can_edit_options = false;
    bool auth_ok = false;
    bool harness_unavailable = false;
    bool selection_unavailable = false;
    bool models_missing = false;
    bool has_content = false;
    bool files_ready = false;
    bool can_send = false;
    bool sending = false;
    bool uncertain = false;
    bool can_retry = false;
    bool creation_can_retry = false;
    bool authentication_failed = false;
    bool can_open_authentication = false;
    bool can_refresh_authentication = false;
    Text message;
  };

  // Computes everything that depends on both the draft and the source, without changing either.
  // The event handlers ask it before they act and snapshot shows the same values, so a button and
  // the rule behind it cannot disagree. Later values build on earlier ones: can_edit_options needs
  // can_edit_files, and can_send needs can_edit_options.
  Derived derive(const Draft& d, const Source& m) const {
    Derived out;
    const Document& doc = d.document;
    // A send that is recorded but neither being saved nor in flight. Its outcome is unknown, so
    // editing of files and options stays locked until a reply or a retry settles it.
    const bool unconfirmed_send = doc.pending && !d.in_flight && !d.send_gate;
    const bool permission_busy = d.permission_token.has_value() || d.permission_gate.has_value();
    out.can_edit_files = !closed && !m.key.empty() && m.writable && !m.preparing &&
                         !unconfirmed_send && !doc.creation && !d.in_flight && !d.send_gate &&
                         !permission_busy && !doc.permission_uncertain && d.restored;
    out.can_edit_options = out.can_edit_files && m.connected && !m.working;
    const Json* auth = d.authentication ? &*d.authentication : nullptr;
    const bool auth_supported = auth && flag(*auth, "supported");
    const bool auth_ready = auth && flag(*auth, "ready");
    const std::string auth_state = auth ? text_or(*auth, "state") : std::string();
    // An existing session is not held back by sign-in. A new draft needs loaded facts that either
    // say sign-in is not supported or say it is ready; with no facts yet, this is false.
    out.auth_ok = !m.is_draft || (auth && (!auth_supported || auth_ready));
    const std::string harness = m.is_draft ? doc.harness.value_or(m.harness) : m.harness;
    out.harness_unavailable = m.is_draft && (harness.empty() || !m.offers(harness));
    // No model and no thinking level is a valid choice and means the provider's default. A level
    // without a model is not, nor is a model missing from the list or a level that the chosen
    // model does not offer.
    const Json* model = doc.model ? m.model(*doc.model) : nullptr;
    if (doc.model && !model) {
      out.selection_unavailable = true;
    } else if (!doc.model && doc.thinking) {
      out.selection_unavailable = true;
    } else if (doc.thinking && model) {
      bool found = false;
      if (const Json* levels = model->find("thinking"); levels && levels->if_array()) {
        for (const Json& level : *levels->if_array())
          found = found || text_or(level, "id") == *doc.thinking;
      }
      out.selection_unavailable = !found;
    }
    // A list that has loaded but is empty does not count as missing, so the provider's default can
    // still be used.
    out.models_missing = m.models.empty() && !m.models_loaded;
    bool all_images = !m.files.empty();
    for (const Json& file : m.files)
      all_images = all_images && text_or(file, "mime").starts_with("image/");
    // Text of white space alone is no content. Images alone are enough only where the source
    // allows it, and one file of another kind ends that.
    out.has_content = !trim(doc.text).empty() || (m.image_only && all_images);
    out.files_ready = m.files.empty();
    // No files is ready by definition. Otherwise the count, each file and the total size must all
    // fit: with a limit of 10 bytes, files of 6 and 5 add up to 11 and are refused.
    if (!out.files_ready && m.attachments_supported && m.files.size() <= m.max_files) {
      bool ready = true;
      std::uint64_t total = 0;
      for (const Json& file : m.files) {
        // A file must have finished and be of an accepted type. In an existing session it also
        // needs a reference, because payload() sends only references and would leave the file out.
        ready = ready && flag(file, "ready");
        if (!m.is_draft)
          ready = ready && file.find("reference") && file.find("reference")->is_object();
        bool accepted = false;
        for (const auto& type : m.mime_types) accepted = accepted || type == text_or(file, "mime");
        ready = ready && accepted;
        const std::uint64_t bytes = number(file, "bytes").value_or(0);
        // The sum stops at the largest value instead of wrapping, since a wrapped total could look
        // small enough to pass the limit.
        total = total > std::numeric_limits<std::uint64_t>::max() - bytes
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + bytes;
      }
      out.files_ready = ready && total <= m.max_total_bytes;
    }
    const bool policy_loaded = d.policy.has_value();
    // An unfinished send, creation or permission change needs no test here, because each already
    // makes can_edit_files false and so can_edit_options.
    out.can_send = !out.harness_unavailable && (policy_loaded || m.is_draft) &&
                   out.can_edit_options && out.auth_ok &&
                   (!m.is_draft || (!m.workspace_id.empty() && !harness.empty())) &&
                   out.files_ready && out.has_content && !out.selection_unavailable &&
                   !out.models_missing && !d.permissions_loading && d.restored && !d.storage_failed;
    out.sending = d.in_flight || d.send_gate.has_value() || (doc.creation && d.creation_busy);
    out.uncertain = doc.pending.has_value() && !d.in_flight && !d.send_gate;
    // A retry repeats a recorded request, so neither the text, the files nor the model selection
    // is tested again. The connection and the permissions must still be in order.
    out.can_retry = out.uncertain && m.connected && m.writable && !m.preparing &&
                    !permission_busy && !d.permissions_loading && !doc.permission_uncertain &&
                    (policy_loaded || m.is_draft) && d.restored;
    out.creation_can_retry =
        doc.creation && !d.creation_busy && m.writable && m.connected && d.restored;
    out.authentication_failed =
        m.is_draft && ((!auth && d.authentication_failed) ||
                       (auth_supported && !auth_ready && auth_state == "unknown"));
    out.can_open_authentication = m.is_draft && auth_supported && !auth_ready &&
                                  (auth_state == "signed_out" || auth_state == "expired");
    out.can_refresh_authentication = m.is_draft && m.writable && !harness.empty() && m.connected &&
                                     !d.authentication_loading && out.authentication_failed;

    auto say = [&](std::string_view text) { out.message = std::string(text); };
    // The first case that holds gives the message, so the order is a ranking: storage trouble,
    // then unfinished commands, then the outcome of the last one, then what keeps the draft from
    // being sent. An empty text or a working session blocks can_send without any message.
    if (!d.restored)
      say(kRestoreFailed);
    else if (d.storage_failed)
      say(kDraftStorageFailed);
    else if (doc.creation)
      say(d.creation_busy ? kCreating : kCreationUnconfirmed);
    else if (d.in_flight || d.send_gate)
      say(kSending);
    else if (doc.pending)
      say(kSendUnconfirmed);
    else if (permission_busy)
      say(kChangingPermissions);
    else if (doc.permission_uncertain)
      say(kPermissionsUnconfirmed);
    else if (d.override_message)
      out.message = d.override_message;
    else if (!m.connected)
      say(kOffline);
    else if (!m.writable)
      say(kReadOnly);
    else if (m.is_draft && harness.empty())
      say(kChooseHarness);
    else if (out.harness_unavailable)
      say(kHarnessUnavailable);
    else if (m.is_draft && !out.auth_ok) {
      if (d.authentication_loading)
        say(kCheckingSignIn);
      else if (!auth)
        say(kCantCheckSignIn);
      else if (auth_state == "signed_out" || auth_state == "expired")
        say(kSignIn);
      else
        say(kCantCheckSignIn);
    } else if (out.models_missing)
      say(m.models_failed ? kModelsFailed : kModelsLoading);
    else if (out.selection_unavailable)
      say(kSelectionUnavailable);
    else if (!m.is_draft && !policy_loaded) {
      say(d.permissions_failed && !d.permissions_loading ? kPermissionsFailed
                                                         : kPermissionsLoading);
    } else if (m.is_draft && m.workspace_id.empty())
      say(kChooseWorkspace);
    else if (!out.files_ready)
      say(kFilesNotReady);
    return out;
  }

  // --- Saving ------------------------------------------------------------------------------

  // Saves the draft at `key`; answers the save's token, or nothing when the draft may not be
  // written (its stored text could not be read).
  std::optional<std::uint32_t> save(const std::string& key, Effects& effects) {
    // A caller that uses the token as a gate gets an empty gate when nothing was saved, and then
    // no "saved" event can release it. Those callers first check through derive() that the draft
    // is restored.
    Draft* d = draft(key);
    if (!d || !d->restored) return std::nullopt;
    const std::uint32_t token = next_token();
    d->latest_save = token;
    Json out = effect("save");
    out["key"] = Json(key);
    out["token"] = Json(token);
    out["document"] = Json(support::json::to_text(write_document(d->document)));
    effects.push_back(std::move(out));
    return token;
  }

  // Also used for the two cancel effects, which pass no delay; the page matches timers by key and
  // command id.
  void schedule(std::string_view type, const std::string& key, const std::string& command_id,
                std::optional<std::uint32_t> delay, Effects& effects) {
    Json out = effect(type);
    out["key"] = Json(key);
    out["command_id"] = Json(command_id);
    if (delay) out["delay_ms"] = Json(*delay);
    effects.push_back(std::move(out));
  }

  void read_authentication(const std::string& key, Effects& effects) {
    Draft* d = draft(key);
    // A read already under way is not repeated, so a caller that needs fresh facts must clear
    // authentication_loading first. With a creation recorded there is nothing to ask, since the
    // harness is fixed by then.
    if (!d || d->authentication_loading || d->document.creation || !source) return;
    d->authentication_token = next_token();
    d->authentication_loading = true;
    d->authentication.reset();
    d->authentication_failed = false;
    Json out = effect("read_authentication");
    out["key"] = Json(key);
    out["token"] = Json(d->authentication_token);
    out["harness"] = Json(d->document.harness.value_or(source->harness));
    effects.push_back(std::move(out));
  }

  void read_permissions(const std::string& key, Effects& effects) {
    Draft* d = draft(key);
    if (!d || d->permissions_loading || !source || source->is_draft) return;
    // The new token makes replies to earlier reads stale. The old policy stays until the reply
    // comes, but can_send is false while loading.
    d->policy_token = next_token();
    d->permissions_loading = true;
    d->permissions_failed = false;
    Json out = effect("read_permissions");
    out["key"] = Json(key);
    out["token"] = Json(d->policy_token);
    out["session_id"] = Json(source->session_id);
    effects.push_back(std::move(out));
  }

  // A new draft depends on sign-in and an existing session on its permissions, so just one of the
  // two is read. Nothing is asked while offline; on_source calls this again when the connection
  // changes.
  void read_facts(Effects& effects) {
    Draft* d = selected();
    if (!d || !source->connected) return;
    if (source->is_draft) {
      if (source->writable && !(d->document.harness.value_or(source->harness)).empty()) {
        read_authentication(source->key, effects);
      }
    } else {
      read_permissions(source->key, effects);
    }
  }

  // --- Events ------------------------------------------------------------------------------

  void on_source(const Json& event, Effects& effects) {
    // dispatch has already checked that the member is there and is an object. A source that cannot
    // be read changes nothing, so the previous one stays in force.
    auto next = read_source(*event.find("source"));
    if (!next) return;
    const std::optional<Source> previous = std::move(source);
    if (previous && previous->key != next->key) {
      // The draft being left keeps its creation record but not the running steps. When it is
      // selected again, the creation can be retried or activated from the sessions list.
      if (Draft* left = draft(previous->key)) {
        left->creation_busy = false;
        left->activating = false;
      }
    }
    source = std::move(*next);
    if (source->key.empty()) return;
    bool fresh = false;
    // The stored document is used only the first time a key is seen; afterwards the draft in
    // memory is the newer one and the event's document is ignored.
    if (!drafts.contains(source->key)) {
      fresh = true;
      Draft& d = drafts[source->key];
      const Json* stored = event.find("document");
      if (stored && stored->if_string()) {
        // Set before parsing, so every path that does not end in a full match leaves the draft
        // unrestored. The word "unreadable" in place of a document says that reading the storage
        // itself failed.
        d.restored = false;
        if (*stored->if_string() != "unreadable") {
          auto parsed = support::json::parse(*stored->if_string());
          auto document = parsed ? read_document(*parsed) : std::nullopt;
          bool belongs = document.has_value();
          // A creation may be stored under either of its two keys, but a pending send must match
          // both the key and the session id. Otherwise a command recorded for another session
          // could be retried here.
          if (document && document->creation) {
            belongs = document->creation->key() == source->key ||
                      document->creation->session_key() == source->key;
          }
          if (document && document->pending) {
            belongs = belongs && text_or(document->pending->request, "key") == source->key &&
                      text_or(document->pending->request, "session_id") == source->session_id;
          }
          if (belongs) {
            d.document = std::move(*document);
            d.restored = true;
            // A creation restored on the new session's key had moved there before the reload.
            d.activated = d.document.creation && d.document.creation->session_key() == source->key;
          }
        }
      }
      if (d.restored && source->is_draft && !d.document.harness && !source->harness.empty()) {
        d.document.harness = source->harness;
      }
    }
    Draft& d = drafts[source->key];
    const bool facts_changed = fresh || !previous || previous->key != source->key ||
                               previous->connected != source->connected ||
                               previous->writable != source->writable ||
                               previous->harness != source->harness ||
                               previous->offers(source->harness) != source->offers(source->harness);
    // Fills in a default once, and chosen then keeps later sources from replacing it or a choice
    // the user made. The source's named default comes first, then the entry marked is_default,
    // then the first entry: for models a and b with only b marked, b is taken.
    if (source->models_loaded && !d.document.chosen && d.restored) {
      const Json* model = nullptr;
      if (source->default_model) model = source->model(*source->default_model);
      for (const Json& entry : source->models) {
        if (!model && flag(entry, "is_default")) model = &entry;
      }
      if (!model && !source->models.empty()) model = &source->models.front();
      // Without a model list the provider's default applies: a default id the adapter named
      // cannot be chosen from an empty list, so no model is asked for.
      d.document.model = source->models.empty()  ? std::nullopt
                         : source->default_model ? source->default_model
                         : model                 ? Text(text_or(*model, "id"))
                                                 : std::nullopt;
      Text thinking = source->default_thinking;
      if (!thinking && model) optional_text(*model, "default_thinking", thinking);
      // A thinking level without a model would count as an unavailable selection in derive() and
      // block sending, so it is dropped together with the model.
      d.document.thinking = d.document.model ? thinking : std::nullopt;
      d.document.chosen = true;
      save(source->key, effects);
    }
    if (facts_changed) {
      if (!previous || previous->key != source->key || previous->connected != source->connected) {
        // A policy may have changed while the page was offline or elsewhere, so it is forgotten.
        // Clearing the loading flag lets read_facts ask again at once instead of waiting for a
        // reply that may not come.
        d.policy.reset();
        d.permissions_loading = false;
      }
      d.authentication.reset();
      d.authentication_loading = false;
      read_facts(effects);
    }
  }

  void on_sessions(const Json& event) {
    // Each event carries the complete list, so the old one is dropped first; an event without a
    // list leaves it empty.
    sessions.clear();
    const Json* list = event.find("sessions");
    if (!list || !list->if_array()) return;
    for (const Json& entry : *list->if_array()) {
      sessions.push_back({text_or(entry, "session_id"), text_or(entry, "workspace_id"),
                          text_or(entry, "harness")});
    }
  }

  void on_edit(const Json& event, Effects& effects) {
    Draft* d = selected();
    const std::string* text = text_of(event, "text");
    // An unchanged text is ignored, so it neither raises the revision nor causes a save. An edit
    // is allowed even while a send is unconfirmed, because the pending request holds its own copy
    // of the message.
    if (!d || !d->restored || !text || *text == d->document.text) return;
    d->document.text = *text;
    ++d->document.text_revision;
    d->override_message.reset();
    save(source->key, effects);
  }

  // Serves both the model and the thinking level. A null id selects the default, and an unknown
  // model id is ignored.
  void on_choice(const Json& event, bool model_choice, Effects& effects) {
    Draft* d = selected();
    if (!d || !derive(*d, *source).can_edit_options) return;
    Text id;
    if (!optional_text(event, "id", id)) return;
    if (model_choice) {
      const Json* model = id ? source->model(*id) : nullptr;
      if (id && !model) return;
      d->document.model = id;
      // The level belonged to the previous model, so it is replaced by the new model's default or
      // cleared if there is none.
      Text thinking;
      if (model) optional_text(*model, "default_thinking", thinking);
      d->document.thinking = thinking;
    } else {
      d->document.thinking = id;
    }
    d->document.chosen = true;
    save(source->key, effects);
  }

  void on_harness(const Json& event, Effects& effects) {
    Draft* d = selected();
    const std::string* id = text_of(event, "id");
    if (!d || !id || !source->is_draft || !derive(*d, *source).can_edit_options ||
        !source->offers(*id)) {
      return;
    }
    Document& doc = d->document;
    Object& choices = *doc.choices.if_object();
    // The selection of the harness being left is stored before it is reset, so that returning to
    // it finds the same model and level.
    if (doc.harness) {
      choices[*doc.harness] =
          Json(Array{text_or_null(doc.model), text_or_null(doc.thinking), Json(doc.chosen)});
    }
    doc.model.reset();
    doc.thinking.reset();
    doc.chosen = false;
    if (const Json* remembered = doc.choices.find(*id)) {
      const Array& triple = *remembered->if_array();
      if (triple[0].if_string()) doc.model = *triple[0].if_string();
      if (triple[1].if_string()) doc.thinking = *triple[1].if_string();
      doc.chosen = *triple[2].if_bool();
    }
    doc.harness = *id;
    doc.harness_explicit = true;
    d->override_message.reset();
    d->authentication.reset();
    d->authentication_loading = false;
    // The source is changed here as well, ahead of the page's next facts. When these arrive with
    // the same harness, on_source sees no change of harness and leaves the sign-in read started
    // below alone. The models belong to the old harness and are cleared until the new list comes.
    source->harness = *id;
    source->models.clear();
    source->models_loaded = false;
    source->default_model.reset();
    source->default_thinking.reset();
    save(source->key, effects);
    read_authentication(source->key, effects);
  }

  // The coding agent of the selected draft: a draft's own choice, else the source's.
  std::string harness_of(const Draft& d) const {
    return source->is_draft ? d.document.harness.value_or(source->harness) : source->harness;
  }

  // The result is text, and the pending request keeps it, so a retry sends the same body even if
  // the draft has changed since.
  std::string payload(const Draft& d) const {
    const Document& doc = d.document;
    Json body;
    body["expectedHarness"] = Json(harness_of(d));
    Json reasoning;
    const Json* model = doc.model ? source->model(*doc.model) : nullptr;
    // An explicit level wins. Without one, a model that supports its own default asks for that,
    // and in all other cases the request leaves the present setting alone with "keep".
    if (doc.thinking) {
      reasoning["kind"] = Json("option");
      reasoning["optionId"] = Json(*doc.thinking);
    } else if (model && flag(*model, "supports_default")) {
      reasoning["kind"] = Json("model_default");
    } else {
      reasoning["kind"] = Json("keep");
    }
    body["reasoning"] = std::move(reasoning);
    Array input;
    // The text entry is left out if only white space remains, which happens when images alone are
    // sent.
    if (std::string text = trim(doc.text); !text.empty()) {
      Json entry;
      entry["text"] = Json(std::move(text));
      input.push_back(std::move(entry));
    }
    body["input"] = Json(std::move(input));
    if (doc.model) body["modelId"] = Json(*doc.model);
    Array attachments;
    for (const Json& file : source->files) {
      if (const Json* reference = file.find("reference"); reference && reference->is_object()) {
        attachments.push_back(*reference);
      }
    }
    body["attachments"] = Json(std::move(attachments));
    return support::json::to_text(body);
  }

  // Records the send of the selected draft under `command_id` and saves it; the save gates it.
  void start_send(Draft& d, const std::string& command_id, Effects& effects) {
    Json request;
    request["key"] = Json(source->key);
    request["session_id"] = Json(source->session_id);
    request["command_id"] = Json(command_id);
    request["payload"] = Json(payload(d));
    // The revision is noted at this moment, so text typed while the message is on its way is
    // recognised as newer and kept.
    Pending pending{std::move(request), d.document.text_revision, {}};
    for (const Json& file : source->files) pending.files.push_back(text_or(file, "id"));
    d.document.pending = std::move(pending);
    d.last_result.reset();
    d.override_message.reset();
    d.send_gate = save(source->key, effects);
  }

  void on_send(const Json& event, Effects& effects) {
    Draft* d = selected();
    const std::string* command_id = text_of(event, "command_id");
    // A new draft has no session yet and is sent through on_create instead.
    if (!d || !command_id || command_id->empty() || source->is_draft ||
        !derive(*d, *source).can_send) {
      return;
    }
    start_send(*d, *command_id, effects);
  }

  // Nothing of the request is rebuilt: it goes out again with the same command id and payload once
  // the save succeeds.
  void on_retry(Effects& effects) {
    Draft* d = selected();
    if (!d || !derive(*d, *source).can_retry) return;
    d->override_message.reset();
    d->send_gate = save(source->key, effects);
  }

  // Called only after the save succeeded, with a pending send present. The deadline starts
  // together with the send, and on_deadline makes the send unconfirmed if no reply comes in time.
  void emit_send(const std::string& key, Draft& d, Effects& effects) {
    d.in_flight = true;
    Json out = effect("send");
    out["request"] = d.document.pending->request;
    effects.push_back(std::move(out));
    schedule("schedule", key, d.document.pending->command_id(), kComposerSendDeadlineMs, effects);
  }

  void emit_create(const std::string& key, Draft& d, Effects& effects) {
    Json out = effect("create_session");
    out["request"] = d.document.creation->request;
    effects.push_back(std::move(out));
    schedule("schedule_creation", key, d.document.creation->command_id(),
             kComposerCreationDeadlineMs, effects);
  }

  void on_saved(const Json& event, Effects& effects) {
    const std::string key = text_or(event, "key");
    auto token = token_of(event);
    const Json* success_value = event.find("success");
    Draft* d = draft(key);
    if (!d || !token || !success_value || !success_value->if_bool()) return;
    const bool success = *success_value->if_bool();
    // If saves 5 and 6 are both out, the result of 5 does not touch this flag, since a newer
    // document is already on its way. A gate below still reacts to its own save, whichever is
    // newest.
    if (*token == d->latest_save) d->storage_failed = !success;
    if (d->send_gate == token) {
      d->send_gate.reset();
      // The gate opens only for its own token. If the save failed, the pending send stays recorded
      // but nothing is sent, and the user can retry.
      if (success && d->document.pending) emit_send(key, *d, effects);
      if (!success) d->storage_failed = true;
    }
    if (d->creation_gate == token) {
      d->creation_gate.reset();
      // creation_busy is tested because the user may have moved to another draft during the save,
      // which stops the creation until a retry.
      if (success && d->document.creation && d->creation_busy) emit_create(key, *d, effects);
      if (!success) {
        d->creation_busy = false;
        d->storage_failed = true;
      }
    }
    if (d->permission_gate == token) {
      d->permission_gate.reset();
      if (success) {
        d->permission_token = next_token();
        Json out = effect("permission");
        out["token"] = Json(*d->permission_token);
        out["key"] = Json(key);
        // Taken from the key and not from the source, because another draft may be selected by the
        // time the save is confirmed.
        out["session_id"] = Json(split_key(key) ? split_key(key)->second : std::string());
        out["mode"] = Json(d->permission_mode);
        // Names the policy revision the choice was based on; 0 is sent if no policy or no revision
        // is known.
        out["expected_revision"] =
            d->policy ? Json(number(*d->policy, "revision").value_or(0)) : Json(0);
        effects.push_back(std::move(out));
      } else {
        d->storage_failed = true;
        // The change was never sent, so the permissions are known after all and the warning is
        // taken back.
        d->document.permission_uncertain = false;
      }
    }
  }

  void on_reply(const Json& event, Effects& effects) {
    const std::string key = text_or(event, "key");
    const std::string command_id = text_or(event, "command_id");
    const std::string result = text_or(event, "result");
    Draft* d = draft(key);
    // A late reply still counts after the deadline, as long as the same command is pending. During
    // the save of a retry it is ignored, because the command is about to go out again.
    if (!d || !d->document.pending || d->document.pending->command_id() != command_id ||
        d->send_gate) {
      return;
    }
    d->in_flight = false;
    d->last_result = result;
    schedule("cancel_timer", key, command_id, std::nullopt, effects);
    Document& doc = d->document;
    if (result == "accepted") {
      // The text is cleared only if it is still the one that was sent. With revision 7 recorded
      // and 8 in the draft, the user has typed on, so the newer text stays.
      if (doc.text_revision == doc.pending->text_revision) {
        doc.text.clear();
        ++doc.text_revision;
        ++doc.editor_revision;
      }
      Json out = effect("remove_files");
      out["key"] = Json(key);
      Array ids;
      for (const auto& id : doc.pending->files) ids.push_back(Json(id));
      out["ids"] = Json(std::move(ids));
      doc.pending.reset();
      d->override_message.reset();
      effects.push_back(std::move(out));
      save(key, effects);
    } else if (result == "rejected") {
      doc.pending.reset();
      d->override_message = std::string(kSendRejected);
      save(key, effects);
    }
  }

  // The pending send is kept: a missing reply does not show whether the message arrived, so it
  // becomes unconfirmed and can be retried.
  void on_deadline(const Json& event) {
    Draft* d = draft(text_or(event, "key"));
    if (d && d->document.pending &&
        d->document.pending->command_id() == text_or(event, "command_id")) {
      d->in_flight = false;
    }
  }

  // --- Creation ----------------------------------------------------------------------------

  void on_create(const Json& event, Effects& effects) {
    Draft* d = selected();
    const std::string session_id = text_or(event, "session_id");
    const std::string session_key = text_or(event, "session_key");
    const std::string command_id = text_or(event, "command_id");
    const std::string send_id = text_or(event, "send_id");
    // The session key must differ from the draft's key, because the draft later moves from one to
    // the other and the two stages are told apart by it.
    if (!d || !source->is_draft || session_id.empty() || session_key.empty() ||
        command_id.empty() || send_id.empty() || session_key == source->key ||
        d->document.creation || !derive(*d, *source).can_send) {
      return;
    }
    Json request;
    request["key"] = Json(source->key);
    request["session_key"] = Json(session_key);
    Json session;
    session["session_id"] = Json(session_id);
    session["workspace_id"] = Json(source->workspace_id);
    session["harness"] = Json(harness_of(*d));
    request["session"] = std::move(session);
    request["command_id"] = Json(command_id);
    // The document is written while creation is still empty, so the captured copy contains none,
    // as read_creation requires.
    d->document.creation = Creation{std::move(request), send_id, write_document(d->document)};
    d->creation_busy = true;
    d->activation_held = false;
    d->last_result.reset();
    d->override_message.reset();
    d->creation_gate = save(source->key, effects);
  }

  // The draft holding the creation of `request` (by its key or, once moved, its session key).
  Draft* creation_draft(const Json& request, std::string* key_out = nullptr) {
    const std::string command_id = text_or(request, "command_id");
    // The command id is compared as well, so an event for an earlier creation does not reach a
    // newer one stored under the same key.
    for (const std::string& key : {text_or(request, "key"), text_or(request, "session_key")}) {
      Draft* d = draft(key);
      if (d && d->document.creation && d->document.creation->command_id() == command_id) {
        if (key_out) *key_out = key;
        return d;
      }
    }
    return nullptr;
  }

  void end_creation(const std::string& key, Draft& d, std::string_view message, Effects& effects) {
    // Copied before the reset, because the timer must be cancelled under the id that goes away
    // with the creation.
    const std::string command_id = d.document.creation->command_id();
    d.document.creation.reset();
    d.creation_busy = d.activating = d.activated = d.prepared = d.activation_held = false;
    d.override_message = std::string(message);
    schedule("cancel_creation_timer", key, command_id, std::nullopt, effects);
    save(key, effects);
  }

  void on_creation_reply(const Json& event, Effects& effects) {
    const Json* request = event.find("request");
    if (!request) return;
    std::string key;
    Draft* d = creation_draft(*request, &key);
    // Once activation has begun the session is known to exist, so a late reply to the creation no
    // longer matters.
    if (!d || d->activating || d->activated || key != d->document.creation->key()) return;
    const std::string result = text_or(event, "result");
    if (result == "rejected") {
      end_creation(key, *d, kCreationRejected, effects);
      if (is_selected(key)) read_authentication(key, effects);
    } else if (result != "accepted") {
      d->creation_busy = false;
    }
  }

  // After every event: a creation whose session shows up in the sessions list moves on.
  void check_creation(Effects& effects) {
    Draft* d = selected();
    if (!d || !d->document.creation || d->activating || d->activated || d->activation_held ||
        d->creation_gate) {
      return;
    }
    const Creation& creation = *d->document.creation;
    for (const auto& [session_id, workspace_id, harness] : sessions) {
      // The session id was chosen before the creation was sent, so finding it in the list proves
      // the session exists even if the reply was lost. Workspace and harness must match too, or
      // the draft would end up in a different session.
      if (session_id != creation.session("session_id")) continue;
      if (workspace_id == creation.session("workspace_id") &&
          harness == creation.session("harness")) {
        d->activating = true;
        d->creation_busy = true;
        Json out = effect("activate_created_session");
        out["request"] = creation.request;
        effects.push_back(std::move(out));
      } else {
        end_creation(source->key, *d, kCreationMismatch, effects);
      }
      // Leave at once: end_creation has destroyed the record that the creation reference points
      // to.
      return;
    }
  }

  void on_creation_activated(const Json& event, Effects& effects) {
    const Json* request = event.find("request");
    const Json* source_value = event.find("source");
    if (!request || !source_value) return;
    std::string key;
    Draft* d = creation_draft(*request, &key);
    if (!d || !d->activating || key != d->document.creation->key()) return;
    auto next = read_source(*source_value);
    const Creation& creation = *d->document.creation;
    // The new source must describe the very session that was asked for, in key, id, workspace and
    // harness, before the draft is moved to it.
    if (!next || next->key != creation.session_key() ||
        next->session_id != creation.session("session_id") ||
        next->workspace_id != creation.session("workspace_id") ||
        next->harness != creation.session("harness")) {
      return;
    }
    // The creation lives in the record that moves: take what is needed of it first.
    const std::string session_key = next->key;
    const std::string command_id = creation.command_id();
    Json creation_request = creation.request;
    Draft moved = std::move(*d);
    // From here on d and creation no longer refer to anything; only the copies and moved may be
    // used.
    drafts.erase(key);
    moved.activating = false;
    moved.activated = true;
    moved.prepared = true;
    moved.creation_busy = true;
    // The permissions and sign-in facts belonged to the draft without a session. Clearing the
    // loading flag lets read_permissions below send its request.
    moved.policy.reset();
    moved.permissions_loading = false;
    moved.authentication.reset();
    drafts[session_key] = std::move(moved);
    source = std::move(*next);
    schedule("cancel_creation_timer", key, command_id, std::nullopt, effects);
    save(session_key, effects);
    read_permissions(session_key, effects);
    Json out = effect("prepare_created_session");
    out["request"] = std::move(creation_request);
    effects.push_back(std::move(out));
    // The old timer was cancelled under the old key; preparing gets a full deadline of its own
    // under the session key.
    schedule("schedule_creation", session_key, command_id, kComposerCreationDeadlineMs, effects);
  }

  void on_activation_failed(const Json& event) {
    const Json* request = event.find("request");
    if (!request) return;
    Draft* d = creation_draft(*request);
    if (!d || !d->activating) return;
    d->activating = false;
    d->creation_busy = false;
    // The session is still in the list, so without this check_creation would start activation
    // again after the next event. Only a retry lifts it.
    d->activation_held = true;
  }

  void on_creation_prepared(const Json& event, Effects& effects) {
    const std::string key = text_or(event, "key");
    Draft* d = draft(key);
    if (!d || !d->document.creation || !d->prepared ||
        d->document.creation->command_id() != text_or(event, "command_id")) {
      return;
    }
    if (!flag(event, "success")) {
      d->document.text = text_or(d->document.creation->captured, "text");
      end_creation(key, *d, kCreationLoadFailed, effects);
      return;
    }
    Creation creation = std::move(*d->document.creation);
    const std::uint64_t editor = d->document.editor_revision;
    const std::uint64_t text_revision = d->document.text_revision;
    // Depth 1 is right for a captured document, which must not hold a creation. Edits made to the
    // draft while the session was being created are replaced by the captured content.
    auto captured = read_document(creation.captured, 1);
    if (captured) d->document = std::move(*captured);
    d->document.creation.reset();
    d->document.pending.reset();
    // Takes the higher revision plus one, so the page sees a replaced text: with 4 in the moved
    // draft and 3 in the captured one, the result is 5.
    d->document.editor_revision = std::max(editor, d->document.editor_revision) + 1;
    d->document.text_revision = std::max(text_revision, d->document.text_revision);
    d->creation_busy = d->activated = d->prepared = false;
    schedule("cancel_creation_timer", key, creation.command_id(), std::nullopt, effects);
    const bool same = is_selected(key) && source->session_id == creation.session("session_id") &&
                      source->workspace_id == creation.session("workspace_id") &&
                      harness_of(*d) == creation.session("harness");
    // The first message goes out by itself only if the user is still in this session and
    // everything is ready there, the loaded permissions included. If not, the draft stays for the
    // user to review.
    if (same && derive(*d, *source).can_send) {
      start_send(*d, creation.send_id, effects);
    } else {
      d->override_message = std::string(kCreationReview);
      save(key, effects);
    }
  }

  void on_creation_deadline(const Json& event) {
    Draft* d = draft(text_or(event, "key"));
    if (!d || !d->document.creation ||
        d->document.creation->command_id() != text_or(event, "command_id")) {
      return;
    }
    // The creation stays recorded and only stops being busy, so that it can be retried.
    d->creation_busy = false;
    if (d->prepared) {
      d->prepared = false;
      d->override_message = std::string(kCreationPrepareExpired);
    }
  }

  void on_retry_creation(Effects& effects) {
    Draft* d = selected();
    if (!d || !derive(*d, *source).creation_can_retry) return;
    d->creation_busy = true;
    d->activation_held = false;
    d->override_message.reset();
    // Before the move the request is saved and sent again with the same command id. After it the
    // session already exists, so only its preparation is repeated.
    if (!d->activated) {
      d->creation_gate = save(source->key, effects);
      return;
    }
    d->prepared = true;
    Json out = effect("prepare_created_session");
    out["request"] = d->document.creation->request;
    effects.push_back(std::move(out));
    schedule("schedule_creation", source->key, d->document.creation->command_id(),
             kComposerCreationDeadlineMs, effects);
    // Cleared first, since read_permissions does nothing while an earlier read counts as running.
    d->permissions_loading = false;
    read_permissions(source->key, effects);
  }

  // --- Permissions and sign-in -------------------------------------------------------------

  void on_permission(const Json& event, Effects& effects) {
    Draft* d = selected();
    const std::string mode = text_or(event, "mode");
    if (!d || !derive(*d, *source).can_edit_options || !d->policy ||
        !flag(*d->policy, "supported") || mode == text_or(*d->policy, "mode")) {
      return;
    }
    bool offered = false;
    if (const Json* choices = d->policy->find("choices"); choices && choices->if_array()) {
      for (const Json& choice : *choices->if_array())
        offered = offered || text_or(choice, "id") == mode;
    }
    if (!offered) return;
    d->permission_mode = mode;
    // Stored as uncertain before the change is sent, so a reload in the middle does not trust the
    // old policy. A loaded policy clears it later.
    d->document.permission_uncertain = true;
    d->permission_gate = save(source->key, effects);
  }

  void on_permission_finished(const Json& event, Effects& effects) {
    auto token = token_of(event);
    // The event is matched by token over all drafts, because the user may have switched since the
    // change was sent.
    for (auto& [key, d] : drafts) {
      if (!token || d.permission_token != token) continue;
      d.permission_token.reset();
      if (flag(event, "success")) {
        // A read started before the change may still count as running, and its reply was ignored
        // meanwhile; clearing the flag lets a new read start.
        d.permissions_loading = false;
        if (is_selected(key)) read_permissions(key, effects);
      } else {
        d.override_message = std::string(kPermissionFailed);
      }
      return;
    }
  }

  void on_permissions_loaded(const Json& event, Effects& effects) {
    const std::string key = text_or(event, "key");
    Draft* d = draft(key);
    auto token = token_of(event);
    // A reply that arrives during a permission change may show the state from before it, so it is
    // dropped, as is one with an old token.
    if (!d || !is_selected(key) || !token || *token != d->policy_token || d->permission_token ||
        d->permission_gate) {
      return;
    }
    d->permissions_loading = false;
    const Json* policy = event.find("policy");
    // A policy that claims support but names no mode cannot be shown or compared, so it counts as
    // a failed load.
    if (!policy || !policy->is_object() ||
        (flag(*policy, "supported") && text_or(*policy, "mode").empty())) {
      d->policy.reset();
      d->permissions_failed = true;
      return;
    }
    d->policy = *policy;
    d->permissions_failed = false;
    if (flag(*policy, "supported")) {
      d->document.permission_uncertain = false;
      d->override_message.reset();
      save(key, effects);
    }
  }

  void on_authentication_loaded(const Json& event) {
    const std::string key = text_or(event, "key");
    Draft* d = draft(key);
    auto token = token_of(event);
    // The loading flag is tested as well as the token, because a change of source or harness
    // clears it without drawing a new token at once.
    if (!d || !token || *token != d->authentication_token || !d->authentication_loading) return;
    d->authentication_loading = false;
    const Json* facts = event.find("authentication");
    bool acceptable = false;
    if (facts && facts->is_object()) {
      const std::string state = text_or(*facts, "state");
      // Facts without sign-in support are accepted whatever their state. Otherwise the state must
      // be a known one, and "unknown" together with ready contradicts itself and is refused.
      acceptable = !flag(*facts, "supported") || state == "authenticated" ||
                   state == "signed_out" || state == "expired" ||
                   (state == "unknown" && !flag(*facts, "ready"));
    }
    if (acceptable) {
      d->authentication = *facts;
    } else {
      d->authentication_failed = true;
    }
  }

  // Final: nothing sets closed back, and dispatch then ignores known events while
  // is_effect_current answers false.
  void on_close(Effects&) { closed = true; }

  // --- Snapshot ----------------------------------------------------------------------------

  Json snapshot() const {
    Json out;
    const Draft* d = selected();
    static const Draft empty_draft;
    static const Source empty_source;
    const Source& m = source ? *source : empty_source;
    const Draft& draft_state = d ? *d : empty_draft;
    const Derived derived = d ? derive(*d, m) : Derived{};
    const Document& doc = draft_state.document;
    if (d && doc.creation) {
      Json creation;
      creation["request"] = doc.creation->request;
      creation["busy"] = Json(draft_state.creation_busy);
      creation["can_retry"] = Json(derived.creation_can_retry);
      out["creation"] = std::move(creation);
    } else {
      out["creation"] = Json(nullptr);
    }
    out["revision"] = Json(revision);
    out["source"] = source ? source->raw : Json(Object{});
    if (source) {
      // The harness a draft chose stands in the facts the page shows.
      if (source->is_draft && doc.harness) out["source"]["harness"] = Json(*doc.harness);
    }
    out["text"] = Json(doc.text);
    out["text_revision"] = Json(doc.text_revision);
    out["editor_revision"] = Json(doc.editor_revision);
    put(out, "model_id", doc.model);
    put(out, "thinking_id", doc.thinking);
    const Json* model = doc.model ? m.model(*doc.model) : nullptr;
    // A chosen model that is listed shows its label, or its id if the label is empty. If it is not
    // listed, the label depends on the list: m1 becomes "m1 (unavailable)" once models are known,
    // the loading text while they load, and plain m1 otherwise.
    std::string label(kProviderDefault);
    if (model) {
      label = text_or(*model, "label");
      if (label.empty()) label = *doc.model;
    } else if (doc.model) {
      if (m.models_loaded || !m.models.empty())
        label = *doc.model + " (unavailable)";
      else if (m.models_loading)
        label = std::string(kModelsLoading);
      else
        label = *doc.model;
    }
    out["model_label"] = Json(label);
    const Json* levels = model ? model->find("thinking") : nullptr;
    out["thinking"] = levels && levels->is_array() ? *levels : Json(Array{});
    out["supports_default_thinking"] = Json(model && flag(*model, "supports_default"));
    out["can_send"] = Json(derived.can_send);
    out["can_retry"] = Json(derived.can_retry);
    out["can_edit_options"] = Json(derived.can_edit_options);
    out["can_edit_files"] = Json(derived.can_edit_files);
    out["sending"] = Json(derived.sending);
    out["uncertain"] = Json(derived.uncertain);
    out["policy"] = draft_state.policy ? *draft_state.policy : Json(nullptr);
    out["authentication"] =
        draft_state.authentication ? *draft_state.authentication : Json(nullptr);
    out["authentication_loading"] = Json(draft_state.authentication_loading);
    out["authentication_failed"] = Json(derived.authentication_failed);
    out["can_open_authentication"] = Json(derived.can_open_authentication);
    out["can_refresh_authentication"] = Json(derived.can_refresh_authentication);
    out["permissions_loading"] = Json(draft_state.permissions_loading);
    out["permissions_failed"] = Json(draft_state.permissions_failed);
    out["permission_pending"] =
        Json(draft_state.permission_token.has_value() || draft_state.permission_gate.has_value());
    out["permissions_uncertain"] = Json(doc.permission_uncertain);
    out["selection_unavailable"] = Json(derived.selection_unavailable);
    out["harness_unavailable"] = Json(derived.harness_unavailable);
    put(out, "message", derived.message);
    out["storage_failed"] = Json(draft_state.storage_failed);
    put(out, "last_result", draft_state.last_result);
    return out;
  }

  // Tells whether an effect handed out earlier still fits the present state, so that one overtaken
  // by later events can be skipped. Types not named here are not current.
  bool is_effect_current(const Json& value) const {
    if (closed) return false;
    const std::string type = text_or(value, "type");
    // Saves, removals and cancelled timers concern things already decided, so they hold even if
    // the user has moved to another draft.
    if (type == "save" || type == "cancel_timer" || type == "remove_files" ||
        type == "cancel_creation_timer") {
      return true;
    }
    const std::string key = text_or(value, "key");
    const std::string command_id = text_or(value, "command_id");
    if (type == "send" || type == "schedule") {
      const Json* request = value.find("request");
      // A send carries its key and command id inside the request, its timer carries them directly;
      // both are checked against the same pending send.
      const std::string send_key = request ? text_or(*request, "key") : key;
      const std::string send_id = request ? text_or(*request, "command_id") : command_id;
      const Draft* d = draft(send_key);
      return d && d->in_flight && d->document.pending &&
             d->document.pending->command_id() == send_id;
    }
    if (type == "create_session" || type == "activate_created_session" ||
        type == "prepare_created_session") {
      const Json* request = value.find("request");
      if (!request) return false;
      Draft* d = const_cast<State*>(this)->creation_draft(*request);
      if (!d) return false;
      // Creating, activating and preparing exclude one another, so an effect of an earlier stage
      // is no longer current once the next has begun.
      if (type == "create_session") return d->creation_busy && !d->activating && !d->activated;
      if (type == "activate_created_session") {
        return source && source->connected && source->writable &&
               is_selected(text_or(*request, "key")) && d->creation_busy && d->activating;
      }
      return is_selected(text_or(*request, "session_key")) && d->activated && d->prepared;
    }
    if (type == "schedule_creation") {
      const Draft* d = draft(key);
      return d && d->document.creation && d->document.creation->command_id() == command_id;
    }
    auto token = token_of(value);
    const Draft* d = draft(key);
    if (type == "read_authentication") {
      return d && is_selected(key) && source->is_draft && source->connected && source->writable &&
             d->authentication_loading && token == d->authentication_token &&
             text_or(value, "harness") == d->document.harness.value_or(source->harness);
    }
    if (type == "read_permissions") {
      return d && is_selected(key) && !d->permission_token && d->permissions_loading &&
             token == d->policy_token;
    }
    if (type == "permission") return d && d->permission_token && token == d->permission_token;
    return false;
  }
};

ComposerWorkflow::ComposerWorkflow() : state_(std::make_unique<State>()) {}
// Defined here because deleting the state needs the complete State type, which only this source
// file has.
ComposerWorkflow::~ComposerWorkflow() = default;

// Answers the revision and the effects in the order they arose. Refusals happen before any state
// changes, and an unknown event is refused even after closing. A known event raises the revision
// even if its handler did nothing, except after closing, when the revision stands still.
Outcome ComposerWorkflow::dispatch(const Json& event) {
  const std::string* type = event.is_object() ? text_of(event, "type") : nullptr;
  if (!type) return support::fail("invalid_argument", "dispatch: an event with a type is needed");
  State& s = *state_;
  State::Effects effects;
  if (*type == "source") {
    if (!event.find("source") || !event.find("source")->is_object()) {
      return support::fail("invalid_argument", "source: the facts are needed");
    }
  }
  // A new event needs both its name here and a branch below; with the name alone it would be
  // accepted and do nothing.
  static constexpr std::string_view kKnown[] = {"source",
                                                "sessions",
                                                "edit",
                                                "model",
                                                "thinking",
                                                "send",
                                                "retry",
                                                "saved",
                                                "reply",
                                                "deadline",
                                                "permission",
                                                "harness",
                                                "refresh_authentication",
                                                "authentication_loaded",
                                                "refresh_permissions",
                                                "permissions_loaded",
                                                "permission_finished",
                                                "retry_storage",
                                                "close",
                                                "create",
                                                "retry_creation",
                                                "creation_reply",
                                                "creation_deadline",
                                                "creation_activated",
                                                "creation_activation_failed",
                                                "creation_prepared"};
  bool known = false;
  for (auto name : kKnown) known = known || name == *type;
  if (!known) return support::fail("unknown_event", "dispatch: unknown event \"" + *type + "\"");
  if (!s.closed) {
    if (*type == "source")
      s.on_source(event, effects);
    else if (*type == "sessions")
      s.on_sessions(event);
    else if (*type == "edit")
      s.on_edit(event, effects);
    else if (*type == "model")
      s.on_choice(event, true, effects);
    else if (*type == "thinking")
      s.on_choice(event, false, effects);
    else if (*type == "send")
      s.on_send(event, effects);
    else if (*type == "retry")
      s.on_retry(effects);
    else if (*type == "saved")
      s.on_saved(event, effects);
    else if (*type == "reply")
      s.on_reply(event, effects);
    else if (*type == "deadline")
      s.on_deadline(event);
    else if (*type == "permission")
      s.on_permission(event, effects);
    else if (*type == "harness")
      s.on_harness(event, effects);
    else if (*type == "refresh_authentication") {
      if (s.selected() && s.source->is_draft) s.read_authentication(s.source->key, effects);
    } else if (*type == "authentication_loaded")
      s.on_authentication_loaded(event);
    else if (*type == "refresh_permissions") {
      if (s.selected()) s.read_permissions(s.source->key, effects);
    } else if (*type == "permissions_loaded")
      s.on_permissions_loaded(event, effects);
    else if (*type == "permission_finished")
      s.on_permission_finished(event, effects);
    else if (*type == "retry_storage") {
      if (s.selected()) s.save(s.source->key, effects);
    } else if (*type == "close")
      s.on_close(effects);
    else if (*type == "create")
      s.on_create(event, effects);
    else if (*type == "retry_creation")
      s.on_retry_creation(effects);
    else if (*type == "creation_reply")
      s.on_creation_reply(event, effects);
    else if (*type == "creation_deadline")
      s.on_creation_deadline(event);
    else if (*type == "creation_activated")
      s.on_creation_activated(event, effects);
    else if (*type == "creation_activation_failed")
      s.on_activation_failed(event);
    else if (*type == "creation_prepared")
      s.on_creation_prepared(event, effects);
    // Run after each event and not just after "sessions", because the creation may become free to
    // move on through another event, such as the save that releases its gate.
    if (!s.closed) s.check_creation(effects);
    ++s.revision;
  }
  Json out;
  out["revision"] = Json(s.revision);
  out["effects"] =
      Json(Array(std::make_move_iterator(effects.begin()), std::make_move_iterator(effects.end())));
  return out;
}

Json ComposerWorkflow::snapshot() const {
  return state_->snapshot();
}

bool ComposerWorkflow::is_effect_current(const Json& effect) const {
  return state_->is_effect_current(effect);
}

// --- The module's instance and function --------------------------------------------------------

namespace {

// Adapts the workflow to Workflow::call. It does not override call_other, so methods besides
// dispatch, snapshot and is_effect_current answer unknown_method.
class ComposerInstance final : public Workflow {
 protected:
  Outcome dispatch(const Json& event) override { return workflow_.dispatch(event); }
  Json snapshot() const override { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const override {
    return workflow_.is_effect_current(effect);
  }

 private:
  ComposerWorkflow workflow_;
};

}  // namespace

// The argument is ignored; a composer starts empty and gets its facts through "source" events.
support::Result<std::unique_ptr<Instance>> make_composer_workflow(const Json&) {
  return std::unique_ptr<Instance>(new ComposerInstance());
}

// The message is optional and matters only for status 6; a missing or negative status is refused.
Outcome creation_acknowledgement_function(const Json& arg) {
  const Json* status = arg.is_object() ? arg.find("status") : nullptr;
  if (!status || !status->if_u64()) {
    return support::fail("invalid_argument", "creation_acknowledgement: a status is needed");
  }
  return Json(creation_acknowledgement(*status->if_u64(), text_of(arg, "message")));
}

}  // namespace libclient
