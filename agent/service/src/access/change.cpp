// The one way the table changes: on a copy, checked, on disk, then visible, then announced.
#include <limits>

#include "access/access.hpp"
#include "access/forms.hpp"
#include "data_directory/private_record.hpp"

namespace orbivel_agent::access {

// Checks form only; whether the grant is revoked or clashes with the table is for the caller to
// decide.
support::Expected<void, Error> Access::validate(const Grant& grant) {
  if (!valid_id(grant.id) || !valid_hash(grant.credential_hash) || !valid_name(grant.name)) {
    return support::unexpected(Error("Invalid device grant"));
  }
  return {};
}

// Revoked grants count too, since they keep their entries. Reaching a limit exactly is allowed;
// one more is refused.
support::Expected<void, Error> Access::validate_limits(const State& state) {
  std::size_t local = 0;
  for (const auto& [id, grant] : state.grants) {
    if (!state.is_hosted(id)) ++local;
  }
  if (local > kMaxLocalGrants) {
    return support::unexpected(Error("Local device grant limit reached"));
  }
  if (state.hosted && state.hosted->grants.size() > kMaxHostedGrants) {
    return support::unexpected(Error("Account device grant limit reached"));
  }
  return {};
}

// change_mutex_ is held from the copy to the announcement, so no two changes start from the same
// state and lose one another's work. Readers wait only for the short copy and swap, not for the
// disk.
support::Expected<void, Error> Access::change(const Operation& operation) {
  support::MutexLock change_lock(change_mutex_);
  State next;
  {
    support::ReaderLock read_lock(state_mutex_);
    next = state_;
  }
  // The operation touches only the copy, so it may fail halfway and leave both the table and the
  // file as they were.
  auto changed = operation(next);
  SUPPORT_RETURN_IF_ERROR(changed);
  auto limits = validate_limits(next);
  SUPPORT_RETURN_IF_ERROR(limits);
  // Wrapping to 0 would make a newer state look older than the ones before it.
  if (next.revision == std::numeric_limits<std::uint64_t>::max()) {
    return support::unexpected(Error("Access revision exhausted"));
  }
  ++next.revision;
  // On disk first: a reader must never see a state that a crash could take back.
  auto written = data_directory::write_private_json(path_, next, data_directory::Replace::existing,
                                                    kAccessFileBound);
  SUPPORT_RETURN_IF_ERROR(written);
  const std::uint64_t revision = next.revision;
  {
    support::WriterLock write_lock(state_mutex_);
    state_ = std::move(next);
  }
  // Sent after the write lock is released, so a receiver can read the new state at once, but still
  // under change_mutex_, so revisions go out in ascending order.
  revisions_.send(revision);
  return {};
}

}  // namespace orbivel_agent::access
