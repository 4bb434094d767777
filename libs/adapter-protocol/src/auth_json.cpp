/*
 * Maps the sign-in messages to and from JSON. Plain structs are described by static field specs,
 * which the JSON library finds by overload on a pointer type. AuthInteraction is a variant and
 * needs hand-written code: the `kind` member picks the alternative on reading, and the
 * alternative's index picks `kind` on writing. The field specs of the alternatives serve both
 * directions.
 */
#include "adapter_protocol/auth.hpp"

namespace adapter_protocol::capabilities {
namespace json = support::json;
namespace {

// The position of a text is the variant index of its alternative: writing uses index() as
// subscript, and reading switches on the position found by read_tag. Reordering this table, the
// variant or the case labels alone would pair a tag with the wrong fields.
constexpr std::string_view kInteractionKinds[] = {"browser", "device_code", "secret_input"};

// Reads the fields of one alternative into a local first and assigns `out` after success, so a
// failed read leaves the caller's interaction as it was.
template <typename Variant>
support::Expected<void, json::Error> read_variant(const json::Value& v, AuthInteraction& out,
                                                  json::Reader& r) {
  Variant fields;
  // Names the tag member, which json_read has already used to choose Variant, so that it is not
  // taken for one of the variant's own fields.
  auto ok = json::read_fields(v, fields, r, "kind");
  if (!ok) return ok;
  out = std::move(fields);
  return {};
}

}  // namespace

// The unnamed pointer just selects the overload and is never read, so a null one will do. The spec
// is a function-local static: built on the first call, shared afterwards, and valid for callers
// that keep the reference.
const json::RecordSpec<AuthMethod>& json_record(const AuthMethod*) {
  static const json::RecordSpec<AuthMethod> spec{
      "AuthMethod",
      {json::required<&AuthMethod::id>("id"), json::required<&AuthMethod::label>("label"),
       json::required<&AuthMethod::scheme>("scheme")}};
  return spec;
}

const json::RecordSpec<AuthMethodsResult>& json_record(const AuthMethodsResult*) {
  static const json::RecordSpec<AuthMethodsResult> spec{
      "AuthMethodsResult",
      {json::required<&AuthMethodsResult::methods>("methods"),
       json::required<&AuthMethodsResult::credential_change_policy>("credentialChangePolicy")}};
  return spec;
}

// `method_id` is the one optional field; `state` and `ready` are separate members, and nothing
// here derives one from the other.
const json::RecordSpec<AuthStatus>& json_record(const AuthStatus*) {
  static const json::RecordSpec<AuthStatus> spec{
      "AuthStatus",
      {json::required<&AuthStatus::state>("state"), json::required<&AuthStatus::ready>("ready"),
       json::optional<&AuthStatus::method_id>("methodId")}};
  return spec;
}

// The three alternatives have specs without `kind`, because the tag is written and read outside
// them. Adding it here would give the object two `kind` members on writing.
const json::RecordSpec<AuthBrowserInteraction>& json_record(const AuthBrowserInteraction*) {
  static const json::RecordSpec<AuthBrowserInteraction> spec{
      "variant AuthInteraction::Browser",
      {json::required<&AuthBrowserInteraction::url>("url"),
       json::required<&AuthBrowserInteraction::callback>("callback")}};
  return spec;
}

const json::RecordSpec<AuthDeviceCodeInteraction>& json_record(const AuthDeviceCodeInteraction*) {
  static const json::RecordSpec<AuthDeviceCodeInteraction> spec{
      "variant AuthInteraction::DeviceCode",
      {json::required<&AuthDeviceCodeInteraction::url>("url"),
       json::required<&AuthDeviceCodeInteraction::code>("code")}};
  return spec;
}

const json::RecordSpec<AuthSecretInputInteraction>& json_record(const AuthSecretInputInteraction*) {
  static const json::RecordSpec<AuthSecretInputInteraction> spec{
      "variant AuthInteraction::SecretInput",
      {json::required<&AuthSecretInputInteraction::label>("label")}};
  return spec;
}

support::Expected<void, json::Error> json_read(const json::Value& v, AuthInteraction& out,
                                               json::Reader& r) {
  // On success this holds a position in kInteractionKinds, not the text: "device_code" gives 1 and
  // leads to the second case.
  auto kind =
      json::read_tag(v, "kind", kInteractionKinds, "internally tagged enum AuthInteraction", r);
  SUPPORT_RETURN_IF_ERROR(kind);
  switch (*kind) {
    case 0:
      return read_variant<AuthBrowserInteraction>(v, out, r);
    case 1:
      return read_variant<AuthDeviceCodeInteraction>(v, out, r);
    // Stands for position 2, "secret_input". A fourth kind needs its own case, or it would be read
    // as a secret input.
    default:
      return read_variant<AuthSecretInputInteraction>(v, out, r);
  }
}

// Builds a JSON tree, with the tag placed first and the held alternative's fields added to the
// same object, not nested below it.
json::Value json_value(const AuthInteraction& interaction) {
  json::Object o;
  o.emplace("kind", kInteractionKinds[interaction.index()]);
  std::visit([&](const auto& fields) { json::fields_to_object(fields, o); }, interaction);
  return json::Value(std::move(o));
}

// The streaming twin of json_value: it emits the tag and fields as text without a tree in between.
// A change to the shape must be made in both.
void json_write(const AuthInteraction& interaction, json::TextWriter& w) {
  w.begin_object();
  w.key("kind");
  w.string(kInteractionKinds[interaction.index()]);
  std::visit([&](const auto& fields) { json::write_fields(fields, w); }, interaction);
  w.end_object();
}

const json::RecordSpec<AuthUpdate>& json_record(const AuthUpdate*) {
  static const json::RecordSpec<AuthUpdate> spec{
      "AuthUpdate",
      {json::required<&AuthUpdate::flow_id>("flowId"),
       json::required<&AuthUpdate::revision>("revision"),
       json::required<&AuthUpdate::progress>("progress"),
       json::required<&AuthUpdate::status>("status"),
       json::required<&AuthUpdate::expires_at_ms>("expiresAtMs"),
       json::optional<&AuthUpdate::interaction_id>("interactionId"),
       json::optional<&AuthUpdate::interaction>("interaction"),
       json::optional<&AuthUpdate::error>("error")}};
  return spec;
}

// Covers the real `value`, unlike debug_string(), which prints a placeholder. Text meant for logs
// must therefore come from debug_string() and not from this spec.
const json::RecordSpec<AuthResponse>& json_record(const AuthResponse*) {
  static const json::RecordSpec<AuthResponse> spec{
      "AuthResponse",
      {json::required<&AuthResponse::kind>("kind"), json::required<&AuthResponse::value>("value")}};
  return spec;
}

// debug_string() spells these three keys by hand, so a renamed key has to be changed there as
// well.
const json::RecordSpec<AuthRespondParams>& json_record(const AuthRespondParams*) {
  static const json::RecordSpec<AuthRespondParams> spec{
      "AuthRespondParams",
      {json::required<&AuthRespondParams::flow_id>("flowId"),
       json::required<&AuthRespondParams::interaction_id>("interactionId"),
       json::required<&AuthRespondParams::response>("response")}};
  return spec;
}

}  // namespace adapter_protocol::capabilities
