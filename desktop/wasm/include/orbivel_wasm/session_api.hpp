// The page's protocol session manager: the client session manager of one agent connection,
// with everything it takes and gives in the forms that cross into the page's script.
//
// Structured results are compact JSON text (snake_case keys, `null` for nothing); a failure is
// the JSON text {"error":"<text>"} and never an exception. Frames are bytes ready for the
// socket: the wire-family byte and one Envelope. Numbers cross as script numbers, which are
// exact only up to 2^53: a larger number in either direction fails the call. The same sources
// are built natively, so the native tests and the page's module run one table of cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_core/multi/manager/session_manager.hpp"
#include "support/expected.hpp"

namespace orbivel_wasm {

// The largest number that crosses: script numbers hold every integer up to it exactly.
inline constexpr std::uint64_t kMaxExactNumber = std::uint64_t{1} << 53;

// The stored form of the discovery cache stays far below the web view's storage quota, which
// one origin's local storage shares with the composer drafts and the other agents' caches.
inline constexpr std::size_t kMaxStoredDiscoveryBytes = 512 * 1024;
inline constexpr std::uint64_t kDiscoveryCacheSchema = 1;

inline constexpr std::string_view kCacheTooLarge = "Discovery cache is too large.";
inline constexpr std::string_view kInvalidCache = "Invalid discovery cache.";
inline constexpr std::string_view kUnsupportedCache = "Unsupported discovery cache.";

using Frame = std::vector<std::uint8_t>;
// A frame, nothing (`std::nullopt`), or the failure's text.
using FrameResult = support::Expected<std::optional<Frame>, std::string>;

// {"error":"<text>"}.
std::string error_text(std::string_view message);

// A script number as a sequence number or cursor: truncated, with negative and not-a-number
// values as 0; none above 2^53.
std::optional<std::uint64_t> number_argument(double value);

class WasmSessionManager {
 public:
  WasmSessionManager(std::string device_id, std::string credential);

  FrameResult hello(std::string_view client_kind) const;
  // JSON list of the frames of a reopened connection's handshake, each as lowercase hex.
  std::string reconnect_hex();
  // The event object of one frame from the agent.
  std::string on_envelope(std::string_view frame);

  FrameResult subscribe_sessions_list(std::string_view workspace_ids_json);
  FrameResult subscribe_sessions_list_with_options(std::string_view workspace_ids_json,
                                                   bool include_trashed);
  FrameResult query(std::string request_id, std::string method, std::string payload);
  FrameResult agent_command(std::string request_id, std::string method, std::string payload);
  FrameResult session_command(std::string session_id, std::string command_id, std::string method,
                              std::string payload);
  FrameResult claim_control(std::string session_id, std::string command_id);
  FrameResult release_control(std::string session_id, std::string command_id);

  FrameResult focus(std::string session_id, double cursor);
  FrameResult unfocus(std::string_view session_id);
  // `true` or `false`: whether a replay must be asked for.
  std::string ack_event(std::string_view session_id, double seq);
  std::string take_replayed() const;
  FrameResult replay_if_needed(std::string_view session_id);
  std::string cursor(std::string_view session_id) const;

  std::string history_window(std::string_view session_id) const;
  std::string history_bounds(std::string_view session_id) const;
  std::string merge_history(std::string_view payload);

  std::string summaries() const;
  std::string capabilities() const;
  std::string role(std::string_view session_id) const;
  std::string controlled() const;

  std::string retain_discovery_reply(std::string_view method, std::string_view reply);
  std::string cached_adapters() const;
  std::string cached_adapter_models(std::string_view adapter_id,
                                    std::string_view workspace_id) const;
  std::string export_discovery_cache() const;
  // `null`, or the failure.
  std::string restore_discovery_cache(std::string_view text);

  const agent_protocol_core::multi::manager::SessionManager& manager() const { return manager_; }

 private:
  std::string history_event(const std::string& session_id) const;

  agent_protocol_core::multi::manager::SessionManager manager_;
};

// The reply object of a QueryReply or AgentCommandAck frame; `null` for any other frame and
// for bytes that are no frame.
std::string control_reply(std::string_view frame);

// One line describing a frame for diagnostics, with no credential and no payload in it; the
// failure's text when the bytes are no frame.
support::Expected<std::string, std::string> decode_envelope(std::string_view frame);

}  // namespace orbivel_wasm
