// Construction of the runtime's state, its broadcast, its task list and its health.
#include "harness/runtime/core.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/async/join_blocking.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_agent::harness::runtime {
namespace asio = boost::asio;

namespace {

std::optional<diagnostics::Component> component_of(std::string_view adapter_id) {
  using diagnostics::Component;
  if (adapter_id == "codex") return Component::AdapterCodex;
  if (adapter_id == "cursor") return Component::AdapterCursor;
  if (adapter_id == "opencode") return Component::AdapterOpencode;
  if (adapter_id == "claude-code") return Component::AdapterClaudeCode;
  return std::nullopt;
}

// Runs from the first terminal item left to retry until none is left, one pass a period. Holds
// the runtime only while a pass runs, so a released runtime is never kept alive by it.
// (Lambdas inside co_await expressions capture by reference only: g++ 12 destroys a capturing
// closure temporary there twice.)
asio::awaitable<void> deferred_cleanup(std::weak_ptr<RuntimeCore> weak, Clock::duration period) {
  for (;;) {
    if (!co_await support::async::sleep_for(period)) co_return;
    auto core = weak.lock();
    if (!core) co_return;
    if (core->has_deferred_cleanup()) {
      co_await core->blocking([&] { core->retry_terminal_interaction_cleanup(); });
    }
    if (core->end_cleanup()) co_return;
  }
}

// Whether `executor` is one of `Context`'s (plain or keeping its context busy) and the calling
// thread is running that context.
template <typename Context>
bool running_in(const asio::any_io_executor& executor) {
  using Plain = typename Context::executor_type;
  using Tracked = std::decay_t<decltype(asio::require(std::declval<Plain>(),
                                                      asio::execution::outstanding_work.tracked))>;
  if (const auto* plain = executor.target<Plain>()) return plain->running_in_this_thread();
  if (const auto* tracked = executor.target<Tracked>()) return tracked->running_in_this_thread();
  return false;
}

}  // namespace

RuntimeCore::RuntimeCore(std::string session_id_, store::SqliteStore store_, HarnessConfig config_,
                         std::optional<diagnostics::Recorder> diagnostics_,
                         HarnessSettings settings_, asio::any_io_executor executor,
                         asio::any_io_executor blocking)
    : session_id(std::move(session_id_)),
      store(std::move(store_)),
      config(std::move(config_)),
      diagnostics(std::move(diagnostics_)),
      settings(settings_),
      sequencer(agent_protocol_core::multi::hub::StreamSequencer(session_id)),
      last_activity(Clock::now()),
      executor_(executor),
      blocking_(std::move(blocking)),
      events_(settings.runtime_broadcast_capacity),
      tasks_(std::move(executor)) {}

void RuntimeCore::start_tasks(std::shared_ptr<SharedBridge> bridge,
                              std::optional<caps::CreateSessionResult> prepared) {
  diagnostic_session_state(diagnostics::State::Starting);
  spawn_task(start_up(std::move(bridge), take_prepared(std::move(prepared))));
}

void RuntimeCore::schedule_cleanup() {
  if (cleanup_running_.exchange(true)) return;
  spawn_task(deferred_cleanup(weak_from_this(), settings.cleanup_interval));
}

bool RuntimeCore::end_cleanup() {
  if (has_deferred_cleanup()) return false;
  cleanup_running_.store(false);
  // An item left between the look and the store saw the task running and started none: this
  // one carries on for it, unless a new start has come first.
  return !has_deferred_cleanup() || cleanup_running_.exchange(true);
}

void RuntimeCore::publish(rpc::envelope::Body body) {
  if (retired()) return;
  rpc::Envelope envelope;
  envelope.protocol_major = rpc::kProtocolMajor;
  envelope.protocol_minor = rpc::kProtocolMinor;
  envelope.body = std::move(body);
  events_.send(std::move(envelope));
}

bool RuntimeCore::spawn_task(asio::awaitable<void> task) {
  // A retired runtime's task set refuses the task; its captured state is released with it.
  return tasks_.spawn(std::move(task));
}

void RuntimeCore::set_health(std::string health) {
  // A retired runtime answers from its last state; the ends of its aborted tasks (the adapter
  // client they close, say) are not news about the adapter.
  if (retired()) return;
  info.lock()->health = std::move(health);
  touch();
}

void RuntimeCore::touch() {
  *last_activity.lock() = Clock::now();
}

void RuntimeCore::diagnostic_session_state(diagnostics::State state,
                                           std::optional<std::string_view> turn_id) {
  if (!diagnostics) return;
  diagnostics->set_session(session_id, state, turn_id, component_of(config.harness));
  diagnostics::EventFields fields;
  fields.session_id = session_id;
  fields.turn_id = turn_id;
  fields.state = state;
  diagnostics->event(diagnostics::EventKind::SessionStateChanged, fields);
}

void RuntimeCore::diagnostic_event(diagnostics::EventKind kind,
                                   std::optional<std::string_view> turn_id,
                                   std::optional<std::string_view> request_id,
                                   diagnostics::State state,
                                   std::optional<diagnostics::FailureCode> failure) {
  if (!diagnostics) return;
  diagnostics::EventFields fields;
  fields.session_id = session_id;
  fields.turn_id = turn_id;
  fields.request_id = request_id;
  fields.state = state;
  fields.failure_code = failure;
  diagnostics->event(kind, fields);
}

support::Expected<void, Error> RuntimeCore::ensure_not_retired() const {
  if (retired()) return support::unexpected(std::string(kRetired));
  return {};
}

void RuntimeCore::abort_tasks() {
  retired_.store(true);
  // Requests still queued are dropped with their signals: no loop will serve them.
  inbox.close();
  tasks_.abort_all();
  stop_pump();
}

void RuntimeCore::retire() {
  abort_tasks();
  // On one of the runtime's own threads the aborted tasks could not finish while it waits.
  if (on_runtime_thread()) return;
  // An aborted task ends at its next wait; blocking work it is doing finishes first.
  support::async::join_blocking(tasks_);
}

asio::awaitable<void> RuntimeCore::retire_async() {
  abort_tasks();
  co_await tasks_.join();
}

bool RuntimeCore::on_runtime_thread() const {
  return running_in<asio::io_context>(executor_) || running_in<asio::thread_pool>(executor_);
}

}  // namespace orbivel_agent::harness::runtime
