// Merging the hosted account's grant snapshots into the table.
#include <algorithm>

#include "access/access.hpp"
#include "access/forms.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::access {
namespace {

namespace json = support::json;

// A grant that arrives revoked without a credential hash keeps this one.
const std::string kNoCredentialHash(64, '0');

// No grant may be newer than its snapshot: at snapshot revision 5, grant revisions 1 to 5 pass,
// while 0 and 6 fail.
bool valid_hosted_grant(const HostedGrant& grant, std::uint64_t revision) {
  if (!valid_id(grant.grant_id)) return false;
  if (!grant.installation_id || !valid_id(*grant.installation_id)) return false;
  if (!valid_name(grant.name)) return false;
  // A hash that is given must be well formed; a missing one passes only for a revoked grant, which
  // needs no credential to compare.
  if (grant.credential_hash ? !valid_hash(*grant.credential_hash) : !grant.revoked) return false;
  return grant.revision >= 1 && grant.revision <= revision;
}

// Binary search, correct only because apply_hosted sorted the list by grant_id.
bool lists(const std::vector<HostedGrant>& sorted, std::string_view id) {
  const auto at = std::lower_bound(
      sorted.begin(), sorted.end(), id,
      [](const HostedGrant& grant, std::string_view key) { return grant.grant_id < key; });
  return at != sorted.end() && at->grant_id == id;
}

// The snapshot as checked: arguments, each grant in id order, and removal.
support::Expected<void, Error> check_snapshot(std::string_view epoch, std::uint64_t revision,
                                              const std::vector<HostedGrant>& sorted,
                                              bool unlinked) {
  if (!valid_id(epoch) || sorted.size() > kMaxHostedGrants || revision > kMaxHostedRevision) {
    return support::unexpected(Error("Invalid hosted snapshot"));
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // In a sorted list equal ids are neighbours, so comparing with the previous entry finds every
    // duplicate.
    const bool repeated = i > 0 && sorted[i - 1].grant_id == sorted[i].grant_id;
    if (repeated || !valid_hosted_grant(sorted[i], revision)) {
      return support::unexpected(Error("Invalid desired grant"));
    }
  }
  if (unlinked &&
      !std::all_of(sorted.begin(), sorted.end(), [](const HostedGrant& g) { return g.revoked; })) {
    return support::unexpected(Error("Removed snapshot contains active grants"));
  }
  return {};
}

// The merge itself, on the change procedure's copy of the state.
support::Expected<void, Error> merge(State& state, std::string_view epoch, std::uint64_t revision,
                                     const std::vector<HostedGrant>& sorted, bool unlinked,
                                     const std::string& digest) {
  // Ids that earlier snapshots brought in. They separate hosted grants from those paired locally.
  std::set<std::string, std::less<>> previous;
  if (state.hosted) {
    const HostedAccess& hosted = *state.hosted;
    // Checked again on the copy, because another change may have come in after apply_hosted
    // released its reader lock. Within an epoch an unlinked account also stays unlinked: only a
    // further unlinked snapshot is accepted.
    if (hosted.epoch != epoch || revision < hosted.applied_revision ||
        (hosted.unlinked && !unlinked)) {
      return support::unexpected(Error("Stale hosted authorization"));
    }
    previous = hosted.grants;
  }

  // A grant the account no longer lists has lost its access.
  for (const std::string& id : previous) {
    // Only ids from earlier snapshots are looked at here, so a locally paired grant is not revoked
    // for being absent from the list.
    const bool listed = lists(sorted, id);
    if (listed) continue;
    if (auto found = state.grants.find(id); found != state.grants.end()) {
      found->second.revoked = true;
    }
  }

  for (const HostedGrant& incoming : sorted) {
    const auto existing = state.grants.find(incoming.grant_id);
    const bool present = existing != state.grants.end();
    const bool was_hosted = previous.contains(incoming.grant_id);
    // An active grant may meet an active entry only if that entry came from an earlier snapshot
    // and has the same hash. Otherwise a snapshot could take over a local pairing or swap the
    // credential under a known id. The error drops the whole copy, including the grants merged
    // before it.
    if (!incoming.revoked && present && !existing->second.revoked) {
      if (!was_hosted)
        return support::unexpected(Error("Hosted grant collides with local pairing"));
      if (!incoming.credential_hash ||
          *incoming.credential_hash != existing->second.credential_hash) {
        return support::unexpected(Error("Hosted credential changed"));
      }
    }
    Grant grant;
    grant.id = incoming.grant_id;
    grant.name = incoming.name;
    // A revoked grant sent without a hash keeps the one in the table, or gets the placeholder when
    // the id is new. An active grant has its own hash, as check_snapshot made sure.
    grant.credential_hash = incoming.credential_hash ? *incoming.credential_hash
                            : present                ? existing->second.credential_hash
                                                     : kNoCredentialHash;
    // Revocation is final: an entry revoked here stays revoked even when the snapshot lists it as
    // active, so an owner's revoke outlasts later snapshots.
    grant.revoked = incoming.revoked || (present && existing->second.revoked);
    state.grants.insert_or_assign(grant.id, std::move(grant));
  }

  // Unlinking ends all device access, local pairings included, not just the account's grants.
  if (unlinked) {
    for (auto& [id, grant] : state.grants) grant.revoked = true;
  }

  HostedAccess hosted;
  hosted.epoch = std::string(epoch);
  hosted.applied_revision = revision;
  hosted.snapshot_digest = digest;
  // The set only grows. With {A, B} from before and a list of {B, C} it becomes {A, B, C}; A is
  // revoked but remains a hosted id and still counts towards kMaxHostedGrants in validate_limits.
  hosted.grants = std::move(previous);
  for (const HostedGrant& incoming : sorted) hosted.grants.insert(incoming.grant_id);
  hosted.unlinked = unlinked;
  state.hosted = std::move(hosted);
  return {};
}

}  // namespace

// Unknown fields are refused. The two optional fields may be absent as far as parsing goes;
// valid_hosted_grant then decides whether the grant can do without them.
const json::RecordSpec<HostedGrant>& json_record(const HostedGrant*) {
  static const json::RecordSpec<HostedGrant> spec{
      "HostedGrant",
      {json::required<&HostedGrant::grant_id>("grant_id"),
       json::optional<&HostedGrant::installation_id>("installation_id"),
       json::required<&HostedGrant::name>("name"),
       json::optional<&HostedGrant::credential_hash>("credential_hash"),
       json::required<&HostedGrant::revoked>("revoked"),
       json::required<&HostedGrant::revision>("revision")},
      json::UnknownFields::refuse};
  return spec;
}

// Hashes the JSON array of epoch, revision, grants and the unlinked flag. The result is stored and
// compared with later snapshots, so changing the field order or the form of a value would make a
// resent snapshot at the same revision look altered.
std::string snapshot_digest(std::string_view epoch, std::uint64_t revision,
                            const std::vector<HostedGrant>& sorted_grants, bool unlinked) {
  std::string text;
  json::TextWriter w(text);
  w.begin_array();
  w.string(epoch);
  w.number(revision);
  w.begin_array();
  for (const HostedGrant& grant : sorted_grants) {
    w.begin_object();
    w.key("grant_id");
    w.string(grant.grant_id);
    w.key("installation_id");
    w.string(grant.installation_id.value_or(""));
    w.key("name");
    w.string(grant.name);
    w.key("credential_hash");
    if (grant.credential_hash) {
      w.string(*grant.credential_hash);
    } else {
      w.null();
    }
    w.key("revoked");
    w.boolean(grant.revoked);
    w.key("revision");
    w.number(grant.revision);
    w.end_object();
  }
  w.end_array();
  w.boolean(unlinked);
  w.end_array();
  return support::encoding::sha256_hex(text);
}

// Checks and sorts the snapshot, settles repeats and stale ones under the reader lock, and goes
// through change only for a snapshot that has something to apply.
support::Expected<void, Error> Access::apply_hosted(std::string_view epoch, std::uint64_t revision,
                                                    std::vector<HostedGrant> grants,
                                                    bool unlinked) {
  // Tested before sorting, so an oversized list costs no sort.
  if (grants.size() > kMaxHostedGrants) {
    return support::unexpected(Error("Invalid hosted snapshot"));
  }
  // Sorting makes the digest independent of the order in which the grants arrived; the duplicate
  // check and the lookup in merge rely on it too.
  std::stable_sort(grants.begin(), grants.end(), [](const HostedGrant& a, const HostedGrant& b) {
    return a.grant_id < b.grant_id;
  });
  auto checked = check_snapshot(epoch, revision, grants, unlinked);
  SUPPORT_RETURN_IF_ERROR(checked);
  const std::string digest = snapshot_digest(epoch, revision, grants, unlinked);

  {
    support::ReaderLock lock(state_mutex_);
    if (state_.hosted) {
      const HostedAccess& hosted = *state_.hosted;
      if (hosted.epoch != epoch || revision < hosted.applied_revision) {
        return support::unexpected(Error("Stale hosted snapshot"));
      }
      // With revision 7 applied, a 7 with the same digest succeeds without a write or a new table
      // revision, a 7 with other content is refused, 6 is already stale above, and 8 goes on to
      // the merge.
      if (revision == hosted.applied_revision) {
        if (digest == hosted.snapshot_digest) return {};
        return support::unexpected(Error("Changed hosted snapshot at same revision"));
      }
    }
  }
  return change(
      [&](State& state) { return merge(state, epoch, revision, grants, unlinked, digest); });
}

// Without a hosted account the answer is a default HostedRevision, whatever epoch is asked for; a
// different epoch is an error only once an account exists.
support::Expected<HostedRevision, Error> Access::hosted_revision(std::string_view epoch) const {
  support::ReaderLock lock(state_mutex_);
  if (!state_.hosted) return HostedRevision{};
  if (state_.hosted->epoch != epoch) {
    return support::unexpected(Error("Hosted registration changed"));
  }
  return HostedRevision{state_.hosted->applied_revision, state_.hosted->unlinked};
}

}  // namespace orbivel_agent::access
