// The device access table: who may talk to this agent.
//
// It holds this computer's identity and two tokens, and one grant per device that may connect:
// local grants made when the owner approves a pairing claim, hosted grants taken from the
// account's snapshots. Every change raises the revision by one, is written to
// "agent.access.json" before anyone can see it, and is then published on the revision channel,
// so that open connections and transfers re-check their device at once.
//
// Locks: the change lock serialises changes; the state lock guards the state and is held for
// writing only to swap in a state already on disk, so checks never wait for the disk. Lock
// order: change lock, then state lock. While the state lock is held nothing else of the agent
// is locked, except the store operation that with_peer runs under it. The hub calls authorize
// and is_current under its own locks; this table never calls the hub.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "access/forms.hpp"
#include "access/hosted_grant.hpp"
#include "access/peer.hpp"
#include "access/state.hpp"
#include "agent_protocol_core/multi/hub/services.hpp"
#include "data_directory/error.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::access {

inline constexpr std::string_view kAccessFile = "agent.access.json";
// The file is read with this bound and never written larger.
inline constexpr std::size_t kAccessFileBound = 131'072;
inline constexpr std::size_t kMaxGrants = 256;
inline constexpr std::size_t kMaxLocalGrants = 128;
inline constexpr std::size_t kMaxDeviceIdBytes = 128;

struct HostedRevision {
  std::uint64_t applied_revision = 0;
  bool unlinked = false;
};

class Access final : public agent_protocol_core::multi::hub::ConnectionAuthorizer {
 public:
  // Reads the table, or creates it (revision 0, fresh identity and tokens, no grants) when the
  // file is missing, without replacing a file that appeared meanwhile. Either way the state is
  // checked whole before the table exists.
  static support::Expected<std::shared_ptr<Access>, Error> open(const std::filesystem::path& path);

  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  std::string owner_token() const;
  std::string local_token() const;

  // A receiver that wakes on the next change; the current revision counts as seen.
  support::async::WatchReceiver<std::uint64_t> subscribe() const;

  // "Invalid device grant" unless the id, the credential hash and the name are well formed.
  static support::Expected<void, Error> validate(const Grant& grant);
  // At most 128 local grants and 128 hosted ids; revoked grants count too.
  static support::Expected<void, Error> validate_limits(const State& state);

  // --- Admission ------------------------------------------------------------------------
  // The credential id the token proves for the device id ("owner" for the local token), or
  // nothing. Takes the local token from anyone: the transport has already refused it from
  // elsewhere than loopback (admits).
  std::optional<std::string> authorize(std::string_view device_id, std::string_view token) override;
  // "owner" always; a grant id while that grant exists and is not revoked.
  bool is_current(std::string_view credential_id) override;

  // Whether the token is the owner token and the request came from this computer.
  bool owner(std::string_view token, bool from_loopback) const;

  // Whether a connection that came through `peer` is admitted with this device id and token.
  bool admits(std::string_view device_id, std::string_view token, const Peer& peer) const;

  // Runs `operation` only when `admits` would be true, under the same read lock, so that no
  // revocation can land between the check and the operation; otherwise "unauthorized". The
  // operation must not change this table. Its result type must accept an unexpected Error.
  template <typename Operation>
  std::invoke_result_t<Operation&> with_peer(std::string_view device_id, std::string_view token,
                                             const Peer& peer, Operation&& operation) const {
    support::ReaderLock lock(state_mutex_);
    if (!peer.accepts(token) ||
        !validate_with(state_, device_id, token, peer.allows_local_token())) {
      return support::unexpected(Error("unauthorized"));
    }
    return operation();
  }

  // --- Local grants -----------------------------------------------------------------------
  // Adds the grant of a device the owner approved. Approving the same grant again changes
  // nothing but still counts as a change.
  support::Expected<void, Error> approve(Grant grant);
  // Marks a grant revoked, local or hosted; revoking it again still counts as a change.
  support::Expected<void, Error> revoke(std::string_view grant_id);

  // {"computer_id","devices":[{"id","name","revoked"}...],"revision"}: credential hashes are
  // never listed.
  support::json::Value summary() const;
  // The ids of every revoked grant, ascending.
  std::vector<std::string> local_revocations() const;

  // --- Hosted snapshots -------------------------------------------------------------------
  // Merges a snapshot of the hosted account whole or not at all. The same snapshot again
  // changes nothing; an older or contradictory one is refused; a revocation is never undone; a
  // hosted grant never takes over an active local one.
  support::Expected<void, Error> apply_hosted(std::string_view epoch, std::uint64_t revision,
                                              std::vector<HostedGrant> grants, bool unlinked);
  // What the table has applied for this registration: (0, false) before any snapshot;
  // "Hosted registration changed" when its snapshots belong to another epoch.
  support::Expected<HostedRevision, Error> hosted_revision(std::string_view epoch) const;

 private:
  using Operation = std::function<support::Expected<void, Error>(State&)>;

  Access(std::filesystem::path path, State state);

  // Copy, change, check, write, swap, publish; the table is untouched unless all succeed.
  support::Expected<void, Error> change(const Operation& operation);
  // The credential id the token proves, read from `state` under a lock the caller holds.
  std::optional<std::string> validate_with(const State& state, std::string_view device_id,
                                           std::string_view token, bool allow_local) const
      SUPPORT_REQUIRES_SHARED(state_mutex_);

  const std::filesystem::path path_;
  support::async::WatchSender<std::uint64_t> revisions_;
  // change_mutex_ makes changes one at a time; state_mutex_, a leaf (support/lock_order.hpp),
  // guards the table itself.
  support::Mutex change_mutex_;
  mutable support::SharedMutex state_mutex_ SUPPORT_ACQUIRED_AFTER(change_mutex_);
  State state_ SUPPORT_GUARDED_BY(state_mutex_);
};

// Opens the access table beside the identity file at start-up, before the identity is loaded
// or made. An identity without its table is refused, since every device it trusted would be
// forgotten: "Saved Agent device access is missing; restore it rather than resetting trusted
// devices". On a first run the table is written before the identity, so a crash between the two
// leaves a table without an identity, which the next start completes.
support::Expected<std::shared_ptr<Access>, Error> open_beside_identity(
    const std::filesystem::path& identity_path);

}  // namespace orbivel_agent::access
