// The acknowledgements of agent commands and the payload records the session commands read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::coordinator {

using agent_protocol_contracts::rpc::Envelope;
using agent_protocol_contracts::rpc::ReplyStatus;

inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomePending = "pending:";
inline constexpr std::string_view kOutcomeError = "error:";

Envelope agent_ack(std::string_view request_id, ReplyStatus status,
                   std::optional<agent_protocol_contracts::rpc::Error> error = std::nullopt);
// `status` with the `rejected` error of `code` and `message`.
Envelope refused_ack(std::string_view request_id, ReplyStatus status, std::string_view code,
                     std::string_view message);
// Status 3: how the Trash commands answer every error, store failures included.
Envelope lifecycle_error_ack(std::string_view request_id, std::string_view code,
                             std::string_view message);
// Status 2 carrying the bulk result document in the error's details.
Envelope bulk_trash_ack(std::string_view request_id, std::string document);

struct CreateSessionParams {
  std::string session_id;
  std::string workspace_id;
  std::string harness;
  std::optional<std::string> title;
  std::optional<std::string> model;  // accepted; the session's first turn chooses the model
};
struct RenameSessionParams {
  std::string session_id;
  std::string title;
};
struct ReadSessionParams {
  std::string session_id;
  std::uint64_t seq = 0;
};
struct SessionLifecycleParams {
  std::string session_id;
  std::optional<bool> stop_if_running;
};
struct BulkTrashParams {
  std::vector<std::string> session_ids;
};

const support::json::RecordSpec<CreateSessionParams>& json_record(const CreateSessionParams*);
const support::json::RecordSpec<RenameSessionParams>& json_record(const RenameSessionParams*);
const support::json::RecordSpec<ReadSessionParams>& json_record(const ReadSessionParams*);
const support::json::RecordSpec<SessionLifecycleParams>& json_record(const SessionLifecycleParams*);
const support::json::RecordSpec<BulkTrashParams>& json_record(const BulkTrashParams*);

// The text without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace orbivel_agent::coordinator
