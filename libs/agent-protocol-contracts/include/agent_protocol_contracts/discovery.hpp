// Adapter discovery records: which adapters an agent offers and, for one adapter in one
// workspace, which models, permission modes and attachment limits are available.
//
// They travel as JSON inside query replies and agent notifications ("adapters.list",
// "adapter.models", "adapters.changed", "adapter.models.changed"); the agent also stores the
// latest `AdapterModels` of each pair as written here. Writers give compact JSON with keys in
// the fixed order of each record. Readers take one JSON value (white space around it allowed),
// refuse a known key given twice or a missing required key, skip unknown keys, accept an array
// of exactly the record's values in writing order, and report the JSON reader's own messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/attachment.hpp"
#include "adapter_protocol/model.hpp"
#include "adapter_protocol/permission.hpp"
#include "support/expected.hpp"
#include "support/json/error.hpp"
#include "support/json/record.hpp"

namespace agent_protocol_contracts::discovery {

using adapter_protocol::capabilities::AttachmentCapabilities;
using adapter_protocol::capabilities::ModelDescriptor;
using adapter_protocol::capabilities::PermissionModeDescriptor;

// One entry of the adapter list. `harness` is the same text as `id` of the adapter's
// `AdapterModels`; `models` is empty in the agent's lists (models travel in AdapterModels).
struct AdapterDescriptor {
  std::string harness;
  std::string display_name;
  std::string description;
  std::vector<std::string> models;

  bool operator==(const AdapterDescriptor&) const = default;
};

enum class ModelDiscovery { pending, available, provider_default };

// Why discovery failed: a dotted code ("adapter.discovery_failed") and its human text.
struct DiscoveryError {
  std::string code;
  std::string message;

  bool operator==(const DiscoveryError&) const = default;
};

// The model catalog snapshot of one adapter (`id`) in one workspace. Of two snapshots of one
// pair, the one with the higher `revision` is the newer.
struct AdapterModels {
  std::uint32_t schema_version = 2;
  std::string id;
  std::string workspace_id;
  std::uint64_t revision = 0;
  ModelDiscovery model_discovery = ModelDiscovery::pending;
  std::vector<ModelDescriptor> models;
  std::optional<std::string> default_model_id;
  std::optional<AttachmentCapabilities> attachment_capabilities;
  std::vector<PermissionModeDescriptor> permission_modes;
  std::optional<std::uint64_t> checked_at;  // milliseconds since the Unix epoch
  bool refreshing = false;
  std::optional<DiscoveryError> error;

  // What the agent answers for a pair whose discovery has produced nothing yet.
  static AdapterModels pending(std::string id, std::string workspace_id, std::uint64_t revision);

  bool operator==(const AdapterModels&) const = default;
};

using ReadError = support::json::Error;

std::string write_adapter_descriptor(const AdapterDescriptor& descriptor);
std::string write_adapter_list(std::span<const AdapterDescriptor> adapters);
std::string write_discovery_error(const DiscoveryError& error);
// Every key is written; an absent optional value as null.
std::string write_adapter_models(const AdapterModels& models);

support::Expected<AdapterDescriptor, ReadError> read_adapter_descriptor(std::string_view text);
support::Expected<std::vector<AdapterDescriptor>, ReadError> read_adapter_list(
    std::string_view text);
support::Expected<DiscoveryError, ReadError> read_discovery_error(std::string_view text);
// Any schemaVersion is read; judging it is the reader's caller's business.
support::Expected<AdapterModels, ReadError> read_adapter_models(std::string_view text);

// JSON codec hooks, so the records nest inside other records.
std::span<const std::string_view> json_enum_texts(ModelDiscovery);
const support::json::RecordSpec<AdapterDescriptor>& json_record(const AdapterDescriptor*);
const support::json::RecordSpec<DiscoveryError>& json_record(const DiscoveryError*);
support::Expected<void, ReadError> json_read(const support::json::Value& v, AdapterModels& out,
                                             support::json::Reader& r);
support::json::Value json_value(const AdapterModels& models);
void json_write(const AdapterModels& models, support::json::TextWriter& w);

}  // namespace agent_protocol_contracts::discovery
