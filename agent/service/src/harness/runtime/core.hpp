// The state of one session runtime and the operations its parts share.
//
// Every mutable field sits behind its own lock and no lock is held across a wait. Lock order,
// outermost first: `transition`; then `active_turn` (inside it `settled_turns`, `started_turns`
// and `turn_cleanup_items`) or one pending-interaction table; every other lock is taken alone;
// the store's connection lock is innermost. Operations marked "blocking" touch the store and are
// called from tasks through `blocking(...)`, never on an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter_protocol/approval.hpp"
#include "adapter_protocol/grammar.hpp"
#include "adapter_protocol/model.hpp"
#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_core/multi/hub/stream_sequencer.hpp"
#include "data_directory/error.hpp"
#include "diagnostics/recorder.hpp"
#include "harness/bridge_client.hpp"
#include "harness/config.hpp"
#include "harness/runtime/content_gate.hpp"
#include "harness/runtime/methods.hpp"
#include "harness/runtime/payloads.hpp"
#include "harness/runtime/records.hpp"
#include "harness/settings.hpp"
#include "harness/shared_bridge.hpp"
#include "store/sqlite_store.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/offload.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/served_queue.hpp"
#include "support/async/task_set.hpp"
#include "support/async/watch.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::harness::runtime {

namespace rpc = agent_protocol_contracts::rpc;
using Clock = std::chrono::steady_clock;
using store::StoreError;
template <typename T>
using StoreResult = store::StoreResult<T>;
using TurnSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view kRetired = "session runtime has been retired";

// Wakes whoever waits for a runtime's open work to end (the stops of lifecycle.cpp): every
// access to one of the values that make up that work tells it, once the access's lock is let
// go. A blocking waiter sleeps on the condition, a task on the watch. Its lock is a leaf that
// takes nothing; it may be taken under the runtime's other locks.
class WorkChanges {
 public:
  std::uint64_t version() const {
    support::MutexLock lock(mutex_);
    return version_;
  }
  void notify() {
    {
      support::MutexLock lock(mutex_);
      ++version_;
    }
    changed_.notify_all();
    watch_.send(0);
  }
  // Blocks until a change after `seen`; false when `deadline` came first.
  bool wait_after(std::uint64_t seen, Clock::time_point deadline) {
    support::MutexLock lock(mutex_);
    return mutex_.wait_for(changed_, deadline - Clock::now(),
                           [&]() SUPPORT_REQUIRES(mutex_) { return version_ != seen; });
  }
  // A receiver of the changes from now on.
  support::async::WatchReceiver<int> subscribe() const { return watch_.subscribe(); }

 private:
  mutable support::Mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t version_ SUPPORT_GUARDED_BY(mutex_) = 0;
  support::async::WatchSender<int> watch_{0};
};

// A value and the lock that guards it, taken only through `lock()`. One made with a
// WorkChanges tells it at the end of every access but those of `look()`.
template <typename T>
class Guarded {
 public:
  class Access {
   public:
    Access(support::SmallMutex& m, T& v, WorkChanges* changes)
        : lock_(m), value_(&v), changes_(changes) {}
    ~Access() {
      if (!changes_) return;
      if (lock_.owns_lock()) lock_.unlock();
      changes_->notify();
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    // Lets the lock go early; the access must not be used afterwards.
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<support::SmallMutex> lock_;
    T* value_;
    WorkChanges* changes_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  explicit Guarded(WorkChanges& changes) : changes_(&changes) {}

  Access lock() const { return Access(mutex_, value_, changes_); }
  // An access that tells no one, for reading whether there is work at all.
  Access look() const { return Access(mutex_, value_, nullptr); }
  T copy() const { return *look(); }

 private:
  // The value is reached only through an Access, which holds this lock: the type is the check.
  // A small lock, since every live runtime has a score of them.
  mutable support::SmallMutex mutex_;
  mutable T value_;
  WorkChanges* const changes_ = nullptr;
};

// The notification pump's state between its runs (pump.cpp).
struct NotificationPump;

using ApprovalSender = support::async::OneshotSender<caps::ApprovalDecision>;
using QuestionSender = support::async::OneshotSender<std::vector<std::string>>;

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(std::string session_id, store::SqliteStore store, HarnessConfig config,
              std::optional<diagnostics::Recorder> diagnostics, HarnessSettings settings,
              boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking);

  // --- construction, broadcast, tasks (core.cpp) ---
  void start_tasks(std::shared_ptr<SharedBridge> bridge,
                   std::optional<caps::CreateSessionResult> prepared);
  void publish(rpc::envelope::Body body);
  void publish_event(rpc::Event event) {
    events_published.fetch_add(1, std::memory_order_relaxed);
    publish(std::move(event));
  }
  // Runs the coordinator's hand-over of what was just stored, if it gave one.
  void hand_over_stored() {
    if (auto hand_over = stored_hand_over.copy()) hand_over();
  }
  support::async::BroadcastReceiver<rpc::Envelope> subscribe() const { return events_.subscribe(); }
  // False when the runtime's tasks were aborted: the task never runs.
  bool spawn_task(boost::asio::awaitable<void> task);
  void set_health(std::string health);
  void touch();
  void diagnostic_session_state(diagnostics::State state,
                                std::optional<std::string_view> turn_id = std::nullopt);
  void diagnostic_event(diagnostics::EventKind kind, std::optional<std::string_view> turn_id,
                        std::optional<std::string_view> request_id, diagnostics::State state,
                        std::optional<diagnostics::FailureCode> failure = std::nullopt);
  bool retired() const { return retired_.load(); }
  support::Expected<void, Error> ensure_not_retired() const;
  void retire();
  boost::asio::awaitable<void> retire_async();
  void abort_tasks();
  // Whether the calling thread is one of those running the runtime's own tasks.
  bool on_runtime_thread() const;

  // Runs blocking work on the blocking pool and resumes the calling task afterwards.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> blocking(F&& work) {
    return support::async::offload(blocking_, std::forward<F>(work));
  }

  // --- observation (lifecycle.cpp) ---
  bool has_active_work() const;
  bool bootstrap_settled() const;
  bool idle_for(Clock::duration limit) const;
  // Cancels the running turn and settles the open interactions (blocking); the stops' shared
  // first half, before their wait.
  support::Expected<void, Error> begin_stop();
  support::Expected<void, Error> stop_for_trash(Clock::duration limit);
  boost::asio::awaitable<support::Expected<void, Error>> stop_for_trash_async(
      Clock::duration limit);
  void settle_for_shutdown(std::string_view reason);
  void handle_bridge_disconnect();

  // --- provider session (provider.cpp) ---
  boost::asio::awaitable<support::Expected<std::shared_ptr<BridgeClient>, Error>> adopt_shared(
      std::shared_ptr<SharedBridge> bridge);
  boost::asio::awaitable<support::Expected<void, Error>> ensure_session(
      std::shared_ptr<BridgeClient> client, std::string workspace,
      std::optional<ProviderSession>& cached);
  support::Expected<void, Error> save_session(const ProviderSession& session);  // blocking
  ProviderSession apply_reported_session_state(ProviderSession session,
                                               caps::ListModelsResult reported);  // blocking
  bool adapter_supports_reasoning() const;
  void bind_provider_session(const std::string& provider_session_id);

  // --- run loop (run_loop.cpp) ---
  // The models and the adapter-side session of a session prepared while switching adapters.
  std::optional<ProviderSession> take_prepared(std::optional<caps::CreateSessionResult> prepared);
  // Queues a request for the run loop, starting the loop when none runs; false once the runtime
  // is retired (the request is dropped, and with it any signal it carries).
  bool send_request(RuntimeRequest request);
  // The run loop's start: the bootstrap, then the requests queued meanwhile.
  boost::asio::awaitable<void> start_up(std::shared_ptr<SharedBridge> bridge,
                                        std::optional<ProviderSession> cached);
  // Serves the inbox until it is empty; the loop then ends, and the next request starts it again.
  boost::asio::awaitable<void> serve_queued();
  // Adopts the pooled process and binds the adapter-side session: the client, or none when the
  // process could not be adopted.
  boost::asio::awaitable<std::shared_ptr<BridgeClient>> bootstrap(
      std::shared_ptr<SharedBridge> bridge, std::optional<ProviderSession>& cached);
  // One inbox request.
  boost::asio::awaitable<void> serve(RuntimeRequest request);
  void publish_bootstrap_failure(std::string_view reason);  // blocking

  // --- commands (commands.cpp, turn_start.cpp) ---
  rpc::CommandAck handle_command(RuntimeCommand method, std::string_view device_id,
                                 const rpc::Command& command);
  rpc::CommandAck ack(const rpc::Command& command, rpc::ReplyStatus status,
                      std::optional<rpc::Error> error = std::nullopt) const;
  StoreResult<store::AppliedCommand> commit_command(std::string_view device_id,
                                                    std::string_view command_id, const Item& item);
  rpc::CommandAck on_turn_start(std::string_view device_id, const rpc::Command& command);
  rpc::CommandAck on_turn_cancel(std::string_view device_id, const rpc::Command& command);
  rpc::CommandAck on_approval_answer(std::string_view device_id, const rpc::Command& command);
  rpc::CommandAck on_question_answer(std::string_view device_id, const rpc::Command& command);
  rpc::CommandAck on_permissions_set(std::string_view device_id, const rpc::Command& command);

  // --- queries (queries.cpp) ---
  rpc::QueryReply handle_query(RuntimeQuery method, rpc::Query query);

  // --- settlement (settlement.cpp); all blocking ---
  bool turn_is_unsettled(std::string_view turn_id) const;
  std::optional<DispatchWatch> settle_turn_result(const std::string& turn_id,
                                                  const TurnOutcome& outcome, bool not_started);
  bool settle_turn_out_of_band(const std::string& turn_id, const Item& item);
  void fail_turn(const std::string& turn_id, std::string_view message);
  void finish_settled_turn(const std::string& turn_id);
  void commit_turn_settlement(const Item& item);

  // --- interactions (interactions.cpp); blocking, callers hold `transition` ---
  void settle_pending_approvals_with(caps::ApprovalDecision decision);
  void settle_pending_questions();
  void retry_terminal_interaction_cleanup();  // blocking, takes its own locks
  // Whether that retry has anything to do; a look that tells no waiter.
  bool has_deferred_cleanup() const;
  // Starts the deferred clean-up unless it is running already: called whenever a terminal item
  // is left to retry. A runtime with nothing to retry keeps no task, timer or frame for it.
  void schedule_cleanup();
  // The deferred clean-up's check before it ends: true when nothing is left to retry and no
  // other start of the task is due; false when it must go on.
  bool end_cleanup();

  // --- notifications (pump.cpp) ---
  // Starts the pump on the client's notifications. It runs while messages wait and ends once none
  // does, to be started again by the next one (or the bridge's close): an idle runtime keeps no
  // task or frame for it, only its place in the broadcast.
  void start_pump(std::shared_ptr<BridgeClient> client,
                  support::async::BroadcastReceiver<Notification> notifications,
                  std::shared_ptr<ContentGate> gate);
  // One run of the pump: every message waiting, in order.
  boost::asio::awaitable<void> pump(std::shared_ptr<NotificationPump> pump);
  // Waits for the next message without a task; `pump` is the state the next run takes.
  void await_notification(const std::shared_ptr<NotificationPump>& pump);
  // The runtime's tasks are aborted: a pump waiting for its next message ends.
  void stop_pump();
  StoreResult<rpc::Event> commit_append(const Item& item);  // blocking
  void push_content(std::string_view item_id, std::string_view channel, std::string_view text);
  // Has the client's reader hand this runtime's content messages out as live frames the moment
  // it reads them, for as long as the runtime lives and is not retired; a frame behind store
  // work of the pump waits in `gate` for it.
  void forward_content(const std::shared_ptr<BridgeClient>& client,
                       std::shared_ptr<ContentGate> gate);
  void validate_item(const Item& item);
  void validate_content(std::string_view item_id);
  void validate_turn_start(std::string_view turn_id);
  void validate_turn_settle(std::string_view turn_id);
  void handle_notification_lag(std::uint64_t skipped);  // blocking
  // Starts the task that serves an approval or question request owned by this runtime.
  void hand_off_interaction(const std::shared_ptr<BridgeClient>& client, std::string_view method,
                            const std::string& request_id, const support::json::Value& message,
                            const std::optional<std::string>& snapshot);

  // --- turn execution (turns.cpp) ---
  boost::asio::awaitable<void> run_turn(std::shared_ptr<BridgeClient> client,
                                        ProviderSession session, std::string turn_id,
                                        TurnExecution execution);
  std::optional<DispatchSender> try_begin_provider_turn(const std::string& turn_id);

  // --- fields ---
  const std::string session_id;
  mutable store::SqliteStore store;  // a shared handle; its operations are not const
  const HarnessConfig config;
  const std::optional<diagnostics::Recorder> diagnostics;
  const HarnessSettings settings;

  // The run loop's requests. An idle runtime runs no loop: the loop is started by the request that
  // finds none running and ends once the inbox is empty; the bootstrap holds the loop's turn
  // from the start, so what comes meanwhile waits for it.
  support::async::ServedQueue<RuntimeRequest> inbox{true};
  // What the run loop keeps between requests: the adopted client (none when the adoption failed)
  // and the provider session last set up. Only the loop touches them; the inbox's lock orders
  // one run of the loop before the next.
  struct Serving {
    std::shared_ptr<BridgeClient> client;
    std::optional<ProviderSession> cached;
  };
  Serving serving;

  support::Mutex transition;  // see support/lock_order.hpp
  // The four values of has_active_work() tell `work_changes` when they were touched.
  WorkChanges work_changes;
  Guarded<std::optional<ActiveTurn>> active_turn{work_changes};
  Guarded<TurnSet> settled_turns;
  Guarded<TurnSet> started_turns;
  Guarded<std::map<std::string, Item, std::less<>>> turn_cleanup_items{work_changes};
  Guarded<std::map<std::string, ApprovalSender, std::less<>>> pending_approvals{work_changes};
  Guarded<std::map<std::string, QuestionSender, std::less<>>> pending_questions{work_changes};
  Guarded<std::set<std::string, std::less<>>> approval_cleanup;
  Guarded<std::set<std::string, std::less<>>> question_cleanup;
  Guarded<RuntimeInfo> info;
  Guarded<caps::ListModelsResult> models;
  Guarded<adapter_protocol::grammar::GrammarTracker> grammar;
  Guarded<std::optional<std::string>> provider_session_id;
  Guarded<std::optional<ProviderSession>> provider_session;
  Guarded<agent_protocol_core::multi::hub::StreamSequencer> sequencer;
  Guarded<Clock::time_point> last_activity;
  // The pump's position in the bridge's notifications (all of them once it has ended), so that
  // a turn is settled only after what the adapter sent before the turn's reply is stored. The
  // pump wakes `pump_progress` only once it reaches `pump_wanted`, the position a turn waits for.
  std::atomic<std::uint64_t> pump_seen{0};
  std::atomic<std::uint64_t> pump_wanted{std::numeric_limits<std::uint64_t>::max()};
  support::async::WatchSender<std::uint64_t> pump_progress{0};
  // Stored-event notices broadcast so far, so that the pump's writes know when one of theirs
  // stored an event; and who hands such an event over on the thread that stored it
  // (HarnessRuntime::on_event_stored).
  std::atomic<std::uint64_t> events_published{0};
  Guarded<std::function<void()>> stored_hand_over;
  void pump_reached(std::uint64_t position) {
    pump_seen.store(position);
    if (position >= pump_wanted.load()) pump_progress.send(position);
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor blocking_;
  support::async::BroadcastSender<rpc::Envelope> events_;
  support::async::TaskSet tasks_;
  // Set once the adapter is adopted; taken away when the runtime's tasks are aborted, which ends
  // the pump's wait.
  std::atomic<std::shared_ptr<NotificationPump>> pump_;
  std::atomic<bool> retired_{false};
  std::atomic<bool> cleanup_running_{false};
};

}  // namespace orbivel_agent::harness::runtime
