// What the owner changes directly, and what the owner is shown.
#include "access/access.hpp"
#include "access/forms.hpp"

namespace orbivel_agent::access {

// The form is checked before change, so a malformed grant neither waits for the change lock nor
// copies the table.
support::Expected<void, Error> Access::approve(Grant grant) {
  auto valid = validate(grant);
  SUPPORT_RETURN_IF_ERROR(valid);
  if (grant.revoked) return support::unexpected(Error("Cannot approve a revoked grant"));
  return change([&grant](State& state) -> support::Expected<void, Error> {
    // Unlinking revoked every grant, and a new approval would open access again.
    if (state.hosted && state.hosted->unlinked) {
      return support::unexpected(
          Error("Removed computer requires an explicit local identity reset"));
    }
    const auto existing = state.grants.find(grant.id);
    if (existing == state.grants.end()) {
      state.grants.emplace(grant.id, grant);
      return {};
    }
    // Approving the same grant again succeeds and leaves the entry alone, though change still
    // writes the file and raises the revision. A revoked id cannot be revived, and an existing one
    // cannot take another hash or name.
    const Grant& old = existing->second;
    if (old.revoked || old.credential_hash != grant.credential_hash || old.name != grant.name) {
      return support::unexpected(Error("Grant identity conflict"));
    }
    return {};
  });
}

// Marks the entry instead of erasing it, so that approve keeps refusing the id and merge keeps it
// revoked. It works on hosted grants as well, and revoking twice succeeds.
support::Expected<void, Error> Access::revoke(std::string_view grant_id) {
  if (!valid_id(grant_id)) return support::unexpected(Error("Invalid grant ID"));
  return change([grant_id](State& state) -> support::Expected<void, Error> {
    const auto existing = state.grants.find(grant_id);
    if (existing == state.grants.end()) {
      return support::unexpected(Error("Unknown device grant"));
    }
    existing->second.revoked = true;
    return {};
  });
}

// Hashes and tokens are left out; revoked devices are listed with their flag. One lock covers
// both, so the revision belongs to exactly this device list.
support::json::Value Access::summary() const {
  namespace json = support::json;
  support::ReaderLock lock(state_mutex_);
  json::Array devices;
  devices.reserve(state_.grants.size());
  for (const auto& [id, grant] : state_.grants) {
    devices.push_back(
        json::Object{{"id", grant.id}, {"name", grant.name}, {"revoked", grant.revoked}});
  }
  return json::Object{{"computer_id", state_.computer_id},
                      {"devices", std::move(devices)},
                      {"revision", state_.revision}};
}

// Goes through the whole table, so revoked hosted grants are included.
std::vector<std::string> Access::local_revocations() const {
  support::ReaderLock lock(state_mutex_);
  std::vector<std::string> revoked;
  for (const auto& [id, grant] : state_.grants) {
    if (grant.revoked) revoked.push_back(id);
  }
  return revoked;
}

}  // namespace orbivel_agent::access
