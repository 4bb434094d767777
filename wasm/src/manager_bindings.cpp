// The client session manager for the front end: frames in, frames and manager events out.
//
// JavaScript holds one SessionManager per connection to an agent; it sends the frames the
// manager builds and hands it every binary websocket message it receives. Frames cross as
// Uint8Array; sequence numbers, revisions and offsets as Numbers (exact up to 2^53, which a
// session's event count does not reach).
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/multi/manager/session_manager.hpp"
#include "result.hpp"

namespace orbivel_wasm {
namespace {

using emscripten::val;
namespace manager = agent_protocol_core::multi::manager;
namespace me = manager::manager_event;
namespace rpc = agent_protocol_contracts::rpc;

// Copies the bytes into an array JavaScript owns. The typed_memory_view is only a window onto the
// wasm heap and goes stale once the memory grows or the source is freed, so it is handed straight
// to set() and never returned. Empty input gives a zero-length array.
val to_uint8_array(std::string_view bytes) {
  val array = val::global("Uint8Array").new_(bytes.size());
  array.call<void>("set", val(emscripten::typed_memory_view(
                              bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()))));
  return array;
}

// Goes through double so JavaScript receives a plain Number rather than a BigInt. Past 2^53
// neighbouring values merge: 2^53 + 1 would arrive as 2^53.
val number(std::uint64_t n) {
  return val(static_cast<double>(n));
}

// Shared last step of the methods that build a frame. The envelope already exists here, so if
// encoding fails the caller gets the codec's text, and nothing the manager changed while building
// the envelope is rolled back.
val frame_of(const rpc::Envelope& envelope) {
  auto frame = agent_protocol_core::framing::encode(envelope);
  if (!frame) return failed(frame.error().text());
  return ok(to_uint8_array(
      std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size())));
}

// Used for both me::Event and take_in_order, so an event has the same shape whichever way it
// reaches JavaScript. A missing command id becomes null, which keeps the key present.
val event_value(const rpc::Event& event) {
  val out = val::object();
  out.set("seq", number(event.seq));
  out.set("eventId", event.event_id);
  out.set("kind", event.kind);
  out.set("commandId", event.command_id ? val(*event.command_id) : val::null());
  out.set("payload", to_uint8_array(event.payload));
  out.set("sessionId", event.session_id);
  return out;
}

// No error becomes null rather than a missing key, so JavaScript can test ack.error directly. The
// class crosses as the enum's integer value, so renumbering that enum changes what the front end
// sees.
val error_value(const std::optional<rpc::Error>& error) {
  if (!error) return val::null();
  val out = val::object();
  out.set("code", error->code);
  out.set("message", error->message);
  out.set("class", static_cast<int>(error->class_));
  out.set("retryable", error->retryable);
  return out;
}

// {type: "<alternative>", ...what it carries}.
val event_object(const manager::ManagerEvent& event) {
  val out = val::object();
  out.set("type", std::string(manager::name(event)));
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // These checks run at compile time for each alternative: a field is copied when the
        // alternative has a member of that name. A new alternative with a message member gets it
        // without edits here, while a member with an unlisted name is silently left out.
        if constexpr (requires { e.session_id; }) out.set("sessionId", e.session_id);
        if constexpr (requires { e.revision; }) out.set("revision", number(e.revision));
        if constexpr (requires { e.cursor; }) out.set("cursor", number(e.cursor));
        if constexpr (requires { e.role; }) out.set("role", e.role);
        if constexpr (requires { e.message; }) out.set("message", e.message);
        if constexpr (requires { e.subscription_id; }) {
          out.set("subscriptionId", e.subscription_id);
        }
        // Nested or binary contents need a branch per type. An alternative without a branch still
        // yields its type and the shared fields above.
        if constexpr (std::is_same_v<E, me::AgentNotification>) {
          out.set("kind", e.kind);
          out.set("payload", to_uint8_array(e.payload));
        } else if constexpr (std::is_same_v<E, me::Event>) {
          out.set("event", event_value(e.event));
        } else if constexpr (std::is_same_v<E, me::StreamChunk>) {
          val chunk = val::object();
          chunk.set("streamId", e.chunk.stream_id);
          chunk.set("seq", number(e.chunk.seq));
          chunk.set("kind", e.chunk.kind);
          chunk.set("payload", to_uint8_array(e.chunk.payload));
          chunk.set("sessionId", e.chunk.session_id);
          out.set("chunk", chunk);
        } else if constexpr (std::is_same_v<E, me::CommandAck>) {
          val ack = val::object();
          ack.set("commandId", e.ack.command_id);
          ack.set("status", static_cast<int>(e.ack.status));
          ack.set("error", error_value(e.ack.error));
          ack.set("sessionId", e.ack.session_id);
          out.set("ack", ack);
        } else if constexpr (std::is_same_v<E, me::HistoryDetail>) {
          // The key is "chunk" here and for StreamChunk, but the fields differ, so JavaScript must
          // look at type before reading it.
          val chunk = val::object();
          chunk.set("sessionId", e.chunk.session_id);
          chunk.set("itemId", e.chunk.item_id);
          chunk.set("snapshotSeq", number(e.chunk.snapshot_seq));
          chunk.set("offset", number(e.chunk.offset));
          chunk.set("text", e.chunk.text);
          // Tests whether the optional is set, not its value: an offset of 0 stays the Number 0,
          // and only an absent one becomes null.
          chunk.set("nextOffset", e.chunk.next_offset ? number(*e.chunk.next_offset) : val::null());
          out.set("chunk", chunk);
        }
      },
      event);
  return out;
}

// The string is a plain byte container. Building it from a range keeps zero bytes, which a
// C-string conversion would cut at.
std::string bytes_of(const val& array) {
  std::vector<std::uint8_t> bytes = emscripten::convertJSArrayToNumberVector<std::uint8_t>(array);
  return std::string(bytes.begin(), bytes.end());
}

// Owns one manager by value, so both end together when JavaScript calls delete() on the embind
// object. Methods that build frames, and on_frame, return an ok or failed result; take_in_order,
// cursor, capabilities and summaries return bare values.
class SessionManagerHandle {
 public:
  SessionManagerHandle(std::string device_id, std::string token)
      : manager_(std::move(device_id), std::move(token)) {}
  // max_buffered_events must be non-negative and fit size_t; a fraction is dropped, so 2.9 becomes
  // 2.
  SessionManagerHandle(std::string device_id, std::string token, double max_buffered_events)
      : manager_(std::move(device_id), std::move(token),
                 manager::ManagerSettings{static_cast<std::size_t>(max_buffered_events)}) {}

  val hello(const std::string& client_kind) const { return frame_of(manager_.hello(client_kind)); }

  // A frame the codec refuses changes nothing and says why; a decoded envelope always gives
  // one manager event.
  val on_frame(const val& frame) {
    auto envelope = agent_protocol_core::framing::decode(bytes_of(frame));
    if (!envelope) return failed(envelope.error().text());
    // The envelope is moved because nothing reads it afterwards. The manager event lives until the
    // end of this statement, long enough for event_object to copy it into JavaScript values.
    return ok(event_object(manager_.on_envelope(std::move(*envelope))));
  }

  val subscribe_sessions_list(const val& workspace_ids, bool include_trashed) {
    return frame_of(manager_.subscribe_sessions_list(
        emscripten::vecFromJSArray<std::string>(workspace_ids), include_trashed));
  }
  // `cursor` null or undefined: no cursor.
  val subscribe_session(const std::string& session_id, const val& cursor) {
    std::optional<std::uint64_t> at;
    // Only a Number counts as a cursor, so 0 is passed on as a real position, distinct from none.
    // A string or BigInt is treated as no cursor.
    if (cursor.isNumber()) at = static_cast<std::uint64_t>(cursor.as<double>());
    return frame_of(manager_.subscribe_session(session_id, at));
  }
  val unsubscribe(const std::string& subscription_id) {
    return frame_of(manager_.unsubscribe(subscription_id));
  }
  val request_older_history(const std::string& session_id) {
    auto envelope = manager_.request_older_history(session_id);
    // An empty optional means there is nothing to send, reported in the same failed form as an
    // encoding error; only the text tells them apart.
    if (!envelope) return failed("no older history to request");
    return frame_of(*envelope);
  }
  // The positions arrive as doubles to match the Numbers that event_object gives out for
  // snapshotSeq and nextOffset. The casts drop any fraction.
  val request_history_detail(const std::string& session_id, const std::string& item_id,
                             double snapshot_seq, double offset) {
    return frame_of(manager_.request_history_detail(session_id, item_id,
                                                    static_cast<std::uint64_t>(snapshot_seq),
                                                    static_cast<std::uint64_t>(offset)));
  }
  // The payload is a Uint8Array passed on as raw bytes; nothing here interprets it.
  val command(const std::string& session_id, const std::string& method, const val& payload) {
    return frame_of(manager_.command(session_id, method, bytes_of(payload)));
  }
  val ping() { return frame_of(manager_.ping()); }

  // The session's events waiting in order (the one handed out directly included); the view's
  // cursor moves past them.
  val take_in_order(const std::string& session_id) {
    val out = val::array();
    // The manager is asked once, before the loop starts. Taking events advances the view, so the
    // caller must keep the returned array.
    for (const rpc::Event& event : manager_.take_in_order(session_id)) {
      out.call<void>("push", event_value(event));
    }
    return out;
  }
  val cursor(const std::string& session_id) const {
    const manager::TranscriptView* view = manager_.view(session_id);
    // Null means the manager has no view of the session, while 0 is a valid cursor, so compare
    // with null rather than testing truthiness. Either result can go straight into
    // subscribe_session.
    return view ? number(view->cursor) : val::null();
  }
  val capabilities() const {
    val out = val::array();
    for (const rpc::Capability& capability : manager_.capabilities()) {
      val entry = val::object();
      entry.set("name", capability.name);
      entry.set("version", capability.version);
      out.call<void>("push", entry);
    }
    return out;
  }
  // Session ids and titles of the sessions list, in id order.
  val summaries() const {
    // Builds a new array on each call, a snapshot that later frames do not update.
    val out = val::array();
    for (const auto& [id, summary] : manager_.summaries()) {
      val entry = val::object();
      entry.set("sessionId", id);
      entry.set("title", summary.title);
      entry.set("status", static_cast<int>(summary.status));
      entry.set("latestSeq", number(summary.latest_seq));
      out.call<void>("push", entry);
    }
    return out;
  }

 private:
  manager::SessionManager manager_;
};

// The quoted names are the interface JavaScript calls, so renaming a C++ method is harmless but
// changing a string breaks callers. Embind picks between the constructors by argument count, not
// type, so another one needs a different number of arguments.
EMSCRIPTEN_BINDINGS(orbivel_session_manager) {
  emscripten::class_<SessionManagerHandle>("SessionManager")
      .constructor<std::string, std::string>()
      .constructor<std::string, std::string, double>()
      .function("hello", &SessionManagerHandle::hello)
      .function("onFrame", &SessionManagerHandle::on_frame)
      .function("subscribeSessionsList", &SessionManagerHandle::subscribe_sessions_list)
      .function("subscribeSession", &SessionManagerHandle::subscribe_session)
      .function("unsubscribe", &SessionManagerHandle::unsubscribe)
      .function("requestOlderHistory", &SessionManagerHandle::request_older_history)
      .function("requestHistoryDetail", &SessionManagerHandle::request_history_detail)
      .function("command", &SessionManagerHandle::command)
      .function("ping", &SessionManagerHandle::ping)
      .function("takeInOrder", &SessionManagerHandle::take_in_order)
      .function("cursor", &SessionManagerHandle::cursor)
      .function("capabilities", &SessionManagerHandle::capabilities)
      .function("summaries", &SessionManagerHandle::summaries);
}

}  // namespace
}  // namespace orbivel_wasm
