/*
 * Maps the adapter authentication records to and from JSON text. Each json_record overload returns
 * a static table that ties struct members to their JSON keys, and the functions at the end read or
 * write through those tables. The four request records refuse unknown keys and share one read
 * helper with one set of parse options. The state record goes the other way: it is written into a
 * string, which is returned only if the writer reports no failure.
 */
#include "agent_protocol_contracts/adapter_auth.hpp"

namespace agent_protocol_contracts::authentication {
namespace json = support::json;
namespace {

// Requests are a few strings; anything nested deeper than this is refused outright.
json::ParseOptions request_options() {
  json::ParseOptions options;
  // Only the depth limit is changed; the other options keep the defaults of ParseOptions.
  options.max_depth = 128;
  return options;
}

template <typename T>
support::Expected<T, ReadError> read_request(std::string_view payload) {
  return json::read_text<T>(payload, request_options());
}

}  // namespace

// The pointer is never read: its type alone selects the overload, so a null pointer serves. The
// table is a function-local static, built on the first call, and the returned reference stays
// valid afterwards.
const json::RecordSpec<AdapterAuthentication>& json_record(const AdapterAuthentication*) {
  // No UnknownFields argument is given here, unlike in the request tables below, so the default of
  // RecordSpec decides what happens to unknown keys.
  static const json::RecordSpec<AdapterAuthentication> spec{
      "AdapterAuthentication",
      {
          json::required<&AdapterAuthentication::schema_version>("schemaVersion"),
          json::required<&AdapterAuthentication::supported>("supported"),
          json::required<&AdapterAuthentication::methods>("methods"),
          json::required<&AdapterAuthentication::status>("status"),
          json::required<&AdapterAuthentication::busy>("busy"),
          json::optional<&AdapterAuthentication::credential_change_policy>(
              "credentialChangePolicy"),
          json::optional<&AdapterAuthentication::flow>("flow"),
          json::optional<&AdapterAuthentication::unsupported_reason>("unsupportedReason"),
      }};
  return spec;
}

const json::RecordSpec<AdapterAuthId>& json_record(const AdapterAuthId*) {
  static const json::RecordSpec<AdapterAuthId> spec{
      "AdapterAuthId", {json::required<&AdapterAuthId::id>("id")}, json::UnknownFields::refuse};
  return spec;
}

const json::RecordSpec<AdapterAuthStart>& json_record(const AdapterAuthStart*) {
  // The strings are the JSON contract and use camelCase, so renaming method_id in C++ leaves the
  // text peers send unchanged, while editing "methodId" does not.
  static const json::RecordSpec<AdapterAuthStart> spec{
      "AdapterAuthStart",
      {
          json::required<&AdapterAuthStart::id>("id"),
          json::required<&AdapterAuthStart::method_id>("methodId"),
      },
      json::UnknownFields::refuse};
  return spec;
}

const json::RecordSpec<AdapterAuthCancel>& json_record(const AdapterAuthCancel*) {
  static const json::RecordSpec<AdapterAuthCancel> spec{
      "AdapterAuthCancel",
      {
          json::required<&AdapterAuthCancel::id>("id"),
          json::required<&AdapterAuthCancel::flow_id>("flowId"),
      },
      json::UnknownFields::refuse};
  return spec;
}

const json::RecordSpec<AdapterAuthRespond>& json_record(const AdapterAuthRespond*) {
  // The response is required together with both identifiers, so a request lacking any of the four
  // keys is refused.
  static const json::RecordSpec<AdapterAuthRespond> spec{
      "AdapterAuthRespond",
      {
          json::required<&AdapterAuthRespond::id>("id"),
          json::required<&AdapterAuthRespond::flow_id>("flowId"),
          json::required<&AdapterAuthRespond::interaction_id>("interactionId"),
          json::required<&AdapterAuthRespond::response>("response"),
      },
      json::UnknownFields::refuse};
  return spec;
}

support::Expected<std::string, std::string> write_adapter_authentication(
    const AdapterAuthentication& state) {
  std::string out;
  json::TextWriter w(out);
  json::write(state, w);
  // The writer keeps its failure state, so one check after the whole record is enough. On failure
  // the text collected in out is dropped and only the message is returned.
  if (!w.ok()) return support::unexpected(std::string("authentication state is not valid UTF-8"));
  return out;
}

support::Expected<AdapterAuthId, ReadError> read_adapter_auth_id(std::string_view payload) {
  return read_request<AdapterAuthId>(payload);
}

support::Expected<AdapterAuthStart, ReadError> read_adapter_auth_start(std::string_view payload) {
  return read_request<AdapterAuthStart>(payload);
}

support::Expected<AdapterAuthCancel, ReadError> read_adapter_auth_cancel(std::string_view payload) {
  return read_request<AdapterAuthCancel>(payload);
}

support::Expected<AdapterAuthRespond, ReadError> read_adapter_auth_respond(
    std::string_view payload) {
  return read_request<AdapterAuthRespond>(payload);
}

}  // namespace agent_protocol_contracts::authentication
