// The live engine of one active session: it runs the session's turns on a pooled adapter
// process, turns the adapter's notifications into stored history items and live stream frames,
// and answers the session's commands and queries.
//
// The coordinator starts one runtime per active session on a bridge borrowed from the pool,
// subscribes to its broadcast for delivery, hands it the session's commands and queries, and
// retires it when it lets the session go. What the runtime stores is the durable truth; its
// broadcast only carries live frames and the news that an event was stored.
//
// Threads: the runtime's own tasks (run loop, notification pump, one per turn, cancel and
// interaction, the deferred clean-up) run on `executor` and do their store work on `blocking`.
// Commands, queries and the lifecycle operations are synchronous and touch the store: call them
// where blocking is allowed, never on an I/O thread. None of them waits for the adapter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter_protocol/session.hpp"
#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "data_directory/error.hpp"
#include "diagnostics/recorder.hpp"
#include "harness/config.hpp"
#include "harness/runtime/methods.hpp"
#include "harness/settings.hpp"
#include "harness/shared_bridge.hpp"
#include "store/error.hpp"
#include "store/sqlite_store.hpp"
#include "support/async/broadcast.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::harness::runtime {

class RuntimeCore;

struct RuntimeStart {
  std::string session_id;
  store::SqliteStore store;
  HarnessConfig config;
  // The session's adapter process, already started by the pool.
  std::shared_ptr<SharedBridge> bridge;
  std::optional<diagnostics::Recorder> diagnostics;
  // An adapter-side session the coordinator created while moving an empty session to another
  // adapter; it then also wrote the session's harness row. Absent in every other case.
  std::optional<adapter_protocol::capabilities::CreateSessionResult> prepared;
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  HarnessSettings settings;
};

class HarnessRuntime {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Builds the runtime and starts its run loop and deferred clean-up. Without a prepared
  // session it first forgets the permission policy applied to the previous adapter session and
  // settles what a previous run of the agent left open (recover_interrupted_turn); the first
  // failure of either is returned and nothing is started.
  static support::Expected<std::shared_ptr<HarnessRuntime>, store::StoreError> start(
      RuntimeStart start);

  HarnessRuntime(const HarnessRuntime&) = delete;
  HarnessRuntime& operator=(const HarnessRuntime&) = delete;
  // Aborts the runtime's tasks (as `retire` does, without waiting for them).
  ~HarnessRuntime();

  const std::string& session_id() const;

  // One of the runtime's commands: the complete acknowledgement, refusals included. A turn is
  // admitted and queued here; it runs on.
  agent_protocol_contracts::rpc::CommandAck handle_command(
      RuntimeCommand method, std::string_view device_id,
      const agent_protocol_contracts::rpc::Command& command);

  // One of the runtime's queries, answered from its state and the store; the adapter is never
  // asked.
  agent_protocol_contracts::rpc::QueryReply handle_query(
      RuntimeQuery method, agent_protocol_contracts::rpc::Query query);

  // Event envelopes (an event was stored) and StreamChunk envelopes (live content) published
  // from now on; a receiver more than 1024 behind is told how many it missed.
  support::async::BroadcastReceiver<agent_protocol_contracts::rpc::Envelope> subscribe() const;

  // Runs `hand_over` on the thread that has just stored an event of the adapter's notifications
  // and broadcast its notice, before that thread's next store work and before the content
  // frames that waited for the event leave: the store is free there, so the event can reach the
  // devices at once. It must take no lock the runtime holds and must not wait for the runtime.
  // Replaces the one given before; an empty one stops it.
  void on_event_stored(std::function<void()> hand_over);

  // The adapter-side session the runtime is bound to, once there is one.
  std::optional<std::string> provider_session_id() const;

  // Observation for the coordinator's reaper and gates.
  bool has_active_work() const;    // a turn, an open approval or question, a turn item to store
  bool bootstrap_settled() const;  // the start-up against the adapter ended, well or not
  bool idle_for(Duration limit) const;

  // Before the session goes to Trash or the agent stops: cancels the running turn (the adapter
  // is asked once the turn's start was written), settles open approvals ("cancel_turn") and
  // questions (no answers) in the store, then waits up to `limit` until nothing is active.
  // Fails with "session did not stop before the 30-second timeout" (whatever the limit) or
  // "session runtime is unavailable". Blocks the calling thread; on one of the runtime's own
  // I/O threads it refuses at once ("cannot synchronously stop a session on a single-thread
  // runtime"), since the tasks it waits for would need that thread.
  support::Expected<void, Error> stop_for_trash(Duration limit);
  // The same as a wait of the calling coroutine: the store work runs on the blocking pool and no
  // thread is held while the turn winds down.
  boost::asio::awaitable<support::Expected<void, Error>> stop_for_trash_async(Duration limit);

  // After a failed stop at shutdown: the running turn is stored cancelled with `reason`, and
  // open approvals and questions are settled. Touches the store: the awaitable form does that
  // on the blocking pool.
  void settle_for_shutdown(std::string_view reason);
  boost::asio::awaitable<void> settle_for_shutdown_async(std::string reason);

  // The pooled adapter connection is gone: health "adapter connection closed", the running turn
  // fails with that text.
  void handle_bridge_disconnect();

  // Aborts every task of the runtime and waits for them to end; afterwards nothing is stored,
  // published or started, and commands are refused. A second call returns at once. Blocks the
  // calling thread, except on one of the runtime's own I/O threads, where it only aborts.
  void retire();
  // The same, waiting as the calling coroutine.
  boost::asio::awaitable<void> retire_async();

 private:
  explicit HarnessRuntime(std::shared_ptr<RuntimeCore> core);
  std::shared_ptr<RuntimeCore> core_;
};

// The agent's shutdown of its live runtimes: each is stopped within `limit`, settled with the
// stop's failure when that failed, and retired. The runtimes go through this all at once, so
// the whole takes about one `limit`, not one per runtime. The blocking form runs each on a
// thread of its own; the awaitable form runs each as a task of the calling coroutine's executor.
void shut_down(const std::vector<std::shared_ptr<HarnessRuntime>>& runtimes,
               HarnessRuntime::Duration limit);
boost::asio::awaitable<void> shut_down_async(std::vector<std::shared_ptr<HarnessRuntime>> runtimes,
                                             HarnessRuntime::Duration limit);

// Settles in the store what a previous run of the agent left open for the session: every turn
// still running and the stored active turn fail with "agent restarted", activity they left
// running is closed, and pending approvals and questions are settled. A second run appends
// nothing. The first store failure ends it (what was appended stays).
store::StoreResult<void> recover_interrupted_turn(const store::SqliteStore& store,
                                                  std::string_view session_id);

// "turn-" and the lowercase hex SHA-256 of the compact JSON array [session, device, command]:
// the same command of the same device in the same session always names the same turn.
std::string turn_id_for(std::string_view session_id, std::string_view device_id,
                        std::string_view command_id);

}  // namespace orbivel_agent::harness::runtime
