/*
 * Builds the envelopes that answer agent commands and the specs that read their JSON payloads.
 * Every acknowledgement ends in agent_ack: refused_ack adds a `rejected` error to it, and
 * lifecycle_error_ack fixes the status on top of that. The json_record overloads tie each
 * parameter struct to its field names and say which fields may be absent. White-space trimming for
 * session names is here too.
 */
#include "commands/acks.hpp"

#include "agent_protocol_core/protocol/error.hpp"
#include "replies.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_agent::coordinator {

namespace rpc = agent_protocol_contracts::rpc;
namespace json = support::json;
using agent_protocol_core::protocol::error::rejected;

Envelope agent_ack(std::string_view request_id, ReplyStatus status,
                   std::optional<rpc::Error> error) {
  rpc::AgentCommandAck ack;
  ack.request_id = std::string(request_id);
  ack.status = status;
  ack.error = std::move(error);
  return envelope_of(std::move(ack));
}

Envelope refused_ack(std::string_view request_id, ReplyStatus status, std::string_view code,
                     std::string_view message) {
  return agent_ack(request_id, status, rejected(code, message));
}

Envelope lifecycle_error_ack(std::string_view request_id, std::string_view code,
                             std::string_view message) {
  return refused_ack(request_id, ReplyStatus::Rejected, code, message);
}

// The document travels in an error record even though the status is Accepted, so a reader has to
// judge success by the status and not by whether an error is present.
Envelope bulk_trash_ack(std::string_view request_id, std::string document) {
  auto error = rejected("session.bulk_result", "bulk Trash operation completed");
  error.details = std::move(document);
  return agent_ack(request_id, ReplyStatus::Accepted, std::move(error));
}

// The pointer is unnamed and never read; its type alone selects the overload. The spec is a
// function static, built on the first call, so the returned reference stays valid.
const json::RecordSpec<CreateSessionParams>& json_record(const CreateSessionParams*) {
  static const json::RecordSpec<CreateSessionParams> spec{
      "CreateSessionParams",
      {json::required<&CreateSessionParams::session_id>("session_id"),
       json::required<&CreateSessionParams::workspace_id>("workspace_id"),
       json::required<&CreateSessionParams::harness>("harness"),
       json::optional<&CreateSessionParams::title>("title"),
       json::optional<&CreateSessionParams::model>("model")}};
  return spec;
}

const json::RecordSpec<RenameSessionParams>& json_record(const RenameSessionParams*) {
  static const json::RecordSpec<RenameSessionParams> spec{
      "RenameSessionParams",
      {json::required<&RenameSessionParams::session_id>("session_id"),
       json::required<&RenameSessionParams::title>("title")}};
  return spec;
}

// Unlike the other specs here, this one asks for unknown fields to be refused, so adding a field
// on the client side breaks older readers.
const json::RecordSpec<ReadSessionParams>& json_record(const ReadSessionParams*) {
  static const json::RecordSpec<ReadSessionParams> spec{
      "Params",
      {json::required<&ReadSessionParams::session_id>("session_id"),
       json::required<&ReadSessionParams::seq>("seq")},
      json::UnknownFields::refuse};
  return spec;
}

const json::RecordSpec<SessionLifecycleParams>& json_record(const SessionLifecycleParams*) {
  static const json::RecordSpec<SessionLifecycleParams> spec{
      "SessionLifecycleParams",
      {json::required<&SessionLifecycleParams::session_id>("session_id"),
       json::optional<&SessionLifecycleParams::stop_if_running>("stop_if_running")}};
  return spec;
}

const json::RecordSpec<BulkTrashParams>& json_record(const BulkTrashParams*) {
  static const json::RecordSpec<BulkTrashParams> spec{
      "BulkTrashParams", {json::required<&BulkTrashParams::session_ids>("session_ids")}};
  return spec;
}

// `begin == text.size()` means no visible character has been met. For "  a b " (6 bytes), 'a' sets
// begin to 2 and 'b' moves end to 5, giving "a b"; the inner space stays. Bytes that do not decode
// count as content and are kept.
std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    auto scalar = support::encoding::next_scalar(text, i);
    if (scalar && support::encoding::is_unicode_white_space(*scalar)) continue;
    if (begin == text.size()) begin = at;
    end = i;
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

}  // namespace orbivel_agent::coordinator
