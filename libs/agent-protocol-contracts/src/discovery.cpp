/*
 * Converts the discovery records between structs and JSON text. Most records are described by a
 * json_record table, while AdapterModels supplies its own json_read, json_value and json_write
 * around a private table, because its array form needs a length check first. The write functions
 * hand a record to the JSON writer. The read functions go through
 * read_text_skipping_unknown_repeats, which tolerates repeated keys only where the record does not
 * know them.
 */
#include "agent_protocol_contracts/discovery.hpp"

#include <utility>

#include "repeated_keys.hpp"

namespace agent_protocol_contracts::discovery {
namespace json = support::json;
namespace {

// Not published through json_record: AdapterModels reads through json_read below, which adds
// the exact array length before handing over to this table.
const json::RecordSpec<AdapterModels>& adapter_models_spec() {
  // Rows with WhenAbsent::write_null appear in the output as null when they hold no value, so a
  // written object carries its optional keys too. Row order also matters: the array form has no
  // keys and is matched by position.
  static const json::RecordSpec<AdapterModels> spec{
      "AdapterModels",
      {
          json::required<&AdapterModels::schema_version>("schemaVersion"),
          json::required<&AdapterModels::id>("id"),
          json::required<&AdapterModels::workspace_id>("workspaceId"),
          json::required<&AdapterModels::revision>("revision"),
          json::required<&AdapterModels::model_discovery>("modelDiscovery"),
          json::required<&AdapterModels::models>("models"),
          json::optional<&AdapterModels::default_model_id>("defaultModelId",
                                                           json::WhenAbsent::write_null),
          json::optional<&AdapterModels::attachment_capabilities>("attachmentCapabilities",
                                                                  json::WhenAbsent::write_null),
          json::required<&AdapterModels::permission_modes>("permissionModes"),
          json::optional<&AdapterModels::checked_at>("checkedAt", json::WhenAbsent::write_null),
          json::required<&AdapterModels::refreshing>("refreshing"),
          json::optional<&AdapterModels::error>("error", json::WhenAbsent::write_null),
      }};
  return spec;
}

// Must equal the number of rows in the table above. The literal 12 in the json_read error message
// has to change along with it.
constexpr std::size_t kAdapterModelsFields = 12;

}  // namespace

AdapterModels AdapterModels::pending(std::string id, std::string workspace_id,
                                     std::uint64_t revision) {
  // Only the three identifying members are set; the others, the schema version and discovery state
  // included, keep the defaults declared in the struct.
  AdapterModels models;
  models.id = std::move(id);
  models.workspace_id = std::move(workspace_id);
  models.revision = revision;
  return models;
}

std::span<const std::string_view> json_enum_texts(ModelDiscovery) {
  // The texts carry no enumerator values, so their order is what ties them to ModelDiscovery.
  // Reordering either side alone would change the meaning of stored text.
  static constexpr std::string_view texts[] = {"pending", "available", "provider_default"};
  return texts;
}

const json::RecordSpec<AdapterDescriptor>& json_record(const AdapterDescriptor*) {
  // "display_name" is snake_case here, while the AdapterModels keys are camelCase. The spelling is
  // part of the format and must not be aligned with the other table.
  static const json::RecordSpec<AdapterDescriptor> spec{
      "AdapterDescriptor",
      {
          json::required<&AdapterDescriptor::harness>("harness"),
          json::required<&AdapterDescriptor::display_name>("display_name"),
          json::required<&AdapterDescriptor::description>("description"),
          json::required<&AdapterDescriptor::models>("models"),
      }};
  return spec;
}

const json::RecordSpec<DiscoveryError>& json_record(const DiscoveryError*) {
  static const json::RecordSpec<DiscoveryError> spec{
      "DiscoveryError",
      {
          json::required<&DiscoveryError::code>("code"),
          json::required<&DiscoveryError::message>("message"),
      }};
  return spec;
}

support::Expected<void, ReadError> json_read(const json::Value& v, AdapterModels& out,
                                             json::Reader& r) {
  // The array form carries every value, the optional ones included; a value too many is the
  // table's "trailing characters".
  if (const json::Array* a = v.if_array(); a && a->size() < kAdapterModelsFields) {
    // An array of 11 values stops here with an invalid length error, while one of 12 or more goes
    // on to the table. An object gives a null array pointer and skips this check.
    return support::unexpected(
        r.invalid_length(a->size(), "struct AdapterModels with 12 elements"));
  }
  return adapter_models_spec().table().read(v, &out, r);
}

json::Value json_value(const AdapterModels& models) {
  json::Object o;
  // Uses the same table as json_write, so the value form and the text form have the same members.
  adapter_models_spec().table().to_object(&models, o);
  return json::Value(std::move(o));
}

void json_write(const AdapterModels& models, json::TextWriter& w) {
  // write_members emits the members alone, so the braces have to be written around it.
  w.begin_object();
  adapter_models_spec().table().write_members(&models, w);
  w.end_object();
}

std::string write_adapter_descriptor(const AdapterDescriptor& descriptor) {
  return json::write_text(descriptor);
}

std::string write_adapter_list(std::span<const AdapterDescriptor> adapters) {
  std::string out;
  json::TextWriter w(out);
  w.begin_array();
  // The descriptors share one writer and so land in one array; an empty span yields an empty
  // array.
  for (const auto& descriptor : adapters) json::write(descriptor, w);
  w.end_array();
  return out;
}

std::string write_discovery_error(const DiscoveryError& error) {
  return json::write_text(error);
}

std::string write_adapter_models(const AdapterModels& models) {
  return json::write_text(models);
}

support::Expected<AdapterDescriptor, ReadError> read_adapter_descriptor(std::string_view text) {
  return detail::read_text_skipping_unknown_repeats<AdapterDescriptor>(text);
}

support::Expected<std::vector<AdapterDescriptor>, ReadError> read_adapter_list(
    std::string_view text) {
  // Repeats are tracked per object inside the list: "harness" given twice in the second descriptor
  // is recorded under index 1 and does not affect the first.
  return detail::read_text_skipping_unknown_repeats<std::vector<AdapterDescriptor>>(text);
}

support::Expected<DiscoveryError, ReadError> read_discovery_error(std::string_view text) {
  return detail::read_text_skipping_unknown_repeats<DiscoveryError>(text);
}

support::Expected<AdapterModels, ReadError> read_adapter_models(std::string_view text) {
  return detail::read_text_skipping_unknown_repeats<AdapterModels>(text);
}

}  // namespace agent_protocol_contracts::discovery
