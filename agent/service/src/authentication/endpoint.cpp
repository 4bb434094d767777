// The sign-in endpoint itself: discovery, the request wrapper, the status refresh, the
// notification task and the snapshot. The flow operations are in flows.cpp.
#include "authentication/endpoint.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common.hpp"
#include "support/async/timeout.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::authentication {

namespace {

namespace asio = boost::asio;
namespace json = support::json;
using adapter_protocol::capabilities::AuthMethodsResult;
using adapter_protocol::capabilities::AuthState;
using common::failure;
using common::running;

// Connects to an adapter's sign-in capability and keeps a local copy of its status. `initialize`
// subscribes to notifications, shakes hands, loads methods and status, and then starts
// `notification_task`, which passes `auth_update` messages to `merge`. Requests go through `call`,
// which applies the time limit and decodes the reply but leaves the reaction to its caller. A
// protocol failure on a working endpoint goes to `close_on_error`, which stops the adapter process
// as well. `flow_mutex_` guards the flow and `status_mutex_` the status; code that needs both
// takes the flow's first.
constexpr std::string_view kClientName = "orbivel-auth";
constexpr std::string_view kClientVersion = "0.1.15";
constexpr std::string_view kCapability = "authentication.v1";
constexpr std::size_t kMaxMethods = 32;

constexpr std::string_view kManagementUnavailable = "adapter management unavailable";
constexpr std::string_view kUnavailable = "adapter authentication unavailable";
constexpr std::string_view kInvalidResponse = "invalid authentication response";
constexpr std::string_view kInvalidMethods = "invalid authentication methods";
constexpr std::string_view kInvalidUpdate = "invalid adapter authentication update";

// Ids must be unique and 1 to 128 bytes long, labels 1 to 256 bytes. An empty list is valid, and
// exactly 32 methods still pass.
bool valid_methods(const std::vector<AuthMethod>& methods) {
  if (methods.size() > kMaxMethods) return false;
  std::set<std::string_view> ids;
  for (const auto& m : methods) {
    if (m.id.empty() || m.id.size() > 128 || m.label.empty() || m.label.size() > 256) return false;
    if (!ids.insert(m.id).second) return false;
  }
  return true;
}

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; casting a negative count to unsigned would give a huge time
  // and make every deadline look past.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

support::Expected<AuthStatus, Error> validate_status(AuthStatus status) {
  // Ready implies authenticated, but not the reverse: an adapter may be authenticated and not
  // ready yet.
  if (status.ready && status.state != AuthState::authenticated) {
    return failure("invalid authentication status");
  }
  return status;
}

// `tasks_` is built from the member `executor_`, as the parameter has been moved from. Members are
// initialized in the order of their declaration, so `executor_` has to be declared before
// `tasks_`.
Endpoint::Endpoint(asio::any_io_executor executor, std::string launch_key,
                   std::vector<AuthMethod> methods, std::shared_ptr<harness::SharedBridge> bridge,
                   AuthStatus status, bool supported, EndpointSettings settings)
    : executor_(std::move(executor)),
      launch_key_(std::move(launch_key)),
      methods_(std::move(methods)),
      bridge_(std::move(bridge)),
      supported_(supported),
      settings_(std::move(settings)),
      status_(std::move(status)),
      tasks_(executor_) {}

Endpoint::~Endpoint() = default;

template <typename T>
asio::awaitable<support::Expected<T, Error>> Endpoint::call(std::string method,
                                                            json::Value params) {
  auto reply = co_await support::async::with_timeout(
      bridge_->client()->request(std::move(method), std::move(params)), settings_.request_limit);
  // The outer check catches the timeout, the inner one a failed request. Callers get the same
  // error for both.
  if (!reply || !*reply) co_return failure(kUnavailable);
  auto record = json::read<T>(**reply);
  if (!record) co_return failure(kInvalidResponse);
  co_return std::move(*record);
}

// The template's body is in this file but flows.cpp calls it too, so both result types are
// instantiated here. A further type used there needs its own line, or linking fails.
template asio::awaitable<support::Expected<AuthStatus, Error>> Endpoint::call<AuthStatus>(
    std::string, json::Value);
template asio::awaitable<support::Expected<AuthUpdate, Error>> Endpoint::call<AuthUpdate>(
    std::string, json::Value);

asio::awaitable<support::Expected<std::shared_ptr<Endpoint>, Error>> Endpoint::initialize(
    std::string launch_key, std::shared_ptr<harness::SharedBridge> bridge,
    EndpointSettings settings) {
  // Subscribed before the first request, so no update that the requests cause is missed.
  auto notifications = bridge->client()->subscribe();
  const auto executor = co_await asio::this_coro::executor;

  // The steps run in an inner coroutine so that each early return reaches the one check below,
  // which shuts the client down.
  auto discovered =
      co_await [&]() -> asio::awaitable<support::Expected<std::shared_ptr<Endpoint>, Error>> {
    auto handshake = co_await support::async::with_timeout(
        bridge->initialize(std::string(kClientName), std::string(kClientVersion)),
        settings.request_limit);
    if (!handshake || !*handshake) co_return failure(kManagementUnavailable);
    // A missing capability is no error: the endpoint exists without methods, reports itself
    // unsupported and gets no notification task.
    if (!(**handshake)->has_capability(kCapability)) {
      co_return std::make_shared<Endpoint>(executor, launch_key, std::vector<AuthMethod>{}, bridge,
                                           AuthStatus{}, false, settings);
    }
    auto methods = co_await support::async::with_timeout(
        bridge->client()->request("auth_methods", json::Object{}), settings.request_limit);
    if (!methods || !*methods) co_return failure(kUnavailable);
    auto result = json::read<AuthMethodsResult>(**methods);
    if (!result) co_return failure(kInvalidResponse);
    if (!valid_methods(result->methods)) co_return failure(kInvalidMethods);
    auto endpoint = std::make_shared<Endpoint>(executor, launch_key, std::move(result->methods),
                                               bridge, AuthStatus{}, true, settings);
    auto status = co_await endpoint->call<AuthStatus>("auth_status", json::Object{});
    SUPPORT_CO_RETURN_IF_ERROR(status);
    auto valid = validate_status(std::move(*status));
    SUPPORT_CO_RETURN_IF_ERROR(valid);
    {
      // Nothing else sees the endpoint yet: the lock is there for the analysis.
      support::MutexLock lock(endpoint->status_mutex_);
      endpoint->status_ = std::move(*valid);
    }
    co_return endpoint;
  }();

  if (!discovered) {
    // The process is shared with the provider's sessions; they see it gone and start anew.
    co_await bridge->client()->shutdown();
    co_return discovered;
  }
  auto endpoint = std::move(*discovered);
  if (endpoint->supported_) {
    // The task receives the endpoint as a weak pointer, so it does not keep the endpoint alive.
    endpoint->tasks_.spawn(notification_task(endpoint, bridge, std::move(notifications)));
  }
  co_return endpoint;
}

// Asks the adapter afresh. An unsupported endpoint succeeds without a request, while a failed or
// contradictory answer closes the endpoint for good instead of leaving an old status in place.
asio::awaitable<Result> Endpoint::refresh() {
  if (closed()) co_return failure(kUnavailable);
  if (!supported_) co_return Result{};
  auto status = co_await call<AuthStatus>("auth_status", json::Object{});
  Result result;
  if (!status) {
    result = failure(kUnavailable);
  } else if (auto valid = validate_status(std::move(*status)); !valid) {
    result = support::unexpected(std::move(valid).error());
  } else {
    support::MutexLock lock(status_mutex_);
    status_ = std::move(*valid);
  }
  co_return co_await close_on_error(std::move(result));
}

asio::awaitable<void> Endpoint::notification_task(
    std::weak_ptr<Endpoint> weak, std::shared_ptr<harness::SharedBridge> bridge,
    support::async::BroadcastReceiver<harness::Notification> notifications) {
  using namespace asio::experimental::awaitable_operators;
  auto closed_watch = bridge->client()->closed_watch();
  auto until_closed = [&]() -> asio::awaitable<void> {
    (void)co_await closed_watch.wait_for([](bool closed) { return closed; });
  };
  for (;;) {
    // The first of the two to finish wins and the other is cancelled. Index 0 means the client
    // closed, index 1 that the broadcast delivered a message or an error.
    auto next = co_await (until_closed() || notifications.receive());
    // Locked only after the wait, so an idle task holds no strong reference and ends once the
    // endpoint is gone.
    auto endpoint = weak.lock();
    if (!endpoint) co_return;
    if (next.index() == 0) {
      // The process is already gone, so marking the failure is enough and nothing has to be
      // stopped.
      endpoint->fail();
      co_return;
    }
    auto& received = std::get<1>(next);
    Result outcome;
    if (!received) {
      if (received.error().kind != support::async::BroadcastError::Kind::lagged) {
        outcome = failure(kUnavailable);
      } else {
        // Streaming output of the provider's sessions shares this broadcast: falling behind
        // it is no fault of the adapter's sign-in. Updates may have been lost, so the status
        // is read afresh instead.
        endpoint.reset();
        if (auto again = weak.lock()) {
          auto status = co_await again->call<AuthStatus>("auth_status", json::Object{});
          if (status) {
            if (auto valid = validate_status(std::move(*status))) {
              support::MutexLock lock(again->status_mutex_);
              again->status_ = std::move(*valid);
            } else {
              outcome = support::unexpected(std::move(valid).error());
            }
          } else if (!again->closed()) {
            // Reported only while the endpoint is open. A request that fails because of the
            // closing itself is not counted as a further fault.
            outcome = failure(kUnavailable);
          }
          endpoint = std::move(again);
        } else {
          co_return;
        }
      }
    } else {
      const json::Value& message = **received;
      // Other notifications share this broadcast, so anything that is not an `auth_update` is
      // passed over without an error.
      const json::Value* method = message.find("method");
      if (method == nullptr || method->if_string() == nullptr ||
          *method->if_string() != "auth_update") {
        continue;
      }
      const json::Value* params = message.find("params");
      // Missing parameters are read as a null value, so they take the same path as malformed ones.
      auto update = json::read<AuthUpdate>(params ? *params : json::Value());
      if (!update) {
        outcome = failure(kInvalidUpdate);
      } else {
        // Stale updates come back from `merge` as success; only an update that breaks the rules
        // yields a failure here.
        outcome = endpoint->merge(*update);
      }
    }
    // One bad update ends the task and stops the adapter, since its later updates could not be
    // relied on either.
    if (!outcome) {
      (void)co_await endpoint->close_on_error(std::move(outcome));
      co_return;
    }
  }
}

// Both locks are held together so that flow and status belong to the same moment. `merge` nests
// them in this order too; taking them the other way round could deadlock.
AdapterAuthentication Endpoint::snapshot(const Owner& viewer) const {
  support::MutexLock flow_lock(flow_mutex_);
  support::MutexLock status_lock(status_mutex_);
  AdapterAuthentication state;
  state.schema_version = 1;
  state.supported = supported_;
  state.methods = methods_;
  state.status = status_;
  state.busy = flow_ && running(flow_->update.progress);
  if (supported_) {
    state.credential_change_policy =
        adapter_protocol::capabilities::CredentialChangePolicy::require_no_sessions;
  } else {
    state.unsupported_reason =
        std::string(agent_protocol_contracts::authentication::kUnsupportedReason);
  }
  // Other viewers learn from `busy` that a flow is running, but its details, such as the
  // interaction, go only to its owner.
  if (flow_ && flow_->owner == viewer) state.flow = flow_->update;
  return state;
}

bool Endpoint::busy() const {
  support::MutexLock lock(flow_mutex_);
  return flow_ && running(flow_->update.progress);
}

// Answers from the last status received, without asking the adapter.
bool Endpoint::ready() const {
  support::MutexLock lock(status_mutex_);
  return status_.ready;
}

bool Endpoint::closed() const {
  // The client is asked as well, because the process can end before `fail` has set the flag.
  // Relaxed order is enough, as the flag publishes no other data; status and flow have their own
  // locks.
  return closed_.load(std::memory_order_relaxed) || bridge_->client()->is_closed();
}

void Endpoint::signal() {
  // The value is a mere counter: a new number tells the receivers to look at the state again.
  wakeup_.send(wakeup_.get() + 1);
}

}  // namespace orbivel_agent::authentication
