// The agent sync: report this computer's state, receive the account's authorization snapshot.
#include "access/forms.hpp"
#include "account/account.hpp"
#include "net/addresses.hpp"
#include "support/async/offload.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::account {
namespace {

namespace json = support::json;

// Reports this computer's addresses, fingerprint, applied revision and local revocations to the
// control plane, then applies the grants in the snapshot that comes back. `sync` presents the
// worker's current credential, while `sync_as` can also present the one of a pending rotation. A
// reply must pass `check_identity` before its account, requests or grants are taken over. The
// results go into the caller's `working` copy, which the caller saves; `sync_as` saves by itself
// only where a later failure must not lose the step.
bool snapshot_is_empty(const Snapshot& s) {
  return s.desired_revision == 0 && !s.unlinked && !s.authorization_version && s.grants.empty() &&
         s.pending_requests.empty();
}

support::Expected<void, Failure> check_identity(const Saved& saved, const Worker& worker,
                                                const Snapshot& s, std::uint64_t local_revision) {
  // Account and epoch are pinned by the first reply that names them; later replies must repeat
  // them. Revisions may not go back: with local revision 7, a desired revision of 6 is refused and
  // 7 passes.
  const bool valid =
      s.computer_id == saved.computer_id && access::valid_id(s.account_id) &&
      access::valid_id(s.registration_epoch) &&
      (!worker.account_id || *worker.account_id == s.account_id) &&
      (!worker.registration_epoch || *worker.registration_epoch == s.registration_epoch) &&
      s.applied_revision <= s.desired_revision &&
      s.desired_revision <= access::kMaxHostedRevision && s.desired_revision >= local_revision &&
      !(s.unlinked && s.desired_revision == 0);
  if (!valid) return support::unexpected(Error("Agent registration or revision changed"));
  // Only version 1 is understood. A reply without a version passes if it carries nothing at all,
  // so there is nothing to misread.
  if (s.authorization_version != std::optional<std::uint32_t>(1) && !snapshot_is_empty(s)) {
    return support::unexpected(Error("Unsupported authorization snapshot"));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<support::Expected<void, Failure>> Account::sync(Saved& working) {
  if (!working.worker) co_return support::unexpected(Error("Agent is not linked"));
  // With a rotation pending, even the old credential syncs in rotating mode, which leaves out the
  // removal handshake.
  const bool rotating = working.worker->rotation.has_value();
  co_return co_await sync_as(working, working.worker->credential, rotating);
}

boost::asio::awaitable<support::Expected<void, Failure>> Account::sync_as(Saved& working,
                                                                          std::string credential,
                                                                          bool rotating) {
  if (!working.worker) co_return support::unexpected(Error("Agent is not linked"));
  // The copy keeps the state from before this call, so the 401 branch can tell an attempt marked
  // earlier from one marked just now.
  const Worker before = *working.worker;

  access::HostedRevision local;
  if (before.registration_epoch) {
    auto revision = access_->hosted_revision(*before.registration_epoch);
    SUPPORT_CO_RETURN_IF_ERROR(revision);
    local = *revision;
  }

  // The mark that a removal acknowledgement was attempted is on disk before the request leaves.
  if (local.unlinked && !rotating && !before.terminal_ack_attempted) {
    working.worker->terminal_ack_attempted = true;
    auto saved = co_await save(working);
    SUPPORT_CO_RETURN_IF_ERROR(saved);
  }

  json::Array endpoints;
  for (std::string& address : net::current_lan_addresses(local_address_)) {
    endpoints.push_back(std::move(address));
  }
  json::Array revocations;
  if (!rotating) {
    for (std::string& id : access_->local_revocations()) revocations.push_back(std::move(id));
  }
  // A rotating sync reports revision 0 and no revocations, whatever is held locally. The epoch is
  // null until a link has supplied one.
  const json::Value body = json::Object{
      {"access_version", 1},
      {"applied_revision", rotating ? 0 : local.applied_revision},
      {"authorization_version", 1},
      {"endpoints", std::move(endpoints)},
      {"fingerprint", working.fingerprint},
      {"local_revocations", std::move(revocations)},
      {"name", name_},
      {"registration_epoch",
       before.registration_epoch ? json::Value(*before.registration_epoch) : json::Value()}};

  auto reply = co_await remote(working, "/api/v1/agent/sync", credential, body);
  if (!reply) {
    // The control plane revoked the worker after acknowledging the removal.
    if (is_status(reply.error(), 401) && local.unlinked && !rotating &&
        before.terminal_ack_attempted && !before.rotation && credential == before.credential) {
      // A 401 counts as the end only if an earlier call had already marked the attempt; on the
      // first attempt it is an ordinary failure.
      working.worker->terminal_complete = true;
      co_return support::Expected<void, Failure>{};
    }
    co_return support::unexpected(std::move(reply).error());
  }

  auto snapshot = json::read<Snapshot>(*reply);
  if (!snapshot) co_return support::unexpected(Error(snapshot.error().message()));
  auto identity = check_identity(working, before, *snapshot, local.applied_revision);
  SUPPORT_CO_RETURN_IF_ERROR(identity);

  working.worker->account_id = snapshot->account_id;
  working.worker->registration_epoch = snapshot->registration_epoch;
  working.worker->challenge.reset();

  if (credential != working.worker->credential) {
    const auto& rotation = working.worker->rotation;
    if (!rotation || rotation->credential != credential) {
      co_return support::unexpected(Error("Unrecognized worker replacement"));
    }
    // The control plane knows the new credential: the rotation has committed.
    working.worker->credential = credential;
    // `rotation` refers into the worker, so its id is read before the reset below.
    working.worker->last_rotation_id = rotation->id;
    working.worker->last_rotation_state = "committed";
    working.worker->rotation.reset();
    // Saved at once: if applying the grants fails, the caller returns without saving, and the new
    // credential would be lost.
    auto saved = co_await save(working);
    SUPPORT_CO_RETURN_IF_ERROR(saved);
  }

  auto cached = cache_requests(working, *snapshot);
  SUPPORT_CO_RETURN_IF_ERROR(cached);

  auto applied = co_await support::async::offload(settings_.blocking, [&] {
    return access_->apply_hosted(snapshot->registration_epoch, snapshot->desired_revision,
                                 snapshot->grants, snapshot->unlinked);
  });
  SUPPORT_CO_RETURN_IF_ERROR(applied);
  ++sync_counter_;

  // `local` was read before the request, so the pass that first applies a removal cannot finish
  // it. If revision 9 removes the computer, one pass applies 9, and a later one that reports 9 and
  // sees 9 as both desired and applied ends the link.
  if (snapshot->unlinked && !rotating && local.unlinked &&
      local.applied_revision == snapshot->desired_revision &&
      local.applied_revision == snapshot->applied_revision) {
    working.worker->terminal_complete = true;
  }
  co_return support::Expected<void, Failure>{};
}

}  // namespace orbivel_agent::account
