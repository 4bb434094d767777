// Starting and cancelling a turn, the adapter's report that a turn ended, and the text it streams
// into open transcript items.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapter_protocol/reasoning.hpp"
#include "support/json/record.hpp"

namespace adapter_protocol::capabilities {

// One piece of the user's input, as the user wrote it.
struct TextInput {
  std::string text;

  bool operator==(const TextInput&) const = default;
};

// Params of "start_turn".
struct StartTurnParams {
  std::string provider_session_id;
  std::string turn_id;
  std::vector<TextInput> input;
  std::optional<std::string> model_id;
  ReasoningSelection reasoning;
};

// Params of "cancel_turn".
struct CancelTurnParams {
  std::string provider_session_id;
  std::string turn_id;
};

// Params of the "turn" notification. The status is the adapter's own word; only the exact text
// "failed" fails the turn, which is the harness runtime's rule, not the record's.
struct TurnNotification {
  std::string turn_id;
  std::string status;
  std::optional<std::string> stop_reason;
  std::optional<std::string> provider_session_id;

  bool operator==(const TurnNotification&) const = default;
};

// Params of the "content" notification: text appended to an open item.
struct ContentNotification {
  std::string item_id;
  std::string channel;  // any text, passed on unchanged
  std::string text;     // may be empty
  std::optional<std::string> provider_session_id;

  bool operator==(const ContentNotification&) const = default;
};

// A client's input list is read with `read_text<std::vector<TextInput>>`; params are sent as
// `to_value`.
const support::json::RecordSpec<TextInput>& json_record(const TextInput*);
const support::json::RecordSpec<StartTurnParams>& json_record(const StartTurnParams*);
const support::json::RecordSpec<CancelTurnParams>& json_record(const CancelTurnParams*);
const support::json::RecordSpec<TurnNotification>& json_record(const TurnNotification*);
const support::json::RecordSpec<ContentNotification>& json_record(const ContentNotification*);

}  // namespace adapter_protocol::capabilities
