// "session.create", "session.rename" and "session.read".
#include <limits>
#include <mutex>

#include "agent_protocol_core/multi/hub/summary_change.hpp"
#include "agent_protocol_core/protocol/error.hpp"
#include "commands/acks.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "store/session_rows.hpp"
#include "store/trash.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_agent::coordinator {

namespace rpc = agent_protocol_contracts::rpc;
namespace json = support::json;
namespace hub = agent_protocol_core::multi::hub;
using agent_protocol_core::multi::hub::display;
using agent_protocol_core::protocol::error::unsupported_method;

namespace {

// Counts Unicode scalar values, not bytes: "é" as one code point takes two bytes in UTF-8 but
// counts once.
constexpr std::size_t kMaxTitleScalars = 120;
constexpr std::string_view kTitleRule =
    "session name must be 1\u2013120 characters with no control characters";

// Covers U+0000 to U+001F, then U+007F to U+009F, which is DEL and the C1 controls. A tab (0x09)
// is refused, a space (0x20) is not.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// 1 to 120 scalar values, none of them a control character.
bool acceptable_title(std::string_view title) {
  if (title.empty()) return false;
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < title.size();) {
    auto scalar = support::encoding::next_scalar(title, i);
    if (!scalar || is_control(*scalar)) return false;
    // The increment comes first, so the 120th scalar passes and the 121st fails, without decoding
    // the rest of a long text.
    if (++scalars > kMaxTitleScalars) return false;
  }
  return true;
}

Envelope store_failure(std::string_view request_id, const store::StoreError& error) {
  return refused_ack(request_id, ReplyStatus::Internal, "store.error", display(error));
}

}  // namespace

// Creates a session in three stages: checks, a "pending:" record written together with the session
// row, and the runtime start, after which the record is settled as "ok" or "error:". Writing the
// record first means that a repeat, or a restart in between, finds out that creation had begun.
// Refusals before the insert write no outcome, so the same request can succeed later.
Envelope AgentCoordinator::create_session_command(std::string_view device_id,
                                                  const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  auto params = json::read_text<CreateSessionParams>(command.payload);
  if (!params) {
    return refused_ack(request_id, ReplyStatus::Invalid, "session.invalid",
                       "session.create payload");
  }
  const auto& session_id = params->session_id;
  const auto session = session_lock(session_id);
  // The session lock comes first, then the metadata lock; rename_session_command uses the same
  // order, and reversing it in one place could deadlock the two.
  auto held = lock_session(session);
  support::MutexLock metadata(metadata_lock_);
  // Looked up again now that the locks are held: an identical request may have finished while this
  // one waited, and its outcome has to be replayed instead of creating twice.
  if (auto stored = store::agent_command_outcome(store_, device_id, request_id);
      stored && *stored) {
    return replay_agent_ack(device_id, request_id, **stored);
  }
  if (!workspace(params->workspace_id)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "workspace.unknown", "unknown workspace");
  }
  if (!has_adapter(params->harness)) {
    return agent_ack(request_id, ReplyStatus::Unsupported, unsupported_method(params->harness));
  }
  // Without a title the session id stands in, and that value also takes part in the comparison
  // with an existing row below.
  const std::string title = params->title.value_or(session_id);

  // Repeats the check from on_session_create, as the id may have been deleted before the locks
  // were taken.
  auto deleted = store::session_is_deleted(store_, session_id);
  if (!deleted) return store_failure(request_id, deleted.error());
  if (*deleted) {
    return refused_ack(request_id, ReplyStatus::Rejected, "session.deleted",
                       "session IDs cannot be reused after deletion");
  }
  auto meta = store::get_session_meta(store_, session_id);
  if (!meta) return store_failure(request_id, meta.error());
  const bool existing = meta->has_value();
  // A session that is loaded but has no stored row is an inconsistent state; it is reported and
  // not covered up with a new row.
  if (!existing) {
    if (has_session(session_id)) {
      return refused_ack(request_id, ReplyStatus::Internal, "session.metadata_missing",
                         "existing session metadata is unavailable");
    }
  } else if (**meta == store::SessionMeta{params->workspace_id, params->harness, title}) {
    // Same id, workspace, harness and title: if the session is loaded there is nothing left to do.
    // If it is stored but not loaded and not in Trash, control falls through and its runtime is
    // started again.
    if (has_session(session_id)) return agent_ack(request_id, ReplyStatus::Accepted);
    auto stamps = store::lifecycle(store_, session_id);
    if (stamps && *stamps && (*stamps)->trashed_at) {
      return refused_ack(request_id, ReplyStatus::Rejected, "session.trashed",
                         "session is in Trash");
    }
  } else {
    return refused_ack(request_id, ReplyStatus::Rejected, "session.exists",
                       "session ID already exists with different workspace, harness, or title");
  }

  // For session "s1" the record reads "pending:s1"; replay_agent_ack cuts the id back out to see
  // whether the session came up.
  const std::string pending = std::string(kOutcomePending) + session_id;
  auto inserted =
      store::insert_session_with_outcome(store_, session_id, params->workspace_id, params->harness,
                                         title, device_id, request_id, pending);
  if (!inserted) return store_failure(request_id, inserted.error());

  auto created = create_session(session_id, params->workspace_id, params->harness, title);
  if (created) {
    auto finalized = store::finalize_session_create(store_, session_id, device_id, request_id,
                                                    kOutcomeOk, false);
    // The session is running even though this answers with an error. As long as the record still
    // says pending, a repeat of the request finds the session in replay_agent_ack and tries to
    // settle it again.
    if (!finalized) {
      return refused_ack(request_id, ReplyStatus::Internal, "store.error",
                         "session was created, but its outcome could not be finalized: " +
                             display(finalized.error()));
    }
    return agent_ack(request_id, ReplyStatus::Accepted);
  }
  const std::string& failure = created.error().message;
  // Only the rows this command wrote for a new session go; an existing session keeps its own.
  auto finalized = store::finalize_session_create(store_, session_id, device_id, request_id,
                                                  std::string(kOutcomeError) + failure, !existing);
  if (!finalized) {
    return refused_ack(
        request_id, ReplyStatus::Internal, "store.error",
        "session creation failed (" + failure +
            "), but its outcome could not be finalized: " + display(finalized.error()));
  }
  return refused_ack(request_id, ReplyStatus::Rejected, "harness.error", failure);
}

// Succeeds without starting anything when the session is already loaded. The support check is made
// here as well, so callers other than the create command are covered.
support::Expected<void, Error> AgentCoordinator::create_session(std::string_view session_id,
                                                                std::string_view workspace_id,
                                                                std::string_view harness,
                                                                std::string_view title) {
  if (has_session(session_id)) return {};
  if (auto refusal = check_agent_support()) return support::unexpected(std::move(*refusal));
  return start_session_runtime(session_id, workspace_id, harness, title);
}

// Renames a stored session and records the outcome in the same store call. The outcome is looked
// up before the payload is read, again under the locks, and once more through the Replayed result,
// so a repeated request gets its first answer at whichever point the record shows up.
Envelope AgentCoordinator::rename_session_command(std::string_view device_id,
                                                  const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  auto stored = store::agent_command_outcome(store_, device_id, request_id);
  // A failed read is answered as a store error here, while the second lookup under the locks lets
  // it pass.
  if (!stored) return store_failure(request_id, stored.error());
  if (*stored) return replay_agent_ack(device_id, request_id, **stored);

  auto params = json::read_text<RenameSessionParams>(command.payload);
  if (!params) {
    return refused_ack(request_id, ReplyStatus::Invalid, "session.invalid",
                       "session.rename requires session_id and title strings");
  }
  const auto& session_id = params->session_id;
  const auto session = session_lock(session_id);
  auto held = lock_session(session);
  support::MutexLock metadata(metadata_lock_);
  if (auto again = store::agent_command_outcome(store_, device_id, request_id); again && *again) {
    return replay_agent_ack(device_id, request_id, **again);
  }

  // Trimmed before the length check, so a title of spaces alone becomes empty and is refused, and
  // outer spaces do not count towards the 120.
  const std::string title(trim_unicode_white_space(params->title));
  if (!acceptable_title(title)) {
    return refused_ack(request_id, ReplyStatus::Invalid, "session.invalid", kTitleRule);
  }
  // The session must be known to the hub and also have a row in the store; either one missing
  // gives the same answer.
  if (!hub_->has_session(session_id)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "session.unknown", "unknown session");
  }
  auto stamps = store::lifecycle(store_, session_id);
  if (!stamps) return store_failure(request_id, stamps.error());
  if (!*stamps) {
    return refused_ack(request_id, ReplyStatus::Rejected, "session.unknown", "unknown session");
  }
  if ((*stamps)->trashed_at) {
    // Both cases refuse the rename; the code only tells the client whether the session's time in
    // Trash has run out by now.
    const bool expired = store::is_expired(**stamps, now_secs());
    return refused_ack(request_id, ReplyStatus::Rejected,
                       expired ? "session.expired" : "session.trashed",
                       "session is not editable while in Trash");
  }

  auto renamed = store::rename_session_with_outcome(store_, session_id, title, device_id,
                                                    request_id, kOutcomeOk);
  if (!renamed) return store_failure(request_id, renamed.error());
  // The store found an outcome already recorded for this request and returned it, so the hub is
  // not updated again.
  if (auto* replayed = std::get_if<store::rename_outcome::Replayed>(&*renamed)) {
    return replay_agent_ack(device_id, request_id, replayed->outcome);
  }
  if (std::holds_alternative<store::rename_outcome::UnknownSession>(*renamed)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "session.unknown", "unknown session");
  }
  // Follows the store write, so clients are never shown a title that failed to be saved.
  hub_->update_summary(session_id, hub::Rename{title});
  return agent_ack(request_id, ReplyStatus::Accepted);
}

// Moves the session's read position up to `seq`. It passes neither the device nor the request id
// to the store and records no outcome, so a repeat runs all the checks again.
Envelope AgentCoordinator::read_session_command(std::string_view /*device_id*/,
                                                const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  auto params = json::read_text<ReadSessionParams>(command.payload);
  if (!params) {
    return refused_ack(request_id, ReplyStatus::Invalid, "session.invalid",
                       "session.read requires session_id and seq");
  }
  const auto& session_id = params->session_id;
  const auto session = session_lock(session_id);
  auto held = lock_session(session);
  if (!hub_->has_session(session_id)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "session.unknown", "unknown session");
  }
  auto stamps = store::lifecycle(store_, session_id);
  if (!stamps) return store_failure(request_id, stamps.error());
  // A session without a lifecycle row is let through here, whereas rename refuses it.
  if (*stamps && (*stamps)->trashed_at) {
    return refused_ack(request_id, ReplyStatus::Rejected, "session.trashed", "session is in Trash");
  }
  auto attention = store_.session_attention(session_id);
  if (!attention) return store_failure(request_id, attention.error());
  // With no attention stored the latest position is 0, so only a `seq` of 0 is accepted.
  const std::uint64_t latest = *attention ? (*attention)->latest_attention_seq : 0;
  constexpr auto kMaxSeq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Positions beyond the signed 64-bit maximum are refused outright. Otherwise the latest position
  // is the limit: with latest 7, a `seq` of 7 passes and 8 is refused, so nothing can be marked
  // read before it exists.
  if (params->seq > kMaxSeq || params->seq > latest) {
    return refused_ack(request_id, ReplyStatus::Invalid, "session.invalid",
                       "read position exceeds latest attention");
  }
  auto marked = store_.mark_session_read(session_id, params->seq);
  if (!marked) return store_failure(request_id, marked.error());
  // The summary is updated only when the store reports true; with false the request is still
  // accepted, but clients are not notified.
  if (*marked) hub_->update_summary(session_id, hub::MarkRead{params->seq});
  return agent_ack(request_id, ReplyStatus::Accepted);
}

}  // namespace orbivel_agent::coordinator
