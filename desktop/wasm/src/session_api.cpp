// The session manager's operations in the forms the page's script takes: frames and JSON text.
#include "orbivel_wasm/session_api.hpp"

#include <cmath>
#include <utility>

#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/history/records.hpp"
#include "json_out.hpp"
#include "support/encoding/hex.hpp"
#include "support/json/parse.hpp"

namespace orbivel_wasm {

namespace manager = agent_protocol_core::multi::manager;
namespace me = manager::manager_event;
namespace rpc = agent_protocol_contracts::rpc;
namespace framing = agent_protocol_core::framing;

namespace {

// Shared by focus and ack_event, the two operations that take a number from the page.
constexpr std::string_view kNumberTooLarge = "A number above 2^53 cannot be passed.";
// One message covers a text that does not parse, a value that is not a list, and a list with an
// element that is not a string.
constexpr std::string_view kNotWorkspaceList = "The workspace ids must be a JSON list of texts.";
// Sent in the hello that reconnect_hex builds itself; the hello method lets the page name its own
// kind.
constexpr std::string_view kReconnectClientKind = "r-manager";

// Stamps the protocol version on requests that are built here without the manager. Queries, agent
// commands and session commands pass through it and leave the manager's state alone.
rpc::Envelope envelope(rpc::envelope::Body body) {
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(body)};
}

// The result has two layers: the Expected carries an encoding failure, the optional inside it says
// whether there is a frame. A successful encoding fills both.
FrameResult frame_of(const rpc::Envelope& envelope) {
  auto frame = framing::encode(envelope);
  if (!frame) return support::unexpected(frame.error().text());
  return std::optional<Frame>(std::move(*frame));
}

// An empty envelope means there is nothing to send. That is a success without a frame, not a
// failure, and reaches the page as null.
FrameResult frame_of(const std::optional<rpc::Envelope>& envelope) {
  if (!envelope) return std::optional<Frame>();
  return frame_of(*envelope);
}

// Keeps the order and any duplicates of the list. "[]" gives an empty vector and succeeds, while
// ["a",1] fails as a whole, so a partly read list is never used.
support::Expected<std::vector<std::string>, std::string> workspace_ids(std::string_view json) {
  auto value = support::json::parse(json);
  if (!value || !value->is_array()) return support::unexpected(std::string(kNotWorkspaceList));
  std::vector<std::string> ids;
  for (const support::json::Value& id : *value->if_array()) {
    if (!id.is_string()) return support::unexpected(std::string(kNotWorkspaceList));
    ids.push_back(*id.if_string());
  }
  return ids;
}

// Indexed by the variant's index(), so the entries must stand in the order of ManagerEvent's
// alternatives. "history" is not read through this table, because on_envelope handles that event
// earlier, but it has to keep its place or the later names would shift.
constexpr std::string_view kEventTypes[] = {"welcome",
                                            "agent_notification",
                                            "summary_snapshot",
                                            "summary_changed",
                                            "summary_resync",
                                            "replay_required",
                                            "summary_removed",
                                            "role_changed",
                                            "transcript",
                                            "history",
                                            "history_failed",
                                            "history_detail",
                                            "event",
                                            "stream_chunk",
                                            "command_ack",
                                            "unsubscribed",
                                            "ignored"};
// Catches an alternative added or removed without its name. It compares counts only: two swapped
// entries still compile and would label events wrongly.
static_assert(std::size(kEventTypes) == std::variant_size_v<manager::ManagerEvent>);

// The returned views point at string literals, so they stay valid after the call.
std::string_view status_text(rpc::SessionStatus status) {
  switch (status) {
    case rpc::SessionStatus::Running:
      return "running";
    case rpc::SessionStatus::AwaitingInput:
      return "awaiting_input";
    default:
      // The page tells three states apart; an unknown or failed state shows as not working.
      return "idle";
  }
}

// Absent optional fields are written as null and not left out, so each summary has the same keys.
// If one number is above 2^53, JsonOut replaces the whole text with its failure, which for a list
// means the other summaries go too.
void write_summary(JsonOut& out, const rpc::SessionSummary& s) {
  out.begin_object();
  out.text("session_id", s.session_id);
  out.text("workspace_id", s.workspace_id);
  out.text("harness", s.harness);
  out.text("title", s.title);
  out.text("status", status_text(s.status));
  // Key and value are written apart here because the two-argument helpers cannot write null.
  out.key("active_turn_id");
  s.active_turn_id ? out.text(*s.active_turn_id) : out.null();
  out.key("pending_interaction");
  if (s.pending_interaction) {
    out.begin_object();
    out.text("kind", s.pending_interaction->kind);
    out.text("interaction_id", s.pending_interaction->interaction_id);
    out.end_object();
  } else {
    out.null();
  }
  out.text("role", s.role);
  out.number("latest_seq", s.latest_seq);
  out.number("last_activity_at", s.last_activity_at);
  out.number("latest_attention_seq", s.latest_attention_seq);
  out.number("last_read_seq", s.last_read_seq);
  out.key("trashed_at");
  s.trashed_at ? out.number(*s.trashed_at) : out.null();
  out.key("purge_after");
  s.purge_after ? out.number(*s.purge_after) : out.null();
  out.end_object();
}

// Writes a value only; the caller must have written the key. A missing cursor still has to produce
// null, or that key would be left without a value.
void write_history_cursor(JsonOut& out,
                          const std::optional<agent_protocol_core::history::HistoryCursor>& c) {
  if (!c) return out.null();
  out.begin_object();
  out.text("session_id", c->session_id);
  out.number("snapshot_seq", c->snapshot_seq);
  out.number("before_seq", c->before_seq);
  out.end_object();
}

// A null window becomes JSON null, which works both as a member's value in history_event and as
// the whole text in history_window.
void write_window(JsonOut& out, const manager::HistoryWindow* window) {
  if (!window) return out.null();
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const auto& item : window->items) {
    out.begin_object();
    out.key("item");
    // The item goes out as nested JSON, not as quoted text, so the page gets it parsed along with
    // the rest.
    out.value(item.item);
    out.number("first_seq", item.first_seq);
    out.number("last_seq", item.last_seq);
    out.boolean("detail_available", item.detail_available);
    out.end_object();
  }
  out.end_array();
  out.key("before");
  write_history_cursor(out, window->before);
  out.boolean("has_newer", window->has_newer);
  out.end_object();
}

// Writes members without the braces, because the callers differ: on_envelope has already put
// "type" into the object, while take_replayed opens one with nothing else in it. The payload stays
// a quoted string.
void write_event_fields(JsonOut& out, const rpc::Event& e) {
  out.text("session_id", e.session_id);
  out.number("seq", e.seq);
  out.text("kind", e.kind);
  out.key("command_id");
  e.command_id ? out.text(*e.command_id) : out.null();
  out.text("payload", e.payload);
}

void write_error(JsonOut& out, const rpc::Error& error) {
  out.begin_object();
  out.text("code", error.code);
  out.text("message", error.message);
  // The cast turns the code into its number and settles which overload of number is meant.
  out.number("class", static_cast<std::int64_t>(error.class_));
  out.boolean("retryable", error.retryable);
  out.text("details", error.details);
  out.end_object();
}

}  // namespace

// Goes through JsonOut so that quotes and control characters in a message are escaped and the text
// stays valid JSON.
std::string error_text(std::string_view message) {
  JsonOut out;
  out.begin_object();
  out.text("error", message);
  out.end_object();
  return std::move(out).take();
}

// Turns a JavaScript number into a sequence number. NaN, zero and negatives become 0, fractions
// are cut off (3.7 gives 3), and a value above the limit, infinity included, gives nullopt.
std::optional<std::uint64_t> number_argument(double value) {
  // NaN needs its own test because each comparison with it is false, so it would otherwise reach
  // the cast.
  if (std::isnan(value) || value <= 0) return 0;
  // Must come before the cast, since converting a double that does not fit the integer type is
  // undefined behaviour.
  if (value > static_cast<double>(kMaxExactNumber)) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

WasmSessionManager::WasmSessionManager(std::string device_id, std::string credential)
    : manager_(std::move(device_id), std::move(credential)) {}

FrameResult WasmSessionManager::hello(std::string_view client_kind) const {
  return frame_of(manager_.hello(client_kind));
}

// Builds what a new connection has to send, in order: the hello, the session list subscription if
// there was one, then a focus for each transcript subscription. The frames are binary, so they
// travel as hex strings inside one JSON array.
std::string WasmSessionManager::reconnect_hex() {
  manager_.forget_history_requests();
  std::vector<rpc::Envelope> envelopes{manager_.hello(kReconnectClientKind)};
  // The subscription is repeated with the workspace ids and the trashed flag that the manager
  // holds, so the page need not pass them again.
  if (manager_.list_subscription_id()) {
    envelopes.push_back(manager_.subscribe_sessions_list(manager_.list_workspace_ids(),
                                                         manager_.list_include_trashed()));
  }
  // Sessions and cursors are copied out first. focus is a call that changes the manager, and
  // making it inside the loop could invalidate the iterators over its subscriptions.
  std::vector<std::pair<std::string, std::uint64_t>> focused;
  for (const auto& [session_id, subscription] : manager_.transcript_subscriptions()) {
    const manager::TranscriptView* view = manager_.view(session_id);
    // A subscription without a view starts from cursor 0.
    focused.emplace_back(session_id, view ? view->cursor : 0);
  }
  for (auto& [session_id, cursor] : focused) {
    envelopes.push_back(manager_.focus(std::move(session_id), cursor));
  }
  JsonOut out;
  out.begin_array();
  for (const rpc::Envelope& e : envelopes) {
    auto frame = framing::encode(e);
    // One frame that cannot be encoded makes the whole result a failure; the page never gets a
    // partial list.
    if (!frame) return error_text(frame.error().text());
    out.text(support::encoding::hex_encode(*frame));
  }
  out.end_array();
  return std::move(out).take();
}

// Decodes a frame, lets the manager take it in, and describes the event that results. A frame that
// does not decode returns early and never reaches the manager.
std::string WasmSessionManager::on_envelope(std::string_view frame) {
  auto decoded = framing::decode(frame);
  if (!decoded) return error_text(decoded.error().text());
  const manager::ManagerEvent event = manager_.on_envelope(std::move(*decoded));
  // The history text shows the session's window rather than the event's own fields, so it is read
  // from the manager after the envelope has been taken in.
  if (std::holds_alternative<me::History>(event)) {
    return history_event(std::get<me::History>(event).session_id);
  }
  JsonOut out;
  out.begin_object();
  out.text("type", kEventTypes[event.index()]);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The branches must be if constexpr, since each names fields that the other event types
        // lack. An event with no branch, such as "welcome", "summary_resync" or "ignored", is
        // written with its type alone.
        if constexpr (std::is_same_v<E, me::AgentNotification>) {
          out.text("kind", e.kind);
          out.text("payload", e.payload);
        } else if constexpr (std::is_same_v<E, me::SummarySnapshot> ||
                             std::is_same_v<E, me::SummaryChanged>) {
          out.number("revision", e.revision);
        } else if constexpr (std::is_same_v<E, me::ReplayRequired>) {
          out.text("session_id", e.session_id);
          out.number("cursor", e.cursor);
        } else if constexpr (std::is_same_v<E, me::SummaryRemoved> ||
                             std::is_same_v<E, me::Transcript>) {
          out.text("session_id", e.session_id);
        } else if constexpr (std::is_same_v<E, me::RoleChanged>) {
          out.text("session_id", e.session_id);
          out.text("role", e.role);
        } else if constexpr (std::is_same_v<E, me::HistoryFailed>) {
          out.text("session_id", e.session_id);
          out.text("message", e.message);
        } else if constexpr (std::is_same_v<E, me::HistoryDetail>) {
          out.key("chunk");
          out.begin_object();
          out.text("session_id", e.chunk.session_id);
          out.text("item_id", e.chunk.item_id);
          out.number("snapshot_seq", e.chunk.snapshot_seq);
          out.number("offset", e.chunk.offset);
          out.text("text", e.chunk.text);
          out.key("next_offset");
          e.chunk.next_offset ? out.number(*e.chunk.next_offset) : out.null();
          out.end_object();
        } else if constexpr (std::is_same_v<E, me::Event>) {
          write_event_fields(out, e.event);
        } else if constexpr (std::is_same_v<E, me::StreamChunk>) {
          out.text("session_id", e.chunk.session_id);
          out.text("stream_id", e.chunk.stream_id);
          out.number("seq", e.chunk.seq);
          out.text("kind", e.chunk.kind);
          out.text("payload", e.chunk.payload);
        } else if constexpr (std::is_same_v<E, me::CommandAck>) {
          out.text("session_id", e.ack.session_id);
          out.text("command_id", e.ack.command_id);
          out.number("status", static_cast<std::int64_t>(e.ack.status));
          // Here the key is left out when there is no error, unlike the nullable fields, which are
          // written as null.
          if (e.ack.error) {
            out.key("error");
            write_error(out, *e.ack.error);
          }
        } else if constexpr (std::is_same_v<E, me::Unsubscribed>) {
          out.text("subscription_id", e.subscription_id);
        }
      },
      event);
  out.end_object();
  return std::move(out).take();
}

// Also works for a session the manager has no view or window for: the cursor is then 0 and the
// window null.
std::string WasmSessionManager::history_event(const std::string& session_id) const {
  const manager::TranscriptView* view = manager_.view(session_id);
  JsonOut out;
  out.begin_object();
  out.text("type", "history");
  out.text("session_id", session_id);
  out.number("cursor", view ? view->cursor : 0);
  out.key("window");
  write_window(out, manager_.window(session_id));
  out.end_object();
  return std::move(out).take();
}

FrameResult WasmSessionManager::subscribe_sessions_list(std::string_view workspace_ids_json) {
  return subscribe_sessions_list_with_options(workspace_ids_json, false);
}

FrameResult WasmSessionManager::subscribe_sessions_list_with_options(
    std::string_view workspace_ids_json, bool include_trashed) {
  // The list is checked before the manager is called, so a malformed one leaves the present
  // subscription untouched.
  auto ids = workspace_ids(workspace_ids_json);
  if (!ids) return support::unexpected(std::move(ids).error());
  return frame_of(manager_.subscribe_sessions_list(std::move(*ids), include_trashed));
}

FrameResult WasmSessionManager::query(std::string request_id, std::string method,
                                      std::string payload) {
  return frame_of(
      envelope(rpc::Query{std::move(request_id), std::move(method), std::move(payload)}));
}

FrameResult WasmSessionManager::agent_command(std::string request_id, std::string method,
                                              std::string payload) {
  return frame_of(
      envelope(rpc::AgentCommand{std::move(request_id), std::move(method), std::move(payload)}));
}

FrameResult WasmSessionManager::session_command(std::string session_id, std::string command_id,
                                                std::string method, std::string payload) {
  // The session id comes first among the parameters but last in rpc::Command. All four are
  // strings, so a wrong order would compile and send the fields mixed up.
  return frame_of(envelope(rpc::Command{std::move(command_id), std::move(method),
                                        std::move(payload), std::move(session_id)}));
}

FrameResult WasmSessionManager::claim_control(std::string session_id, std::string command_id) {
  // An ordinary session command with a fixed method and an empty JSON object as payload; the page
  // picks the command id, as with any other.
  return session_command(std::move(session_id), std::move(command_id), "session.claim_control",
                         "{}");
}

FrameResult WasmSessionManager::release_control(std::string session_id, std::string command_id) {
  return session_command(std::move(session_id), std::move(command_id), "session.release_control",
                         "{}");
}

FrameResult WasmSessionManager::focus(std::string session_id, double cursor) {
  // An oversized cursor is refused before the manager's focus is moved.
  auto at = number_argument(cursor);
  if (!at) return support::unexpected(std::string(kNumberTooLarge));
  return frame_of(manager_.focus(std::move(session_id), *at));
}

FrameResult WasmSessionManager::unfocus(std::string_view session_id) {
  return frame_of(manager_.unfocus(session_id));
}

// Accepts only the event right after the cursor: at cursor 7 that is 8, while a repeated 7 or an
// early 9 returns "false" and changes nothing. "true" means the manager wants a replay, not that
// the event was accepted, so "false" also follows an accepted event that leaves no replay to ask
// for.
std::string WasmSessionManager::ack_event(std::string_view session_id, double seq) {
  auto n = number_argument(seq);
  if (!n) return error_text(kNumberTooLarge);
  const manager::TranscriptView* view = manager_.view(session_id);
  if (!view || *n != view->cursor + 1) return "false";
  const manager::SessionManager::Events* held = manager_.in_order(session_id);
  if (!held || !held->contains(*n)) {
    // Not held here (the page had it from an earlier connection): the manager's focus moves
    // the cursor all the same.
    (void)manager_.focus(std::string(session_id), *n);
  } else {
    // The event is read from the held ones and put into the window before acknowledge is called,
    // because that call may change what is held.
    manager_.apply_to_window(held->at(*n));
    manager_.acknowledge(session_id, *n);
  }
  // Events held beyond a gap that this one closed follow on now.
  manager_.promote_buffered(session_id);
  // Asked last, after the buffered events have been promoted, so that a gap they fill does not
  // count as one.
  return manager_.request_replay_if_needed(session_id) ? "true" : "false";
}

// Gives at most one event per subscribed session, the one right after its cursor, and removes
// nothing. With cursor 4 and events 5 and 6 held it gives 5, and gives 5 again until ack_event
// moves the cursor; then it gives 6.
std::string WasmSessionManager::take_replayed() const {
  JsonOut out;
  out.begin_array();
  for (const auto& [session_id, subscription] : manager_.transcript_subscriptions()) {
    const manager::TranscriptView* view = manager_.view(session_id);
    const manager::SessionManager::Events* held = manager_.in_order(session_id);
    if (!view || !held) continue;
    auto next = held->find(view->cursor + 1);
    // If cursor + 1 is not held there is a gap, and later events are not handed out ahead of it.
    if (next == held->end()) continue;
    out.begin_object();
    write_event_fields(out, next->second);
    out.end_object();
  }
  out.end_array();
  return std::move(out).take();
}

// Without a view there is no cursor to resume from, so nothing is sent. Otherwise the replay is
// requested as a focus at the present cursor.
FrameResult WasmSessionManager::replay_if_needed(std::string_view session_id) {
  const manager::TranscriptView* view = manager_.view(session_id);
  if (!view || !manager_.request_replay_if_needed(session_id)) return std::optional<Frame>();
  return frame_of(manager_.focus(std::string(session_id), view->cursor));
}

std::string WasmSessionManager::cursor(std::string_view session_id) const {
  const manager::TranscriptView* view = manager_.view(session_id);
  JsonOut out;
  // null says there is no view, which differs from a cursor of 0. history_event and reconnect_hex
  // use 0 for both.
  view ? out.number(view->cursor) : out.null();
  return std::move(out).take();
}

std::string WasmSessionManager::history_window(std::string_view session_id) const {
  JsonOut out;
  write_window(out, manager_.window(session_id));
  return std::move(out).take();
}

// A lighter form of history_window: the same paging fields, but only the ids of the items instead
// of their contents.
std::string WasmSessionManager::history_bounds(std::string_view session_id) const {
  const manager::HistoryWindow* window = manager_.window(session_id);
  JsonOut out;
  if (!window) {
    out.null();
    return std::move(out).take();
  }
  out.begin_object();
  out.key("ids");
  out.begin_array();
  for (const auto& item : window->items) {
    const support::json::Value* id = item.item.find("id");
    // An item without an id still takes a place as null, so positions in "ids" match those in the
    // window's items.
    id ? out.value(*id) : out.null();
  }
  out.end_array();
  out.key("before");
  write_history_cursor(out, window->before);
  out.boolean("has_newer", window->has_newer);
  out.end_object();
  return std::move(out).take();
}

// Takes in a history page that arrived as a payload. Reading and merging can each fail with their
// own message, and on success the answer shows the window after the merge.
std::string WasmSessionManager::merge_history(std::string_view payload) {
  auto page = agent_protocol_core::history::read_history_page(payload);
  if (!page) return error_text(page.error().message());
  // Copied before the page is moved into the manager, because the id is needed again for the
  // answer.
  std::string session_id = page->session_id;
  auto merged = manager_.merge_history(std::move(*page));
  if (!merged) return error_text(merged.error());
  return history_event(session_id);
}

std::string WasmSessionManager::summaries() const {
  JsonOut out;
  out.begin_array();
  // The map's key is not written, since each summary carries its session id.
  for (const auto& [id, summary] : manager_.summaries()) write_summary(out, summary);
  out.end_array();
  return std::move(out).take();
}

std::string WasmSessionManager::capabilities() const {
  JsonOut out;
  out.begin_array();
  for (const rpc::Capability& capability : manager_.capabilities()) out.text(capability.name);
  out.end_array();
  return std::move(out).take();
}

// A session with no recorded role gives null, so the page can tell it from one whose role is a
// text.
std::string WasmSessionManager::role(std::string_view session_id) const {
  auto found = manager_.roles().find(session_id);
  JsonOut out;
  found == manager_.roles().end() ? out.null() : out.text(found->second);
  return std::move(out).take();
}

std::string WasmSessionManager::controlled() const {
  JsonOut out;
  out.begin_array();
  for (const auto& [session_id, role] : manager_.roles()) {
    // The comparison is exact; a session with any other role text is left out.
    if (role == "controller") out.text(session_id);
  }
  out.end_array();
  return std::move(out).take();
}

// Reads a reply to a query or agent command straight from its frame, without a manager. Anything
// else gives null, including a frame that does not decode, so no error text comes from a bad frame
// here.
std::string control_reply(std::string_view frame) {
  auto decoded = framing::decode(frame);
  JsonOut out;
  // Folds "did not decode" and "has no body" into one null pointer, which both branches below
  // test. It points into decoded, which therefore has to outlive its use.
  const rpc::envelope::Body* body = decoded && decoded->body ? &*decoded->body : nullptr;
  if (const auto* reply = body ? std::get_if<rpc::QueryReply>(body) : nullptr) {
    out.begin_object();
    out.text("type", "query_reply");
    out.text("request_id", reply->request_id);
    out.number("status", static_cast<std::int64_t>(reply->status));
    // An empty payload is left out, so the page finds no such key instead of an empty string.
    if (!reply->payload.empty()) out.text("payload", reply->payload);
    if (reply->error) {
      out.key("error");
      write_error(out, *reply->error);
    }
    out.end_object();
  } else if (const auto* ack = body ? std::get_if<rpc::AgentCommandAck>(body) : nullptr) {
    out.begin_object();
    out.text("type", "agent_command_ack");
    out.text("request_id", ack->request_id);
    out.number("status", static_cast<std::int64_t>(ack->status));
    if (ack->error) {
      out.key("error");
      write_error(out, *ack->error);
    }
    out.end_object();
  } else {
    out.null();
  }
  return std::move(out).take();
}

}  // namespace orbivel_wasm
