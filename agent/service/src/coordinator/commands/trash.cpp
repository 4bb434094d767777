// The Trash commands: "session.trash", "session.restore", "session.delete",
// "session.trash.empty", "session.trash.delete" and "session.trash.restore". Each keeps the
// store's rows, the hub's view of the session and its live runtime in step.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent_protocol_core/multi/hub/summary.hpp"
#include "commands/acks.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "store/attachments.hpp"
#include "store/session_rows.hpp"
#include "store/trash.hpp"
#include "support/json/parse.hpp"
#include "support/log.hpp"

namespace orbivel_agent::coordinator {

namespace rpc = agent_protocol_contracts::rpc;
namespace json = support::json;
namespace hub = agent_protocol_core::multi::hub;
using agent_protocol_core::multi::hub::display;

namespace {

// Store times are signed and the hub takes unsigned ones, so a negative time becomes 0 instead of
// wrapping to a huge value: -5 gives 0, 1700 stays 1700. An absent time stays absent, which the
// hub reads as "not in Trash" rather than as time 0.
std::optional<std::uint64_t> clamp_time(std::optional<std::int64_t> time) {
  if (!time) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*time, 0));
}

// Turns the store's result into the client's reply and changes nothing itself. Callers bring the
// hub and the runtime in step first and build the reply last. A failed store call gives
// "store.error"; a call that worked but declined the change gives a code of its own for the client
// to act on.
Envelope mutation_ack(AgentCoordinator& coordinator, std::string_view device_id,
                      std::string_view request_id,
                      const store::StoreResult<store::LifecycleMutation>& mutation) {
  using namespace store::lifecycle_outcome;
  if (!mutation) return lifecycle_error_ack(request_id, "store.error", display(mutation.error()));
  return std::visit(
      [&](const auto& outcome) -> Envelope {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, Applied>) {
          return agent_ack(request_id, ReplyStatus::Accepted);
        } else if constexpr (std::is_same_v<T, Replayed>) {
          // The store already holds an outcome for this device and request id, so the reply is
          // rebuilt from that record and the change is not made a second time.
          return coordinator.replay_agent_ack(device_id, request_id, outcome.outcome);
        } else if constexpr (std::is_same_v<T, Unknown>) {
          return lifecycle_error_ack(request_id, "session.unknown", "unknown session");
        } else if constexpr (std::is_same_v<T, Deleted>) {
          return lifecycle_error_ack(request_id, "session.deleted",
                                     "session was permanently deleted");
        } else if constexpr (std::is_same_v<T, Expired>) {
          return lifecycle_error_ack(request_id, "session.expired",
                                     "session retention has expired");
        } else {
          // The chain is resolved at compile time and this branch takes whatever alternative is
          // left. An alternative added to LifecycleMutation would land here with this message
          // unless it gets a branch above.
          return lifecycle_error_ack(request_id, "session.not_trashed",
                                     "only sessions in Trash can be permanently deleted");
        }
      },
      *mutation);
}

// Gives the Applied outcome, or null for a store failure and for the other outcomes, replays
// included. Callers hang their hub and runtime changes on it, so these happen only when this call
// changed the rows. The pointer refers into the argument and is good only while that result lives.
const store::lifecycle_outcome::Applied* applied(
    const store::StoreResult<store::LifecycleMutation>& mutation) {
  return mutation ? std::get_if<store::lifecycle_outcome::Applied>(&*mutation) : nullptr;
}

// The locks of many sessions, taken one after another in ascending id order, which every
// taker of several keeps to, so that no two of them wait for each other.
class SessionLocks {
 public:
  // Takes the ids as given, without sorting or checking them. They must be ascending and free of
  // duplicates, since a repeated id would make the thread wait for a lock it already holds. If
  // taking a lock throws, the members are destroyed and the locks taken so far are let go.
  SessionLocks(AgentCoordinator& coordinator, const std::vector<std::string>& sorted_ids) {
    // Room for all entries up front keeps the elements in place while later locks are added, and
    // leaves no reallocation to fail between taking a lock and storing its holder.
    locks_.reserve(sorted_ids.size());
    held_.reserve(sorted_ids.size());
    for (const auto& id : sorted_ids) {
      locks_.push_back(coordinator.session_lock(id));
      held_.push_back(lock_session(locks_.back()));
    }
  }

 private:
  std::vector<NamedLock> locks_;
  // Must stay declared after locks_: members are destroyed in reverse order, so the mutexes are
  // unlocked before the handles naming them go away.
  std::vector<std::unique_lock<support::Mutex>> held_;  // movable holders (lock_table.hpp)
};

}  // namespace

// Follows a deletion the store has already made, with the session's lock held by the caller. As
// the rows are gone, failed attachment cleanup is only logged; stopping there would leave a
// runtime and a hub entry for a session that no longer exists.
void AgentCoordinator::release_deleted_session(std::string_view session_id) {
  if (auto removed = store::attachments::remove_session_attachments(store_, session_id); !removed) {
    support::log::write_line(
        fmt::format("WARN attachment cleanup failed after session deletion session={}: {}",
                    session_id, display(removed.error())));
  }
  release_session_unlocked(session_id);
  hub_->remove_session(session_id);
}

// Handles one session for trash, restore and permanent deletion. The common part reads the id,
// takes the session's lock and looks for an earlier outcome. Restore and deletion then go straight
// to the store, while trashing may first have to stop running work.
Envelope AgentCoordinator::lifecycle_command(std::string_view device_id,
                                             const rpc::AgentCommand& command, Lifecycle change) {
  const auto& request_id = command.request_id;
  auto params = json::read_text<SessionLifecycleParams>(command.payload);
  // An id of only white space counts as missing. The trimmed text serves this test alone: " a "
  // passes and is looked up with its spaces.
  if (!params || trim_unicode_white_space(params->session_id).empty()) {
    return refused_ack(request_id, ReplyStatus::Invalid, "session.invalid",
                       "session_id is required");
  }
  const auto& session_id = params->session_id;
  // Held until the reply is built, so the replay check, the store change and the hub update are
  // one step to other commands on this session. The handle is declared before its holder and
  // therefore outlives it.
  const auto session = session_lock(session_id);
  auto held = lock_session(session);
  // A repeated request gets its recorded answer before the session's state is examined, which the
  // first run may have changed. If this lookup fails the command goes on, and the store call below
  // can still report a replay.
  if (auto stored = store::agent_command_outcome(store_, device_id, request_id);
      stored && *stored) {
    return replay_agent_ack(device_id, request_id, **stored);
  }
  const std::int64_t now = now_secs();

  if (change == Lifecycle::restore) {
    auto mutation =
        store::restore_session(store_, session_id, now, device_id, request_id, kOutcomeOk);
    // The hub gets the stamps the store returned, not assumed ones, so both hold the same values.
    if (const auto* done = applied(mutation)) {
      hub_->set_lifecycle(session_id, clamp_time(done->stamps.trashed_at),
                          clamp_time(done->stamps.purge_after));
    }
    return mutation_ack(*this, device_id, request_id, mutation);
  }
  if (change == Lifecycle::remove) {
    auto mutation =
        store::purge_session(store_, session_id, now, device_id, request_id, kOutcomeOk);
    if (applied(mutation)) release_deleted_session(session_id);
    return mutation_ack(*this, device_id, request_id, mutation);
  }

  // Lifecycle::trash
  if (!hub_->has_session(session_id)) {
    // The session must be known to the hub and have a row in the store. Both are checked before
    // anything is changed, so these refusals need no undoing.
    return lifecycle_error_ack(request_id, "session.unknown", "unknown session");
  }
  auto stamps = store::lifecycle(store_, session_id);
  if (!stamps) return lifecycle_error_ack(request_id, "store.error", display(stamps.error()));
  if (!*stamps) return lifecycle_error_ack(request_id, "session.unknown", "unknown session");

  // A live runtime is asked directly whether it has work. The hub's status counts only when there
  // is no runtime, and then both running and awaiting input mean active.
  const auto runtime = runtime_for(session_id);
  bool active = false;
  if (runtime) {
    active = runtime->has_active_work();
  } else if (auto status = hub_->session_status(session_id)) {
    active = *status == hub::SummaryStatus::Running || *status == hub::SummaryStatus::AwaitingInput;
  }
  // A missing stop_if_running counts as false, so active work is never stopped without the client
  // having said so.
  if (active && !params->stop_if_running.value_or(false)) {
    return lifecycle_error_ack(request_id, "session.confirm_stop",
                               "confirm stopping this session before moving it to Trash");
  }
  // The hub shows work in progress but there is no runtime to stop, so the session is left where
  // it is.
  if (active && !runtime) {
    return lifecycle_error_ack(request_id, "session.stop_failed",
                               "the active session runtime is unavailable");
  }

  // From here each way out has to clear the pending mark again, as the failed stop and the end of
  // the function do. A new early return must do so too.
  hub_->set_lifecycle_pending(session_id, true);
  if (active) {
    auto stopped = runtime->stop_for_trash(settings_.trash_stop_limit);
    if (!stopped) {
      hub_->set_lifecycle_pending(session_id, false);
      return lifecycle_error_ack(request_id, "session.stop_failed", stopped.error().message);
    }
  }
  // Clients see the session in Trash from here on; the store's refusal withdraws it again.
  const bool told_hub = !(*stamps)->trashed_at;
  // False for a session already in Trash. Its hub times are then left alone, and a refusal by the
  // store does not wipe them: trashed at 1000 before, still trashed at 1000 after.
  if (told_hub) {
    const auto purge_after =
        (*stamps)->purge_after
            ? *(*stamps)->purge_after
            : store::trash_timeline(now, settings_.trash_retention_secs).purge_after;
    hub_->set_lifecycle(session_id, clamp_time(now), clamp_time(purge_after));
  }
  auto mutation = store::trash_session(store_, session_id, now, settings_.trash_retention_secs,
                                       device_id, request_id, kOutcomeOk);
  if (const auto* done = applied(mutation)) {
    // The store's stamps replace the provisional ones. The runtime is released only now, after the
    // rows have changed, so a refused change does not cost the session its runtime.
    hub_->set_lifecycle(session_id, clamp_time(done->stamps.trashed_at),
                        clamp_time(done->stamps.purge_after));
    release_session_unlocked(session_id);
  } else if (told_hub) {
    // Clearing both times is the right undo because told_hub means the session had no trashed_at
    // before.
    hub_->set_lifecycle(session_id, std::nullopt, std::nullopt);
  }
  hub_->set_lifecycle_pending(session_id, false);
  return mutation_ack(*this, device_id, request_id, mutation);
}

Envelope AgentCoordinator::empty_trash_command(std::string_view device_id,
                                               const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  auto payload = json::parse(command.payload);
  const auto* members = payload ? payload->if_object() : nullptr;
  // Only {} passes. Malformed text, a list or an object with any member is refused, so a client
  // that sends ids here by mistake does not empty the whole Trash.
  if (members == nullptr || !members->empty()) {
    return refused_ack(request_id, ReplyStatus::Invalid, "session.invalid",
                       "session.trash.empty requires an empty object");
  }
  // The ids have to be read before the locks, which are taken by id. The store is then given this
  // same list, so a session trashed after the read is not purged without its lock.
  auto ids = store::trashed_session_ids(store_);
  if (!ids) return lifecycle_error_ack(request_id, "store.error", display(ids.error()));
  SessionLocks locks(*this, *ids);
  auto emptied = store::empty_trash(store_, *ids, now_secs(), device_id, request_id, kOutcomeOk);
  if (!emptied) return lifecycle_error_ack(request_id, "store.error", display(emptied.error()));
  if (auto* replayed = std::get_if<store::empty_trash_outcome::Replayed>(&*emptied)) {
    return replay_agent_ack(device_id, request_id, replayed->outcome);
  }
  // Cleanup follows the ids the store reports as purged, not the list read earlier, because a
  // session may have left Trash before its lock was taken.
  for (const auto& id : std::get<store::empty_trash_outcome::Purged>(*emptied).session_ids) {
    release_deleted_session(id);
  }
  return agent_ack(request_id, ReplyStatus::Accepted);
}

// Restores or deletes a list of sessions in one store call. The store answers with a JSON document
// of one outcome per session, which both drives the hub updates here and becomes the body of the
// reply.
Envelope AgentCoordinator::bulk_trash_command(std::string_view device_id,
                                              const rpc::AgentCommand& command, bool restore) {
  const auto& request_id = command.request_id;
  auto params = json::read_text<BulkTrashParams>(command.payload);
  const bool usable =
      params && !params->session_ids.empty() &&
      std::none_of(params->session_ids.begin(), params->session_ids.end(),
                   [](const std::string& id) { return trim_unicode_white_space(id).empty(); });
  if (!usable) {
    return lifecycle_error_ack(request_id, "session.invalid",
                               "session_ids must be a nonempty list of IDs");
  }
  auto ids = std::move(params->session_ids);
  // Sorting gives the lock order, and std::unique drops only neighbours, so it needs sorted input:
  // b, a, b becomes a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  SessionLocks locks(*this, ids);

  auto outcome = store::bulk_trash(store_, ids, restore, now_secs(), device_id, request_id);
  if (!outcome) return lifecycle_error_ack(request_id, "store.error", display(outcome.error()));
  if (auto* replayed = std::get_if<store::bulk_outcome::Replayed>(&*outcome)) {
    return bulk_trash_ack(request_id, std::move(replayed->outcome));
  }
  auto& document = std::get<store::bulk_outcome::Applied>(*outcome).outcome;
  // Entries without a text session_id and status are passed over, and words other than the two
  // below leave the hub as it is. The client still receives the document whole, as it is moved
  // into the reply only after this loop.
  if (auto entries = json::parse(document); entries && entries->is_array()) {
    for (const auto& entry : *entries->if_array()) {
      const auto* fields = entry.if_object();
      if (fields == nullptr) continue;
      const auto id = fields->find("session_id");
      const auto status = fields->find("status");
      if (id == fields->end() || status == fields->end()) continue;
      const auto* session_id = id->second.if_string();
      const auto* word = status->second.if_string();
      if (session_id == nullptr || word == nullptr) continue;
      if (*word == "restored") hub_->set_lifecycle(*session_id, std::nullopt, std::nullopt);
      if (*word == "deleted") release_deleted_session(*session_id);
    }
  }
  return bulk_trash_ack(request_id, std::move(document));
}

}  // namespace orbivel_agent::coordinator
