/*
 * Holds the opening handshake and the error forms of the adapter protocol. The host sends
 * initialize_params, and accept_initialize_result reads the answer and turns down one whose
 * protocol range or grammar does not fit this build. The remaining functions make or read error
 * messages, or describe the wire structs as static field tables.
 */
#include "adapter_protocol/wire.hpp"

#include <algorithm>

namespace adapter_protocol::wire {

namespace json = support::json;

// A linear search for the exact, case-sensitive name; an unlisted capability is simply false and
// not an error.
bool InitializeResult::has_capability(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

InitializeParams initialize_params(std::string_view client_name) {
  InitializeParams p;
  // The lower and upper ends are the same, so the host offers exactly one protocol version, and
  // likewise one grammar version below.
  p.protocol = {kProtocolVersion, kProtocolVersion};
  p.grammar = {kGrammarVersion, kGrammarVersion};
  p.client = {std::string(client_name), std::string(kClientVersion)};
  p.host_capabilities.assign(kHostCapabilities.begin(), kHostCapabilities.end());
  return p;
}

support::Expected<InitializeResult, std::string> accept_initialize_result(
    const json::Value& result) {
  // Shape comes first, versions second: `read` may be dereferenced just after the failure return,
  // and a malformed answer gets the reader's own message instead of a mismatch.
  auto read = json::read<InitializeResult>(result);
  if (!read) return support::unexpected("invalid initialize result: " + read.error().message());
  // The adapter answers with a protocol range, which need only include our version, but with a
  // single grammar version, which must be equal. With version 2 on our side, a range of 1 to 3
  // would pass, while grammar 3 would not.
  if (!read->protocol.contains(kProtocolVersion) || read->grammar != kGrammarVersion) {
    return support::unexpected(std::string("adapter protocol/grammar range mismatch"));
  }
  // Moves the value out of the local result, which would otherwise be copied.
  return std::move(*read);
}

RpcError unknown_method_error(std::string_view method) {
  return RpcError{kMethodNotFound, "unknown method: " + std::string(method)};
}

// Gives a usable text for whatever error value arrives: a missing `message`, or one that is a
// number or null, yields the fallback. An empty string is still a string and is returned as it is.
std::string adapter_error_message(const json::Value& error) {
  const json::Value* message = error.find("message");
  if (message && message->is_string()) return *message->if_string();
  return "adapter error";
}

const json::RecordSpec<ProtocolRange>& json_record(const ProtocolRange*) {
  static const json::RecordSpec<ProtocolRange> spec{
      "ProtocolRange",
      {json::required<&ProtocolRange::min>("min"), json::required<&ProtocolRange::max>("max")}};
  return spec;
}

const json::RecordSpec<ClientIdentity>& json_record(const ClientIdentity*) {
  static const json::RecordSpec<ClientIdentity> spec{
      "ClientIdentity",
      {json::required<&ClientIdentity::name>("name"),
       json::required<&ClientIdentity::version>("version")}};
  return spec;
}

// `grammar` is a range here, as `protocol` is, whereas InitializeResult has a single version under
// the same key.
const json::RecordSpec<InitializeParams>& json_record(const InitializeParams*) {
  static const json::RecordSpec<InitializeParams> spec{
      "InitializeParams",
      {json::required<&InitializeParams::protocol>("protocol"),
       json::required<&InitializeParams::grammar>("grammar"),
       json::required<&InitializeParams::client>("client"),
       json::required<&InitializeParams::host_capabilities>("hostCapabilities")}};
  return spec;
}

const json::RecordSpec<AdapterIdentity>& json_record(const AdapterIdentity*) {
  static const json::RecordSpec<AdapterIdentity> spec{
      "AdapterIdentity",
      {json::required<&AdapterIdentity::id>("id"),
       json::required<&AdapterIdentity::display_name>("displayName"),
       json::required<&AdapterIdentity::version>("version"),
       json::required<&AdapterIdentity::harness_kind>("harnessKind")}};
  return spec;
}

const json::RecordSpec<InitializeResult>& json_record(const InitializeResult*) {
  static const json::RecordSpec<InitializeResult> spec{
      "InitializeResult",
      {json::required<&InitializeResult::protocol>("protocol"),
       json::required<&InitializeResult::grammar>("grammar"),
       json::required<&InitializeResult::adapter>("adapter"),
       json::required<&InitializeResult::capabilities>("capabilities")}};
  return spec;
}

// Has just the code and message; further members of an error object have no field to go to.
const json::RecordSpec<RpcError>& json_record(const RpcError*) {
  static const json::RecordSpec<RpcError> spec{
      "RpcError",
      {json::required<&RpcError::code>("code"), json::required<&RpcError::message>("message")}};
  return spec;
}

// `item` is the one required member. Session and turn may be absent, so a receiver cannot count on
// them to place the item.
const json::RecordSpec<ItemNotification>& json_record(const ItemNotification*) {
  static const json::RecordSpec<ItemNotification> spec{
      "ItemNotification",
      {json::optional<&ItemNotification::provider_session_id>("providerSessionId"),
       json::optional<&ItemNotification::turn_id>("turnId"),
       json::required<&ItemNotification::item>("item")}};
  return spec;
}

}  // namespace adapter_protocol::wire
