// The page's protocol session manager: one WasmSessionManager per connection attempt, and the
// two free functions for frames that are no business of a manager.
//
// Byte arguments are Uint8Array (copied in); a frame result is a new Uint8Array. Every other
// result, and a frame result that is nothing or a failure, is JSON text: `null` for nothing,
// {"error":"<text>"} for a failure, which the page's wrapper throws as an Error.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <string>
#include <utility>

#include "orbivel_wasm/session_api.hpp"
#include "support/json/write.hpp"

namespace orbivel_wasm {
namespace {

using emscripten::val;

// The view is a window onto the module's own heap, so slice() copies the bytes into an array that
// JavaScript owns. Without the copy the page would hold memory that is freed once the FrameResult
// goes out of scope, and a growing heap would detach the view.
val bytes_value(const std::uint8_t* data, std::size_t size) {
  return val(emscripten::typed_memory_view(size, data)).call<val>("slice");
}

// Unpacks two layers in order: the outer one says whether the call failed, the inner one whether
// there is a frame at all. The page can tell the cases apart by type, since a frame is a
// Uint8Array while a failure and "null" are strings.
val frame_value(const FrameResult& result) {
  if (!result) return val(error_text(result.error()));
  if (!*result) return val(std::string("null"));
  return bytes_value((*result)->data(), (*result)->size());
}

// Methods taking the manager first, as embind binds free functions as methods.
using M = WasmSessionManager;

val hello(const M& m, const std::string& kind) {
  return frame_value(m.hello(kind));
}
// The ids arrive as one JSON text, such as ["a","b"]. A text that is not a list of strings comes
// back as error text, and the manager is left as it was.
val subscribe_sessions_list(M& m, const std::string& ids) {
  return frame_value(m.subscribe_sessions_list(ids));
}
val subscribe_sessions_list_with_options(M& m, const std::string& ids, bool trashed) {
  return frame_value(m.subscribe_sessions_list_with_options(ids, trashed));
}
// Embind builds a fresh std::string for each argument, so taking them by value and moving them on
// saves a second copy.
val query(M& m, std::string id, std::string method, std::string payload) {
  return frame_value(m.query(std::move(id), std::move(method), std::move(payload)));
}
val agent_command(M& m, std::string id, std::string method, std::string payload) {
  return frame_value(m.agent_command(std::move(id), std::move(method), std::move(payload)));
}
val session_command(M& m, std::string session, std::string id, std::string method,
                    std::string payload) {
  return frame_value(
      m.session_command(std::move(session), std::move(id), std::move(method), std::move(payload)));
}
val claim_control(M& m, std::string session, std::string id) {
  return frame_value(m.claim_control(std::move(session), std::move(id)));
}
val release_control(M& m, std::string session, std::string id) {
  return frame_value(m.release_control(std::move(session), std::move(id)));
}
// The cursor is a double because that is what a JavaScript number is. The manager class checks its
// range and turns it into an integer.
val focus(M& m, std::string session, double cursor) {
  return frame_value(m.focus(std::move(session), cursor));
}
val unfocus(M& m, const std::string& session) {
  return frame_value(m.unfocus(session));
}
// When no replay is due the inner optional is empty, and the page gets the string "null" in place
// of a frame.
val replay_if_needed(M& m, const std::string& session) {
  return frame_value(m.replay_if_needed(session));
}

// The frame is binary although its type is std::string. Embind copies a Uint8Array in byte for
// byte, whereas a JavaScript string would be encoded as UTF-8 and bytes above 0x7F would change.
std::string on_envelope(M& m, const std::string& frame) {
  return m.on_envelope(frame);
}
std::string ack_event(M& m, const std::string& session, double seq) {
  return m.ack_event(session, seq);
}
std::string cursor(const M& m, const std::string& session) {
  return m.cursor(session);
}
std::string history_window(const M& m, const std::string& s) {
  return m.history_window(s);
}
std::string history_bounds(const M& m, const std::string& s) {
  return m.history_bounds(s);
}
// Success gives the same "history" object that on_envelope gives for a history frame, so the page
// can handle both alike.
std::string merge_history(M& m, const std::string& payload) {
  return m.merge_history(payload);
}
std::string role(const M& m, const std::string& session) {
  return m.role(session);
}
std::string retain_discovery_reply(M& m, const std::string& method, const std::string& reply) {
  return m.retain_discovery_reply(method, reply);
}
std::string cached_adapter_models(const M& m, const std::string& adapter,
                                  const std::string& workspace) {
  return m.cached_adapter_models(adapter, workspace);
}
std::string restore_discovery_cache(M& m, const std::string& text) {
  return m.restore_discovery_cache(text);
}

// Gives embind an owned std::string to convert into. The function behind it takes a view, which
// stays valid because the frame lives until the call returns.
std::string control_reply_of(const std::string& frame) {
  return control_reply(frame);
}

std::string decode_envelope_of(const std::string& frame) {
  auto text = decode_envelope(frame);
  if (!text) return error_text(text.error());
  // As JSON text like every other result, so that a summary is never taken for a failure.
  std::string out;
  // Quotes and escapes the text: a summary {"error":"x"} leaves as "{\"error\":\"x\"}", which
  // parses to a string and not to an object with an error key.
  support::json::write_string(*text, out);
  return out;
}

// The quoted names are what the page calls, so renaming one breaks its script. Functions that take
// the manager first get the JavaScript object as that argument. The constructor takes the device
// id and then the credential, both strings, so a swap would go unnoticed by the types. As with
// embind classes in general, the page must call delete() on a manager it is done with.
EMSCRIPTEN_BINDINGS(orbivel_session_manager) {
  emscripten::class_<WasmSessionManager>("WasmSessionManager")
      .constructor<std::string, std::string>()
      .function("hello", &hello)
      .function("reconnect_hex", &WasmSessionManager::reconnect_hex)
      .function("on_envelope", &on_envelope)
      .function("subscribe_sessions_list", &subscribe_sessions_list)
      .function("subscribe_sessions_list_with_options", &subscribe_sessions_list_with_options)
      .function("query", &query)
      .function("agent_command", &agent_command)
      .function("session_command", &session_command)
      .function("claim_control", &claim_control)
      .function("release_control", &release_control)
      .function("focus", &focus)
      .function("unfocus", &unfocus)
      .function("ack_event", &ack_event)
      .function("take_replayed", &WasmSessionManager::take_replayed)
      .function("replay_if_needed", &replay_if_needed)
      .function("cursor", &cursor)
      .function("history_window", &history_window)
      .function("history_bounds", &history_bounds)
      .function("merge_history", &merge_history)
      .function("summaries", &WasmSessionManager::summaries)
      .function("capabilities", &WasmSessionManager::capabilities)
      .function("role", &role)
      .function("controlled", &WasmSessionManager::controlled)
      .function("retain_discovery_reply", &retain_discovery_reply)
      .function("cached_adapters", &WasmSessionManager::cached_adapters)
      .function("cached_adapter_models", &cached_adapter_models)
      .function("export_discovery_cache", &WasmSessionManager::export_discovery_cache)
      .function("restore_discovery_cache", &restore_discovery_cache);
  // These two read a frame on its own and need no manager, so they are module functions and not
  // methods.
  emscripten::function("control_reply", &control_reply_of);
  emscripten::function("decode_envelope", &decode_envelope_of);
}

}  // namespace
}  // namespace orbivel_wasm
