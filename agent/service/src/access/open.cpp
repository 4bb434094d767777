// Opening the table: reading or creating "agent.access.json" and checking it whole.
#include <system_error>

#include "access/access.hpp"
#include "access/forms.hpp"
#include "data_directory/private_record.hpp"
#include "support/crypto/random.hpp"
#include "support/crypto/wipe.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_agent::access {
namespace {

// hex_encode writes two characters per byte, so random_hex() returns 64. check() puts the owner
// token through valid_hash, so this size has to stay in step with the form accepted there.
constexpr std::size_t kTokenBytes = 32;

// The raw bytes stay in a SecretBytes buffer, but the hex text comes back as a plain std::string,
// so wiping any spare copy is up to the caller.
support::Expected<std::string, Error> random_hex() {
  support::crypto::SecretBytes bytes(kTokenBytes);
  auto filled = support::crypto::fill_random(bytes.span());
  if (!filled) return support::unexpected(Error(filled.error().message));
  return support::encoding::hex_encode(support::encoding::ByteView(bytes.span()));
}

// Sets only the id and the two tokens. The other fields keep State's defaults, and open() still
// runs them through check(), so those defaults must themselves be a valid state.
support::Expected<State, Error> fresh_state() {
  auto computer_id = support::crypto::random_uuid();
  if (!computer_id) return support::unexpected(Error(computer_id.error().message));
  auto owner_token = random_hex();
  SUPPORT_RETURN_IF_ERROR(owner_token);
  auto local_secret = random_hex();
  SUPPORT_RETURN_IF_ERROR(local_secret);
  State state;
  state.computer_id = computer_id->to_string();
  state.owner_token = std::move(*owner_token);
  state.local_token = std::string(kLocalTokenPrefix) + *local_secret;
  // local_token now holds its own copy behind the prefix, so this second copy is cleared.
  // owner_token was moved rather than copied and leaves none to clear.
  support::crypto::wipe(*local_secret);
  return state;
}

// The prefix test must come first, because substr throws when its start lies past the end of a
// shorter token.
bool valid_local_token(std::string_view token) {
  return token.starts_with(kLocalTokenPrefix) && valid_hash(token.substr(kLocalTokenPrefix.size()));
}

// The caller must have tested state.hosted, since it is dereferenced at once.
support::Expected<void, Error> check_hosted(const State& state) {
  const HostedAccess& hosted = *state.hosted;
  bool valid = valid_id(hosted.epoch) && hosted.applied_revision <= kMaxHostedRevision &&
               valid_hash(hosted.snapshot_digest) && hosted.grants.size() <= kMaxHostedGrants;
  // A hosted grant id must also be a key in state.grants, so the hosted list cannot name a grant
  // that the table lacks.
  for (const std::string& id : hosted.grants) {
    valid = valid && valid_id(id) && state.grants.contains(id);
  }
  if (!valid) return support::unexpected(Error("Saved hosted authorization is invalid"));
  // After unlinking, the scan covers the whole grant table and not just hosted.grants, so a single
  // unrevoked grant gets the state refused.
  if (hosted.unlinked) {
    for (const auto& [id, grant] : state.grants) {
      if (!grant.revoked) {
        return support::unexpected(Error("Removed computer still has active authorization"));
      }
    }
  }
  return {};
}

support::Expected<void, Error> check(const State& state) {
  if (state.version != kStateVersion || !valid_id(state.computer_id) ||
      !valid_hash(state.owner_token) || !valid_local_token(state.local_token) ||
      state.grants.size() > kMaxGrants) {
    return support::unexpected(Error("Saved Agent access is invalid"));
  }
  for (const auto& [id, grant] : state.grants) {
    // The id is stored twice, as map key and inside the grant. If they differed, a lookup by key
    // would yield a grant that names another id.
    if (id != grant.id) return support::unexpected(Error("Saved grant identity mismatch"));
    auto valid = Access::validate(grant);
    SUPPORT_RETURN_IF_ERROR(valid);
  }
  if (state.hosted) {
    auto hosted = check_hosted(state);
    SUPPORT_RETURN_IF_ERROR(hosted);
  }
  return Access::validate_limits(state);
}

}  // namespace

support::Expected<std::shared_ptr<Access>, Error> Access::open(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  // exists() also returns false when the lookup fails. Without this test a failed lookup would be
  // taken for a first run and lead to new tokens.
  if (error) return support::unexpected(system_error(error));

  State state;
  if (exists) {
    auto read = data_directory::read_private_json_bounded<State>(path, kAccessFileBound);
    SUPPORT_RETURN_IF_ERROR(read);
    state = std::move(*read);
  } else {
    auto fresh = fresh_state();
    SUPPORT_RETURN_IF_ERROR(fresh);
    // Replace::never covers a file that appears after the exists() test. The size bound is the one
    // used for reading, so both paths keep to the same limit.
    auto written = data_directory::write_private_json(path, *fresh, data_directory::Replace::never,
                                                      kAccessFileBound);
    SUPPORT_RETURN_IF_ERROR(written);
    state = std::move(*fresh);
  }
  // Both paths meet here, so a fresh state passes the same checks as one read from disk.
  auto checked = check(state);
  SUPPORT_RETURN_IF_ERROR(checked);
  return std::shared_ptr<Access>(new Access(path, std::move(state)));
}

// revisions_ starts at the saved revision, so the count carries on from the file rather than from
// zero.
Access::Access(std::filesystem::path path, State state)
    : path_(std::move(path)), revisions_(state.revision), state_(std::move(state)) {}

// Returns a copy made under the reader lock, so the caller's string does not depend on later
// changes to state_.
std::string Access::owner_token() const {
  support::ReaderLock lock(state_mutex_);
  return state_.owner_token;
}

std::string Access::local_token() const {
  support::ReaderLock lock(state_mutex_);
  return state_.local_token;
}

support::async::WatchReceiver<std::uint64_t> Access::subscribe() const {
  return revisions_.subscribe();
}

// With neither file present this is a first start, and Access::open creates the table. An identity
// without its table is refused, because open would otherwise make new tokens and an empty grant
// list, cutting off devices already granted access.
support::Expected<std::shared_ptr<Access>, Error> open_beside_identity(
    const std::filesystem::path& identity_path) {
  const std::filesystem::path access_path = identity_path.parent_path() / kAccessFile;
  std::error_code error;
  const bool identity_exists = std::filesystem::exists(identity_path, error);
  if (error) return support::unexpected(system_error(error));
  if (identity_exists) {
    const bool access_exists = std::filesystem::exists(access_path, error);
    if (error) return support::unexpected(system_error(error));
    if (!access_exists) {
      return support::unexpected(
          Error("Saved Agent device access is missing; restore it rather than resetting trusted "
                "devices"));
    }
  }
  return Access::open(access_path);
}

}  // namespace orbivel_agent::access
