/*
 * Describes the JSON form of starting and cancelling a turn and of the notifications sent about
 * it. Turns are tied together by `turnId`, while content refers to an item through `itemId`. The
 * specs are static field tables, and checking the order of events is left to other code.
 */
#include "adapter_protocol/turn.hpp"

namespace adapter_protocol::capabilities {
namespace json = support::json;

// An object with one member, not a bare string, so the input has the form {"text":"hi"}.
const json::RecordSpec<TextInput>& json_record(const TextInput*) {
  static const json::RecordSpec<TextInput> spec{"TextInput",
                                                {json::required<&TextInput::text>("text")}};
  return spec;
}

// `turnId` is part of the request, so the sender chooses it and can name the same turn in a later
// cancel.
const json::RecordSpec<StartTurnParams>& json_record(const StartTurnParams*) {
  static const json::RecordSpec<StartTurnParams> spec{
      "StartTurnParams",
      {json::required<&StartTurnParams::provider_session_id>("providerSessionId"),
       json::required<&StartTurnParams::turn_id>("turnId"),
       json::required<&StartTurnParams::input>("input"),
       json::optional<&StartTurnParams::model_id>("modelId"),
       json::required<&StartTurnParams::reasoning>("reasoning")}};
  return spec;
}

// Needs the session as well as the turn; neither member is optional.
const json::RecordSpec<CancelTurnParams>& json_record(const CancelTurnParams*) {
  static const json::RecordSpec<CancelTurnParams> spec{
      "CancelTurnParams",
      {json::required<&CancelTurnParams::provider_session_id>("providerSessionId"),
       json::required<&CancelTurnParams::turn_id>("turnId")}};
  return spec;
}

// The session id is optional here although the requests above require it, so a receiver must cope
// with a notification that names just the turn. `stopReason` may be absent as well.
const json::RecordSpec<TurnNotification>& json_record(const TurnNotification*) {
  static const json::RecordSpec<TurnNotification> spec{
      "TurnNotification",
      {json::required<&TurnNotification::turn_id>("turnId"),
       json::required<&TurnNotification::status>("status"),
       json::optional<&TurnNotification::stop_reason>("stopReason"),
       json::optional<&TurnNotification::provider_session_id>("providerSessionId")}};
  return spec;
}

// Has no turn id: a receiver that needs the turn must find it through the item.
const json::RecordSpec<ContentNotification>& json_record(const ContentNotification*) {
  static const json::RecordSpec<ContentNotification> spec{
      "ContentNotification",
      {json::required<&ContentNotification::item_id>("itemId"),
       json::required<&ContentNotification::channel>("channel"),
       json::required<&ContentNotification::text>("text"),
       json::optional<&ContentNotification::provider_session_id>("providerSessionId")}};
  return spec;
}

}  // namespace adapter_protocol::capabilities
