// The runtime's public handle: construction, and the calls the coordinator makes.
#include "harness/runtime/harness_runtime.hpp"

#include <thread>

#include <boost/asio/this_coro.hpp>

#include "harness/runtime/core.hpp"
#include "store/permission_policy.hpp"
#include "support/async/task_set.hpp"

namespace orbivel_agent::harness::runtime {

// Without a `prepared` session, two store repairs run before the core exists, and a failure in
// either returns its error with no task started. Both use `start.store` and `start.session_id`, so
// they must stay ahead of the moves further down.
support::Expected<std::shared_ptr<HarnessRuntime>, store::StoreError> HarnessRuntime::start(
    RuntimeStart start) {
  if (!start.prepared) {
    // The applied policy belonged to the previous adapter session: it is applied again.
    auto cleared = store::invalidate_permission_policy_apply(start.store, start.session_id);
    SUPPORT_RETURN_IF_ERROR(cleared);
    // A turn left open by an earlier run is dealt with here, before the new core's tasks can touch
    // the same session's records.
    auto recovered = recover_interrupted_turn(start.store, start.session_id);
    SUPPORT_RETURN_IF_ERROR(recovered);
  }
  auto core = std::make_shared<RuntimeCore>(std::move(start.session_id), std::move(start.store),
                                            std::move(start.config), std::move(start.diagnostics),
                                            start.settings, std::move(start.executor),
                                            std::move(start.blocking));
  // Tasks start only once a shared_ptr owns the core, because the core calls shared_from_this() to
  // hand itself to them; doing this inside the core's constructor would throw.
  core->start_tasks(std::move(start.bridge), std::move(start.prepared));
  return std::shared_ptr<HarnessRuntime>(new HarnessRuntime(std::move(core)));
}

HarnessRuntime::HarnessRuntime(std::shared_ptr<RuntimeCore> core) : core_(std::move(core)) {}

// Only the tasks are aborted here: nothing is stopped, settled or retired. A caller that needs
// those steps must run them before dropping the handle, as shut_down does.
HarnessRuntime::~HarnessRuntime() {
  core_->abort_tasks();
}

// The reference points into the core, so it must not be kept beyond the handle's life.
const std::string& HarnessRuntime::session_id() const {
  return core_->session_id;
}

agent_protocol_contracts::rpc::CommandAck HarnessRuntime::handle_command(
    RuntimeCommand method, std::string_view device_id,
    const agent_protocol_contracts::rpc::Command& command) {
  return core_->handle_command(method, device_id, command);
}

agent_protocol_contracts::rpc::QueryReply HarnessRuntime::handle_query(
    RuntimeQuery method, agent_protocol_contracts::rpc::Query query) {
  return core_->handle_query(method, std::move(query));
}

support::async::BroadcastReceiver<agent_protocol_contracts::rpc::Envelope>
HarnessRuntime::subscribe() const {
  return core_->subscribe();
}

// The temporary guard lasts to the end of the statement, so the callback is replaced under its
// lock. There is one slot: a second call replaces the first callback.
void HarnessRuntime::on_event_stored(std::function<void()> hand_over) {
  *core_->stored_hand_over.lock() = std::move(hand_over);
}

std::optional<std::string> HarnessRuntime::provider_session_id() const {
  return core_->provider_session_id.copy();
}

bool HarnessRuntime::has_active_work() const {
  return core_->has_active_work();
}

bool HarnessRuntime::bootstrap_settled() const {
  return core_->bootstrap_settled();
}

bool HarnessRuntime::idle_for(Duration limit) const {
  return core_->idle_for(limit);
}

support::Expected<void, Error> HarnessRuntime::stop_for_trash(Duration limit) {
  return core_->stop_for_trash(limit);
}

boost::asio::awaitable<support::Expected<void, Error>> HarnessRuntime::stop_for_trash_async(
    Duration limit) {
  // The local copy keeps the core alive across the suspension even if the handle is destroyed
  // meanwhile. An asio awaitable starts lazily, so the handle itself must still exist when the
  // result is first awaited.
  auto core = core_;
  co_return co_await core->stop_for_trash_async(limit);
}

void HarnessRuntime::settle_for_shutdown(std::string_view reason) {
  core_->settle_for_shutdown(reason);
}

// `reason` is taken by value because the coroutine outlives the call expression; a string_view
// could dangle by the time the work runs. The lambda may capture by reference, since this frame
// stays suspended until blocking() completes.
boost::asio::awaitable<void> HarnessRuntime::settle_for_shutdown_async(std::string reason) {
  auto core = core_;
  co_await core->blocking([&] { core->settle_for_shutdown(reason); });
}

void HarnessRuntime::handle_bridge_disconnect() {
  core_->handle_bridge_disconnect();
}

void HarnessRuntime::retire() {
  core_->retire();
}

boost::asio::awaitable<void> HarnessRuntime::retire_async() {
  auto core = core_;
  co_await core->retire_async();
}

// Stops each runtime on its own thread, so the limits run side by side: three runtimes with a
// limit of 5 s wait about 5 s together, not up to 15 s in turn. Pointers must not be null.
void shut_down(const std::vector<std::shared_ptr<HarnessRuntime>>& runtimes,
               HarnessRuntime::Duration limit) {
  std::vector<std::thread> stops;
  stops.reserve(runtimes.size());
  for (const auto& runtime : runtimes) {
    stops.emplace_back([runtime, limit] {
      // Settling is the fallback for a stop that failed, with the stop's error message as the
      // reason. Retiring follows in both cases and has to come last.
      if (auto stopped = runtime->stop_for_trash(limit); !stopped) {
        runtime->settle_for_shutdown(stopped.error().message);
      }
      runtime->retire();
    });
  }
  // Every thread must be joined before the vector goes away, as destroying a joinable std::thread
  // terminates the process.
  for (auto& stop : stops) stop.join();
}

namespace {

// Same order as in shut_down: stop, settle if that failed, retire. The shared_ptr is a by-value
// parameter, so the coroutine frame owns the runtime through all three waits.
boost::asio::awaitable<void> shut_down_one(std::shared_ptr<HarnessRuntime> runtime,
                                           HarnessRuntime::Duration limit) {
  auto stopped = co_await runtime->stop_for_trash_async(limit);
  if (!stopped) co_await runtime->settle_for_shutdown_async(stopped.error().message);
  co_await runtime->retire_async();
}

}  // namespace

boost::asio::awaitable<void> shut_down_async(std::vector<std::shared_ptr<HarnessRuntime>> runtimes,
                                             HarnessRuntime::Duration limit) {
  // The stops run as tasks on the caller's executor instead of one thread each, and join() holds
  // this coroutine until they have finished.
  support::async::TaskSet stops(co_await boost::asio::this_coro::executor);
  for (const auto& runtime : runtimes) stops.spawn(shut_down_one(runtime, limit));
  co_await stops.join();
}

}  // namespace orbivel_agent::harness::runtime
