#include "relay_grants/binding.hpp"

#include <utility>

#include "support/json/record.hpp"

namespace orbivel_relay_grants {
namespace json = support::json;
namespace {

// A JSON string holding a UUID in any of its text forms.
struct UuidText {
  support::encoding::Uuid uuid;
};

support::Expected<void, json::Error> json_read(const json::Value& v, UuidText& out,
                                               json::Reader& r) {
  const std::string* text = v.if_string();
  if (!text) return support::unexpected(r.invalid_type(v, "a UUID string"));
  const auto uuid = support::encoding::Uuid::parse(*text);
  if (!uuid) return support::unexpected(r.invalid_value(json::describe(v), "a UUID string"));
  out.uuid = *uuid;
  return {};
}
json::Value json_value(const UuidText& u) {
  return json::Value(u.uuid.to_string());
}
void json_write(const UuidText& u, json::TextWriter& w) {
  w.string(u.uuid.to_string());
}

// The record as it is read; the public Binding holds plain UUIDs.
struct BindingFields {
  UuidText route_id;
  UuidText computer_id;
  UuidText registration_epoch;
  std::string fingerprint;
  std::optional<UuidText> grant_id;
  std::int64_t expires_at = 0;
};

const json::RecordSpec<BindingFields>& binding_spec() {
  static const json::RecordSpec<BindingFields> spec{
      "Binding",
      {
          json::required<&BindingFields::route_id>("route_id"),
          json::required<&BindingFields::computer_id>("computer_id"),
          json::required<&BindingFields::registration_epoch>("registration_epoch"),
          json::required<&BindingFields::fingerprint>("fingerprint"),
          json::optional<&BindingFields::grant_id>("grant_id"),
          json::required<&BindingFields::expires_at>("expires_at"),
      }};
  return spec;
}

constexpr std::size_t kBindingFields = 6;

// BindingFields reads through these hooks rather than a published table so that the array
// form can be held to all six values (grant_id included); a seventh is the table's "trailing
// characters".
support::Expected<void, json::Error> json_read(const json::Value& v, BindingFields& out,
                                               json::Reader& r) {
  if (const json::Array* a = v.if_array(); a && a->size() < kBindingFields) {
    return support::unexpected(r.invalid_length(a->size(), "struct Binding with 6 elements"));
  }
  return binding_spec().table().read(v, &out, r);
}
// Written only through Binding's own writers; the hooks make BindingFields a whole record.
[[maybe_unused]] json::Value json_value(const BindingFields& fields) {
  json::Object o;
  binding_spec().table().to_object(&fields, o);
  return json::Value(std::move(o));
}
[[maybe_unused]] void json_write(const BindingFields& fields, json::TextWriter& w) {
  w.begin_object();
  binding_spec().table().write_members(&fields, w);
  w.end_object();
}

Binding to_binding(BindingFields&& fields) {
  Binding b;
  b.route_id = fields.route_id.uuid;
  b.computer_id = fields.computer_id.uuid;
  b.registration_epoch = fields.registration_epoch.uuid;
  b.fingerprint = std::move(fields.fingerprint);
  if (fields.grant_id) b.grant_id = fields.grant_id->uuid;
  b.expires_at = fields.expires_at;
  return b;
}

}  // namespace

support::Expected<Binding, json::Error> read_binding(std::string_view text) {
  auto fields = json::read_text<BindingFields>(text);
  SUPPORT_RETURN_IF_ERROR(fields);
  return to_binding(std::move(*fields));
}

support::Expected<Binding, json::Error> read_binding_value(const json::Value& value) {
  auto fields = json::read<BindingFields>(value);
  SUPPORT_RETURN_IF_ERROR(fields);
  return to_binding(std::move(*fields));
}

}  // namespace orbivel_relay_grants
