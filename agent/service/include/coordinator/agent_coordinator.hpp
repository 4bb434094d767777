// The agent's coordinator: the one shared object through which every client request passes
// that is not a protocol-level session exchange. It serves the agent-level queries and commands
// of connected devices, keeps the tables of live sessions, workspaces and pooled adapters, and
// owns the locks that order all of that work.
//
// It is not an actor: its methods are synchronous, run on the caller's thread and protect its
// state with blocking mutexes. They may wait on the store, on adapters and on each other's
// locks, so they must run on a blocking worker, never on an I/O thread: the agent's router
// (main/routes.hpp) runs a connection's requests on the blocking pool.
//
// Lock order, outermost first: shutdown_gate (read) -> a per-session lock (several only in
// ascending byte order of their ids) -> metadata_lock -> adapter_gate -> a provider lock -> one
// table lock at a time (the pool's may be taken inside `sessions`') -> the store's own lock.
// Work holding adapter_gate never waits for a per-session or provider lock; it only tries them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter_protocol/session.hpp"
#include "agent_protocol_contracts/discovery.hpp"
#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_core/multi/hub/services.hpp"
#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "authentication/endpoint.hpp"
#include "coordinator/bridging.hpp"
#include "coordinator/executors.hpp"
#include "coordinator/gate.hpp"
#include "coordinator/lock_table.hpp"
#include "coordinator/managed_adapters.hpp"
#include "coordinator/model_catalogs.hpp"
#include "coordinator/relay.hpp"
#include "coordinator/session_entry.hpp"
#include "coordinator/settings.hpp"
#include "coordinator/workspace.hpp"
#include "data_directory/error.hpp"
#include "diagnostics/recorder.hpp"
#include "harness/config.hpp"
#include "harness/diagnostics.hpp"
#include "harness/pool.hpp"
#include "harness/registry.hpp"
#include "harness/runtime/methods.hpp"
#include "harness/shared_bridge.hpp"
#include "store/sqlite_store.hpp"
#include "support/async/task_set.hpp"
#include "support/expected.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::coordinator {

using agent_protocol_contracts::discovery::AdapterDescriptor;
using agent_protocol_contracts::rpc::Envelope;
using agent_protocol_contracts::rpc::Query;
using agent_protocol_core::multi::hub::SessionHub;

// How to start one adapter: its configuration, the extra environment of its process and, for
// an installed adapter, the hold on its package version.
struct LaunchConfig {
  harness::HarnessConfig config;
  harness::Environment environment;
  harness::PackageLease lease;
};

// The pooled adapter process of one provider, as every coordinator user of it receives it.
struct ProviderBridge {
  harness::HarnessConfig config;
  harness::RuntimeKey key;
  std::shared_ptr<harness::SharedBridge> bridge;
};

class AgentCoordinator {
 public:
  using Recorder = std::shared_ptr<harness::BridgeDiagnostics>;
  using Body = agent_protocol_contracts::rpc::envelope::Body;

  // Builds the hub over the store with `authorizer` and `capabilities` (in place of the hub's
  // built-in list), then the coordinator over it. Its work runs on `executors`, whose threads
  // its owner keeps until it is gone (executors.hpp); adapter processes on `executors.io`.
  static std::shared_ptr<AgentCoordinator> with_authorizer(
      store::SqliteStore store,
      std::shared_ptr<agent_protocol_core::multi::hub::ConnectionAuthorizer> authorizer,
      std::map<std::string, harness::HarnessConfig> adapters,
      std::vector<agent_protocol_contracts::rpc::Capability> capabilities, Recorder recorder,
      CoordinatorExecutors executors, CoordinatorSettings settings = {});

  // Loads the registered workspaces (a failed read leaves the table empty) and builds the
  // adapter registry.
  static std::shared_ptr<AgentCoordinator> with_hub(
      store::SqliteStore store, std::shared_ptr<SessionHub> hub,
      std::map<std::string, harness::HarnessConfig> adapters, Recorder recorder,
      CoordinatorExecutors executors, CoordinatorSettings settings = {});

  ~AgentCoordinator();
  AgentCoordinator(const AgentCoordinator&) = delete;
  AgentCoordinator& operator=(const AgentCoordinator&) = delete;

  // Replaces the managed adapters attached before, if any.
  void attach_managed_adapters(std::shared_ptr<ManagedAdapters> managed);
  // The agent's diagnostics recorder, given to every session runtime started from now on (each
  // records its session's states and events there). Without one they record nothing.
  void attach_diagnostics(diagnostics::Recorder recorder);

  // Turns new work away and returns once every entry that got in before has finished. From
  // then on queries and agent commands are swallowed unanswered; other envelopes still go to
  // the hub. A second call changes nothing.
  void begin_shutdown();
  bool shutting_down() const { return shutting_down_.load(); }

  // --- Requests ----------------------------------------------------------------------------
  // The handlers the agent's router binds to the coordinator's rows of the method table. Each is
  // synchronous and may block.

  // Runs one query or agent command of a device under the shutdown gate: nothing at all (no
  // answer) once the shutdown has begun.
  std::optional<Envelope> while_open(const std::function<Envelope()>& work);

  // "adapters.list", "sessions.list", "workspaces.list" and "adapter.catalog".
  Envelope adapters_list_query(const Query& query);
  Envelope sessions_list_query(const Query& query);
  Envelope workspaces_list_query(const Query& query);
  Envelope adapter_catalog_query(const Query& query);
  // "filesystem.list_directory".
  Envelope on_filesystem_query(const Query& query);

  // --- Sessions ----------------------------------------------------------------------------
  bool has_session(std::string_view session_id);
  // The session's lock; the same lock for every caller while anyone holds it.
  NamedLock session_lock(std::string_view session_id) { return session_locks_.get(session_id); }
  // Adds a live runtime to the session table (replacing an entry the session had).
  void register_runtime(std::string session_id, SessionEntry entry);
  std::optional<std::string> session_provider_id(std::string_view session_id);
  // Nothing when coding is allowed, else the text of the refusal.
  std::optional<std::string> check_agent_support();
  // Whole seconds since the Unix epoch; 0 before it.
  static std::uint64_t unix_now_secs();

  // --- Session commands ------------------------------------------------------------------
  // A session command of the runtime's, past the hub's refusals: refused in this order
  // (shutting down, unknown session, agent too old for a turn, in Trash or expired, the first
  // turn's harness selection, the runtime's start, the runtime replaced meanwhile) or handed to
  // the session's runtime, whose acknowledgement is returned unchanged.
  agent_protocol_contracts::rpc::CommandAck runtime_command(
      harness::runtime::RuntimeCommand method, std::string_view device_id,
      const agent_protocol_contracts::rpc::Command& command);

  // --- Session runtimes --------------------------------------------------------------------
  // The session's entry's runtime, whatever its state.
  std::shared_ptr<SessionRuntime> runtime_for(std::string_view session_id);
  // A usable runtime for the session, started when it has none. A runtime that was retired or
  // whose adapter connection closed is released first. The error is a dotted code
  // ("session.unknown", "session.trashed", "session.expired", "session.cleanup_failed",
  // "session.runtime_unavailable") or a store, sign-in or adapter text; either way its code is
  // its message, as the devices read it. The caller holds the session's lock.
  support::Expected<std::shared_ptr<SessionRuntime>, Error> ensure_runtime(
      std::string_view session_id);
  // Starts the runtime of a session with a meta row on its provider's pooled process, with its
  // delivery relay; nothing when it has one already. The caller holds the session's lock.
  support::Expected<void, Error> start_session_runtime(std::string_view session_id,
                                                       std::string_view workspace_id,
                                                       std::string_view harness,
                                                       std::string_view title);
  // Retires the session's runtime, closes its adapter-side session and gives its share of the
  // pooled process back. False when it had none, or when the close failed (the retired entry
  // then stays, so the next ensure_runtime tries again). The caller must not hold `sessions`.
  bool release_session_unlocked(std::string_view session_id);
  // Releases every live session of the adapter, or none while one of them is busy (`busy`),
  // `failed` when a release fails. The caller holds adapter_gate for writing.
  support::Expected<void, Error> release_provider_sessions(std::string_view adapter_id,
                                                           std::string_view busy,
                                                           std::string_view failed);
  // The release before an adapter is unloaded, with the unload's messages.
  support::Expected<void, Error> unload_provider_sessions(std::string_view adapter_id);

  // --- Harness selection -----------------------------------------------------------------
  // Settles the session's coding agent on its first turn, moving the session when the turn
  // names another one; a repeat selects nothing. The caller holds the session's lock.
  support::Expected<void, Error> prepare_turn_harness(
      std::string_view session_id, std::string_view device_id,
      const agent_protocol_contracts::rpc::Command& command);
  // Moves a session without conversation or open work to `adapter_id`: a new provider session
  // there (with `model_id` among its models, when one is given), the stored harness replaced,
  // a new runtime and relay, and the old provider session closed. Whatever fails leaves the
  // stored session as it was. The caller holds the session's lock and not adapter_gate.
  support::Expected<void, Error> switch_empty_harness(std::string_view session_id,
                                                      std::string_view adapter_id,
                                                      const std::optional<std::string>& model_id);
  // "harness.selection": whether the session may still switch, or the models of a target
  // adapter. Takes the session's lock.
  Envelope harness_selection_query(const Query& query);
  // A query the session's runtime answers, started when it has none. Takes the session's lock.
  Envelope runtime_query(harness::runtime::RuntimeQuery method, const Query& query);

  // Taken for writing by adapter package and sign-in changes, for reading by session work.
  WriterGate& adapter_gate() { return adapter_gate_; }

  // --- Agent commands ----------------------------------------------------------------------
  // One agent command of the device, answered from the outcome recorded for the same device
  // and request id, or else carried out by `method` and acknowledged. Every failure is an
  // acknowledgement.
  using AgentCommandMethod = Envelope (AgentCoordinator::*)(
      std::string_view device_id, const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope on_agent_command(std::string_view device_id,
                            const agent_protocol_contracts::rpc::AgentCommand& command,
                            AgentCommandMethod method);
  // "session.create": as on_agent_command, with a deleted session id refused before the replay
  // and an agent too old for coding after it.
  Envelope on_session_create(std::string_view device_id,
                             const agent_protocol_contracts::rpc::AgentCommand& command);
  // An agent command the method table does not know.
  Envelope unknown_agent_command(const agent_protocol_contracts::rpc::AgentCommand& command);
  // The methods, each under the locks its work needs.
  Envelope rename_session_command(std::string_view device_id,
                                  const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope read_session_command(std::string_view device_id,
                                const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope trash_session_command(std::string_view device_id,
                                 const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope restore_session_command(std::string_view device_id,
                                   const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope delete_session_command(std::string_view device_id,
                                  const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope empty_trash_command(std::string_view device_id,
                               const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope delete_from_trash_command(std::string_view device_id,
                                     const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope restore_from_trash_command(std::string_view device_id,
                                      const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope workspace_open_command(std::string_view device_id,
                                  const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope workspace_visibility_command(std::string_view device_id,
                                        const agent_protocol_contracts::rpc::AgentCommand& command);
  // "adapter.install" and "adapter.update" (both install the catalog's version), "adapter.remove".
  Envelope install_package_command(std::string_view device_id,
                                   const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope remove_package_command(std::string_view device_id,
                                  const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope catalog_refresh_command(std::string_view device_id,
                                   const agent_protocol_contracts::rpc::AgentCommand& command);
  Envelope unload_sessions_command(std::string_view device_id,
                                   const agent_protocol_contracts::rpc::AgentCommand& command);
  // The acknowledgement a repeated request gets from its recorded outcome.
  Envelope replay_agent_ack(std::string_view device_id, std::string_view request_id,
                            std::string_view outcome);

  // --- Restore and expiry ------------------------------------------------------------------
  // Once at start-up, before any connection: deletes the sessions whose Trash time is up,
  // makes every other stored session known to the hub again (settling turns the last run left
  // open) and settles the creations it cut off. The number of sessions registered.
  std::size_t restore_sessions();
  // Runs the expiry at once and then every expiry period, on the I/O executor, until the
  // coordinator is gone or shutting down.
  void start_expiry_worker();
  // One run: deletes up to `expiry_batch` sessions whose Trash time is up.
  support::Expected<void, store::StoreError> cleanup_expired_sessions();

  // --- Idle reaper -------------------------------------------------------------------------
  // Starts the reaper on the I/O executor: a run every reaper period, the first one period from
  // now. It holds the coordinator weakly and ends once it is gone or shutting down, or at
  // stop_runtime_cleanup. A second start changes nothing.
  void start_runtime_cleanup();
  void stop_runtime_cleanup();
  // One run: releases the runtimes idle for `session_limit` whose session lock is free, then
  // stops the pooled processes without owners for `process_limit` (their provider lock free, no
  // sign-in in progress). Does nothing while an adapter change holds adapter_gate. The number
  // of runtimes released.
  std::size_t reap_idle_runtimes(std::chrono::steady_clock::duration session_limit,
                                 std::chrono::steady_clock::duration process_limit);
  struct ReaperTask;

  // --- Adapters ----------------------------------------------------------------------------
  // The registry's ready adapters, then the installed ones, each once.
  std::vector<AdapterDescriptor> list_adapters();
  bool has_adapter(std::string_view adapter_id);
  // An installed adapter wins over a registry entry of the same id.
  support::Expected<LaunchConfig, Error> launch_config(std::string_view adapter_id);

  // --- Provider bridges ------------------------------------------------------------------
  // The lock under which a provider's pooled processes change; held by provider_bridge.
  NamedLock provider_lock(std::string_view adapter_id) { return provider_locks_.get(adapter_id); }
  // The provider's pooled process for its present launch configuration, started when there is
  // none, with `owner` recorded on it so the reaper leaves it alone until the owner releases
  // it. A process of an older configuration, or one that has died, is torn down first (its
  // sessions retired); one that is still owned refuses the change.
  support::Expected<ProviderBridge, Error> provider_bridge(std::string_view adapter_id,
                                                           harness::RuntimeOwner owner);
  // The same for a caller that holds the provider lock; records no owner.
  support::Expected<ProviderBridge, Error> provider_bridge_locked(std::string_view adapter_id);
  harness::HarnessPool& pool() { return pool_; }

  // --- Sign-in endpoints -----------------------------------------------------------------
  // The provider's current endpoint, made (or remade, when stale and idle) on its pooled
  // process. The caller holds the provider lock.
  support::Expected<std::shared_ptr<authentication::Endpoint>, Error>
  authentication_endpoint_locked(std::string_view adapter_id);
  // Whether the provider may be used now: its status read afresh, and signed in when its
  // adapter manages sign-in ("adapter authentication required" otherwise).
  support::Expected<void, Error> authentication_ready(std::string_view adapter_id);
  void report_authentication_readiness(std::string_view adapter_id, bool ready);
  // The connection has closed: its running flows, on every provider, are cancelled.
  void authentication_disconnected(std::string_view device_id, std::uint64_t connection_number);
  std::shared_ptr<authentication::Endpoint> authentication_endpoint(std::string_view adapter_id);

  // The last step of the agent's shutdown: stops every live runtime's work (all at once, each
  // within `shutdown_stop_limit`), settles what a failed stop left open and retires them, ends
  // their delivery relays, then shuts every sign-in endpoint and pooled adapter process down. From
  // then on no runtime starts, and nothing of the coordinator's runs on or is posted to the I/O
  // executor any more, which must keep running until this returns.
  void shutdown();

  // --- Workspaces --------------------------------------------------------------------------
  // Registers the folder, or finds it when registered already (under any spelling of its path).
  support::Expected<WorkspaceDescriptor, Error> open_workspace(std::string_view path);
  std::vector<WorkspaceDescriptor> list_workspaces();
  // Once per (device, request): a repeated request succeeds without changing anything.
  support::Expected<void, Error> set_workspace_visibility(std::string_view workspace_id,
                                                          bool hidden, std::string_view device_id,
                                                          std::string_view request_id);
  std::optional<Workspace> workspace(std::string_view workspace_id);

  // --- Model catalogs, account limits, sign-in and package changes -------------------------
  // "adapter.models": the cached catalog of (adapter, workspace) at once, a refresh started in
  // the background when it is missing, stale or asked for; its result follows to every
  // authenticated connection as "adapter.models.changed".
  Envelope adapter_models_query(std::string_view connection_key, const Query& query);
  // Drops the adapter's cached and stored catalogs (raising its generation, so nothing stored
  // before is accepted again) and announces a pending catalog for each workspace it had.
  support::Expected<void, Error> invalidate_model_catalogs(std::string_view adapter_id);
  // The wall clock of catalog ages, in milliseconds since the Unix epoch.
  std::uint64_t now_ms() const;
  // "adapter.limits": the account limits the provider's adapter reports, passed on.
  Envelope adapter_limits_query(std::string_view connection_key, const Query& query);
  // The "adapter.auth." queries, for the flow owner (device id, connection number); `other`
  // answers any other method under that prefix.
  enum class SignIn { get, start, respond, cancel, logout, other };
  Envelope authentication_query(SignIn operation, std::string_view connection_key,
                                std::uint64_t connection_number, const Query& query);
  // Before a credential change: releases the adapter's sessions, or none while one is busy.
  support::Expected<void, Error> prepare_credential_change(std::string_view adapter_id);
  // Before a package change: shuts the adapter's sign-in endpoint and processes down, or
  // refuses while it hosts sessions or signs in. The caller holds adapter_gate for writing.
  support::Expected<void, Error> prepare_package_change(std::string_view adapter_id);

  const std::shared_ptr<SessionHub>& hub() const { return hub_; }
  const store::SqliteStore& store() const { return store_; }
  const boost::asio::any_io_executor& adapter_io() const { return executors_.io; }
  const CoordinatorSettings& settings() const { return settings_; }

 private:
  AgentCoordinator(store::SqliteStore store, std::shared_ptr<SessionHub> hub,
                   std::map<std::string, harness::HarnessConfig> adapters, Recorder recorder,
                   CoordinatorExecutors executors, CoordinatorSettings settings);

  std::string adapter_catalog();

  // The forms for a caller that holds adapter_gate already (a harness switch): taking the gate
  // again behind a queued writer would wait for that writer, which waits for the caller.
  support::Expected<std::shared_ptr<SessionRuntime>, Error> ensure_runtime_gated(
      std::string_view session_id);
  support::Expected<std::shared_ptr<SessionRuntime>, Error> ensure_runtime_impl(
      std::string_view session_id, bool gate_held);
  support::Expected<void, Error> start_session_runtime_gated(std::string_view session_id,
                                                             std::string_view workspace_id,
                                                             std::string_view harness,
                                                             std::string_view title);
  // The adapter a selection moves to, with the selection's owner on its pooled process (the
  // caller releases it) and the session's workspace in its configuration.
  support::Expected<ProviderBridge, Error> target_bridge(std::string_view session_id,
                                                         std::string_view adapter_id);
  // The refusal of a session query for an unknown session, or one in Trash or expired. The
  // caller holds the session's lock.
  std::optional<Envelope> session_query_refusal(const Query& query, std::string_view session_id);
  // The payload of a "harness.selection" reply, or the refusal's text.
  support::Expected<std::string, Error> harness_selection(
      std::string_view session_id, const std::optional<std::string>& adapter_id);
  support::Expected<std::shared_ptr<SessionRuntime>, store::StoreError> start_harness_runtime(
      std::string_view session_id, const harness::HarnessConfig& config,
      std::shared_ptr<harness::SharedBridge> bridge,
      std::optional<adapter_protocol::capabilities::CreateSessionResult> prepared);
  void spawn_relay(std::string session_id, SessionRuntime& runtime,
                   support::async::BroadcastReceiver<Envelope> receiver, std::uint64_t cursor);
  // Puts a newly started runtime in the session table; false (nothing inserted) once the
  // shutdown has taken the table.
  bool insert_started_runtime(const std::string& session_id, SessionEntry entry);
  // The live runtimes, taken out of the table for good: later starts are refused.
  std::unordered_map<std::string, SessionEntry> close_runtime_table();
  // Ends every relay and waits until they have ended (on an I/O thread of the coordinator's
  // executor, where that wait could hold the very thread they need, it only ends them).
  void end_relays();
  support::Expected<void, Error> close_runtime(const SessionEntry& entry,
                                               const std::string& provider_session_id);
  // The answer a request gets from the outcome recorded for it, if any.
  std::optional<Envelope> recorded_answer(std::string_view device_id, std::string_view request_id);
  Envelope create_session_command(std::string_view device_id,
                                  const agent_protocol_contracts::rpc::AgentCommand& command);
  enum class Lifecycle { trash, restore, remove };
  Envelope lifecycle_command(std::string_view device_id,
                             const agent_protocol_contracts::rpc::AgentCommand& command,
                             Lifecycle change);
  Envelope bulk_trash_command(std::string_view device_id,
                              const agent_protocol_contracts::rpc::AgentCommand& command,
                              bool restore);
  support::Expected<void, Error> create_session(std::string_view session_id,
                                                std::string_view workspace_id,
                                                std::string_view harness, std::string_view title);
  Envelope package_command(std::string_view device_id,
                           const agent_protocol_contracts::rpc::AgentCommand& command, bool remove);
  // The model catalog cache's steps.
  support::Expected<discovery::AdapterModels, Error> cached_model_catalog(
      const discovery::CacheKey& key, const std::string& fingerprint,
      const WorkspaceDescriptor& workspace, bool refresh);
  void spawn_model_refresh(discovery::CacheKey key, std::string fingerprint,
                           WorkspaceDescriptor workspace, std::uint64_t revision);
  void refresh_model_catalog(const discovery::CacheKey& key, const std::string& fingerprint,
                             const WorkspaceDescriptor& workspace, std::uint64_t revision);
  support::Expected<discovery::AdapterModels, agent_protocol_contracts::discovery::DiscoveryError>
  discover_catalog(const discovery::CacheKey& key, const WorkspaceDescriptor& workspace);
  static boost::asio::awaitable<support::Expected<discovery::AdapterModels, Error>> discover_within(
      std::string adapter_id, std::shared_ptr<harness::SharedBridge> bridge,
      WorkspaceDescriptor workspace, std::chrono::steady_clock::duration limit,
      std::chrono::steady_clock::duration prepare_limit);
  // Ends queued refreshes unrun and waits for the running ones.
  void stop_model_refreshes();
  // What a deleted session leaves behind: its attachment files, its runtime, its hub entry.
  void release_deleted_session(std::string_view session_id);
  // The wall clock of Trash and expiry: the settings' when a test set one.
  std::int64_t now_secs() const;

  std::weak_ptr<AgentCoordinator> weak_self_;
  std::shared_ptr<SessionHub> hub_;
  store::SqliteStore store_;
  // The relays' handle on the store, one for all of them; a relay not yet made holds it weakly.
  const std::shared_ptr<store::SqliteStore> relay_store_;
  harness::AdapterRegistry registry_;

  support::SharedMutex managed_mutex_ SUPPORT_ACQUIRED_AFTER(metadata_lock_);
  std::shared_ptr<ManagedAdapters> managed_adapters_ SUPPORT_GUARDED_BY(managed_mutex_);

  // A leaf: held only to copy the recorder handle.
  support::Mutex diagnostics_mutex_ SUPPORT_ACQUIRED_AFTER(managed_mutex_, endpoints_mutex_,
                                                           sessions_mutex_, workspaces_mutex_,
                                                           catalogs_mutex_);
  std::optional<diagnostics::Recorder> diagnostics_ SUPPORT_GUARDED_BY(diagnostics_mutex_);

  LockTable provider_locks_;
  harness::HarnessPool pool_;

  support::Mutex endpoints_mutex_ SUPPORT_ACQUIRED_AFTER(metadata_lock_);
  std::unordered_map<std::string, std::shared_ptr<authentication::Endpoint>> endpoints_
      SUPPORT_GUARDED_BY(endpoints_mutex_);

  support::Mutex sessions_mutex_ SUPPORT_ACQUIRED_AFTER(metadata_lock_);
  std::unordered_map<std::string, SessionEntry> sessions_ SUPPORT_GUARDED_BY(sessions_mutex_);
  // The shutdown has taken the table.
  bool runtimes_closed_ SUPPORT_GUARDED_BY(sessions_mutex_) = false;

  support::Mutex workspaces_mutex_ SUPPORT_ACQUIRED_AFTER(metadata_lock_);
  std::unordered_map<std::string, Workspace> workspaces_ SUPPORT_GUARDED_BY(workspaces_mutex_);

  LockTable session_locks_;
  Recorder recorder_;
  support::Mutex metadata_lock_;
  WriterGate adapter_gate_;
  WriterGate shutdown_gate_;
  std::atomic<bool> shutting_down_{false};

  support::Mutex reaper_mutex_;
  std::shared_ptr<ReaperTask> reaper_ SUPPORT_GUARDED_BY(reaper_mutex_);

  // Its owner's threads (executors.hpp). A relay only ended, not awaited (see end_relays),
  // finishes its store read on `runtime`, which outlives the coordinator.
  const CoordinatorExecutors executors_;
  AdapterExecutors adapter_work() const { return {executors_.io, executors_.management}; }
  CoordinatorSettings settings_;
  DeliveryTable deliveries_;
  // Every session's delivery relay, on the I/O executor.
  support::async::TaskSet relays_;

  // Held through the store work and the notification of a catalog change, so changes are
  // published in the order they are made; never across adapter work.
  support::Mutex catalogs_mutex_ SUPPORT_ACQUIRED_AFTER(metadata_lock_);
  discovery::CatalogMap model_catalogs_ SUPPORT_GUARDED_BY(catalogs_mutex_);
  // The background model catalog refreshes, on `executors_.refresh`.
  std::shared_ptr<discovery::RefreshTasks> refresh_tasks_ = discovery::make_refresh_tasks();
};

}  // namespace orbivel_agent::coordinator
