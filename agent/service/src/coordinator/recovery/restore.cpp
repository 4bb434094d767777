// Start-up restore of stored sessions, and the expiry of sessions whose Trash time is up.
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_protocol_core/multi/hub/summary.hpp"
#include "agent_protocol_core/multi/hub/summary_change.hpp"
#include "commands/acks.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "store/attachments.hpp"
#include "store/session_rows.hpp"
#include "store/summary_items.hpp"
#include "store/trash.hpp"
#include "support/encoding/utf8.hpp"
#include "support/log.hpp"

namespace orbivel_agent::coordinator {

namespace hub = agent_protocol_core::multi::hub;
using agent_protocol_core::multi::hub::display;

namespace {

constexpr std::string_view kExpiryDevice = "system-expiry";
constexpr std::string_view kInterrupted = "session creation was interrupted by a restart";

// Clamps before the cast, since a negative time would wrap to a huge unsigned one: -1 gives 0, not
// 18446744073709551615.
std::uint64_t at_least_zero(std::int64_t time) {
  return time < 0 ? 0 : static_cast<std::uint64_t>(time);
}

// The deadline itself counts as due: with purge_after 100 the row is due at 100 but not at 99. A
// trashed row without a deadline is never due.
bool purge_due(const store::SessionMetaRow& row, std::int64_t now) {
  return row.trashed_at && row.purge_after && *row.purge_after <= now;
}

void copy_attention(hub::SummaryMeta& meta, const hub::SessionAttention& attention) {
  meta.last_activity_at = attention.last_activity_at;
  meta.latest_attention_seq = attention.latest_attention_seq;
  meta.last_read_seq = attention.last_read_seq;
}

// The summary of an active session as its stored items left it.
store::StoreResult<hub::SummaryMeta> summary_from_store(store::SqliteStore& store,
                                                        const store::SessionMetaRow& row) {
  hub::SummaryMeta meta(row.workspace_id, row.harness, row.title);
  auto attention = store.session_attention(row.session_id);
  SUPPORT_RETURN_IF_ERROR(attention);
  if (*attention) copy_attention(meta, **attention);
  auto items = store::session_summary_items(store, row.session_id);
  SUPPORT_RETURN_IF_ERROR(items);
  // Items are folded in on top of the copied attention, in the order the store returns them.
  for (const auto& item : *items) hub::apply_item_to_meta(meta, item, *attention);
  return meta;
}

}  // namespace

std::int64_t AgentCoordinator::now_secs() const {
  if (settings_.unix_now) return settings_.unix_now();
  return static_cast<std::int64_t>(unix_now_secs());
}

// Returns how many sessions were registered with the hub, trashed ones included. A session that
// fails is logged or skipped and the others go on.
std::size_t AgentCoordinator::restore_sessions() {
  // Runs before the rows are listed, so that sessions purged here are not registered; a failure is
  // only logged and does not stop the restore.
  if (auto cleaned = cleanup_expired_sessions(); !cleaned) {
    support::log::write_line("session Trash cleanup failed during startup: " +
                             display(cleaned.error()));
  }
  std::size_t restored = 0;
  auto rows = store::load_session_meta_rows(store_);
  // If the rows cannot be read the loop has nothing to do, and the pending creations further down
  // are still settled.
  for (const auto& listed : rows ? *rows : std::vector<store::SessionMetaRow>{}) {
    const auto& session_id = listed.session_id;
    const auto session = session_lock(session_id);
    auto held = lock_session(session);
    // The list was read without the session's lock, so the row is read again under it; it may have
    // changed or gone since.
    auto row = store::get_session_meta_row(store_, session_id);
    if (!row || !*row) continue;
    // The clean-up takes a limited batch and may have failed, so due rows can remain; they stay
    // out of the hub and are left to a later clean-up.
    if (purge_due(**row, now_secs()) || hub_->has_session(session_id)) continue;

    // A trashed session is registered without turn recovery and without reading its items.
    // Attention that cannot be read is left out here, while for an active session it prevents the
    // restore.
    if ((*row)->trashed_at) {
      hub::SummaryMeta meta((*row)->workspace_id, (*row)->harness, (*row)->title);
      if (auto attention = store_.session_attention(session_id); attention && *attention) {
        copy_attention(meta, **attention);
      }
      meta.trashed_at = at_least_zero(*(*row)->trashed_at);
      if ((*row)->purge_after) meta.purge_after = at_least_zero(*(*row)->purge_after);
      hub_->register_session(session_id, std::move(meta));
      ++restored;
      continue;
    }
    if (!workspace((*row)->workspace_id)) continue;
    // Recovery comes before the summary, so that the summary is built from the store as recovery
    // leaves it.
    if (auto recovered = harness::runtime::recover_interrupted_turn(store_, session_id);
        !recovered) {
      support::log::write_line("session recovery failed: " + display(recovered.error()));
      continue;
    }
    auto meta = summary_from_store(store_, **row);
    if (!meta) {
      support::log::write_line(fmt::format("session summary restore failed session={}: {}",
                                           session_id, display(meta.error())));
      continue;
    }
    hub_->register_session(session_id, std::move(*meta));
    ++restored;
  }

  // The second half settles session creations still recorded as pending. It needs the loop above
  // to have run, since it takes a session known to the hub as proof that its creation succeeded.
  auto outcomes = store::agent_command_outcomes(store_);
  if (!outcomes) return restored;
  for (const auto& record : *outcomes) {
    const std::string_view outcome = record.outcome;
    if (!support::encoding::is_valid_utf8(outcome) || !outcome.starts_with(kOutcomePending)) {
      continue;
    }
    // A pending outcome is the prefix followed directly by the session id.
    const auto session_id = outcome.substr(kOutcomePending.size());
    if (hub_->has_session(session_id)) {
      (void)store::finalize_session_create(store_, session_id, record.device_id, record.request_id,
                                           kOutcomeOk, false);
      continue;
    }
    // A session that has events lived past its creation (only the record was left behind):
    // its history is kept; only a session with nothing in it is removed.
    auto latest = store_.latest_cursor(session_id);
    // A failed read counts as having events, so that history is not removed on a doubt; only a
    // cursor read as 0 lets the session go.
    const bool has_events = !latest || *latest > 0;
    (void)store::finalize_session_create(store_, session_id, record.device_id, record.request_id,
                                         std::string(kOutcomeError) + std::string(kInterrupted),
                                         !has_events);
  }
  return restored;
}

support::Expected<void, store::StoreError> AgentCoordinator::cleanup_expired_sessions() {
  const std::int64_t now = now_secs();
  auto rows = store::load_session_meta_rows(store_);
  SUPPORT_RETURN_IF_ERROR(rows);
  std::vector<std::string> candidates;
  for (const auto& row : *rows) {
    // Caps one run; due sessions beyond the batch wait for a later one.
    if (candidates.size() == settings_.expiry_batch) break;
    if (purge_due(row, now)) candidates.push_back(row.session_id);
  }

  for (const auto& session_id : candidates) {
    const auto session = session_lock(session_id);
    auto held = lock_session(session);
    auto row = store::get_session_meta_row(store_, session_id);
    SUPPORT_RETURN_IF_ERROR(row);
    // The candidates were picked without their locks, so a session taken out of the Trash or given
    // a later deadline since then is passed over.
    if (!*row || !purge_due(**row, now_secs())) continue;
    if (auto runtime = runtime_for(session_id)) {
      // A runtime that does not stop in time keeps its session for now; the row is still due at
      // the next run.
      if (!runtime->stop_for_trash(settings_.trash_stop_limit)) continue;
    }
    // Built from the session and its deadline, so a repeated attempt carries the same id and the
    // store can report it as replayed. Session "a" with deadline 500 gives "expiry:a:500"; a new
    // deadline gives a new id.
    const auto request_id = fmt::format("expiry:{}:{}", session_id, *(*row)->purge_after);
    auto purged =
        store::purge_session(store_, session_id, now, kExpiryDevice, request_id, kOutcomeOk);
    SUPPORT_RETURN_IF_ERROR(purged);
    // A replayed purge counts as this worker's own deletion. Any outcome other than these three
    // leaves the session alone.
    const bool deleted_now = std::holds_alternative<store::lifecycle_outcome::Applied>(*purged) ||
                             std::holds_alternative<store::lifecycle_outcome::Replayed>(*purged);
    const bool deleted_before = std::holds_alternative<store::lifecycle_outcome::Deleted>(*purged);
    if (!deleted_now && !deleted_before) continue;
    if (auto removed = store::attachments::remove_session_attachments(store_, session_id);
        !removed) {
      support::log::write_line(
          fmt::format("WARN attachment cleanup failed {} session={}: {}",
                      deleted_now ? "after expired session deletion" : "for deleted session",
                      session_id, display(removed.error())));
    }
    // The session's lock is already held here, as it is when the reaper makes this call.
    if (deleted_now) release_session_unlocked(session_id);
    hub_->remove_session(session_id);
  }
  return {};
}

void AgentCoordinator::start_expiry_worker() {
  std::weak_ptr<AgentCoordinator> weak = weak_self_;
  auto executor = executors_.io;
  boost::asio::co_spawn(
      executor,
      [weak, executor]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(executor);
        // Ticks are due at fixed steps from the first; one missed during a long run fires as
        // soon as the run ends.
        auto due = std::chrono::steady_clock::now();
        for (;;) {
          timer.expires_at(due);
          boost::system::error_code ignored;
          co_await timer.async_wait(
              boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
          std::chrono::steady_clock::duration period;
          {
            // The strong reference lasts for one run only; holding it across the wait would keep
            // the coordinator alive for as long as the worker.
            auto coordinator = weak.lock();
            if (!coordinator || coordinator->shutting_down()) co_return;
            period = coordinator->settings_.expiry_period;
            auto pool = coordinator->executors_.blocking;
            co_await run_blocking(pool, [&coordinator] {
              try {
                auto gate = coordinator->shutdown_gate_.read();
                // Asked again under the gate, since shutdown may have begun while the work waited
                // for a thread.
                if (coordinator->shutting_down()) return false;
                if (auto cleaned = coordinator->cleanup_expired_sessions(); !cleaned) {
                  support::log::write_line("session Trash cleanup failed; it will retry: " +
                                           display(cleaned.error()));
                }
              } catch (...) {
                // One failed run must not end the worker; the next tick tries again.
              }
              return true;
            });
          }
          // Steps from the due time, not from the end of the run: with a period of 60 and a first
          // run that lasts 150, the ticks for 60 and 120 fire without waiting and the next one
          // waits for 180.
          due += period;
        }
      },
      boost::asio::detached);
}

}  // namespace orbivel_agent::coordinator
