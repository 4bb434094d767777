// Signing the user in to a coding-agent provider through its adapter.
//
// One endpoint per provider speaks the adapter's optional sign-in capability over the
// provider's pooled adapter process, the same process its sessions and model discovery use.
// It learns the adapter's methods and status when it is made, applies the adapter's
// "auth_update" notifications, and runs at most one sign-in flow at a time: start, the
// interactions the adapter offers (a browser address, a device code, a secret to type), the
// owner's answers, cancellation and expiry.
//
// A flow belongs to the connection that started it (device id and connection number); only
// that connection sees it in snapshots, answers or cancels it, and its flow is cancelled when it
// closes. When the adapter breaks the sign-in rules, or a sign-in request fails, the endpoint
// fails: it closes for good and stops the adapter process (its users see the bridge closed and
// the coordinator starts a new one on next use).
//
// Answers carry secrets: they are sent to the adapter and dropped, never logged or kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter_protocol/auth.hpp"
#include "agent_protocol_contracts/adapter_auth.hpp"
#include "data_directory/error.hpp"
#include "harness/shared_bridge.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/lock.hpp"
#include "support/async/task_set.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::authentication {

using adapter_protocol::capabilities::AuthMethod;
using adapter_protocol::capabilities::AuthProgress;
using adapter_protocol::capabilities::AuthResponse;
using adapter_protocol::capabilities::AuthStatus;
using adapter_protocol::capabilities::AuthUpdate;
using agent_protocol_contracts::authentication::AdapterAuthentication;

using Result = support::Expected<void, Error>;

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t now_ms();

struct EndpointSettings {
  // Every adapter request of the endpoint, the handshake included.
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(15);
  // A flow's deadline from its start; the adapter may shorten it, never extend it.
  std::uint64_t flow_lifetime_ms = 600'000;
  // The wall clock of deadlines; tests set their own.
  std::function<std::uint64_t()> clock = now_ms;
};

// The connection that started a flow.
struct Owner {
  std::string device_id;
  std::uint64_t connection = 0;
  bool operator==(const Owner&) const = default;
};

struct Flow {
  Owner owner;
  AuthUpdate update;
  std::set<std::string> answered;  // interaction ids the owner has answered
};

// The interaction address rule: https, or http to localhost, 127.0.0.0/8 or [::1]; a host and
// no user information; no control character; at most 8,192 bytes.
bool valid_authentication_url(std::string_view url);

// A ready status must be an authenticated one: "invalid authentication status" otherwise.
support::Expected<AuthStatus, Error> validate_status(AuthStatus status);

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Discovers the adapter's sign-in methods and status on `bridge`; `launch_key` is the
  // fingerprint of the launch the bridge was started from. A discovery failure stops the
  // adapter process and makes no endpoint. Tasks of the endpoint run on the caller's executor.
  static boost::asio::awaitable<support::Expected<std::shared_ptr<Endpoint>, Error>>
  initialize(std::string launch_key, std::shared_ptr<harness::SharedBridge> bridge,
             EndpointSettings settings = {});

  ~Endpoint();

  // Re-reads the adapter's status; a failure fails the endpoint.
  boost::asio::awaitable<Result> refresh();

  boost::asio::awaitable<Result> start(std::string method_id, Owner owner);
  boost::asio::awaitable<Result> respond(std::string flow_id, std::string interaction_id,
                                         AuthResponse response, Owner owner);
  boost::asio::awaitable<Result> cancel(std::string flow_id, Owner owner);
  boost::asio::awaitable<Result> logout();
  // Cancels the owner's running flow in the background; returns at once.
  void release_owner(const Owner& owner);
  // Closes the endpoint, stops the adapter process and waits until the endpoint's background
  // tasks (its notification reader, flow expiry, owner releases) have ended; always succeeds.
  // For the endpoint's owner: its own tasks stop the process through `stop_process`.
  boost::asio::awaitable<void> shutdown();

  // The sign-in state as `viewer` may see it: the flow only when the viewer owns it.
  AdapterAuthentication snapshot(const Owner& viewer) const;
  bool busy() const;
  bool ready() const;
  bool closed() const;
  bool supported() const { return supported_; }
  const std::string& launch_key() const { return launch_key_; }
  const std::shared_ptr<harness::SharedBridge>& bridge() const { return bridge_; }

  // Counts every change of the flow slot and every failure, for those who wait for one.
  support::async::WatchReceiver<std::uint64_t> changes() const { return wakeup_.subscribe(); }

  // Applies an adapter update to the running flow; stale or unrelated ones are ignored.
  Result merge(const AuthUpdate& update);
  // Closes the endpoint: the status becomes unknown, a running flow fails "unavailable".
  void fail();

  Endpoint(boost::asio::any_io_executor executor, std::string launch_key,
           std::vector<AuthMethod> methods, std::shared_ptr<harness::SharedBridge> bridge,
           AuthStatus status, bool supported, EndpointSettings settings);

 private:
  template <typename T>
  boost::asio::awaitable<support::Expected<T, Error>> call(std::string method,
                                                           support::json::Value params);
  boost::asio::awaitable<Result> flow_request(std::string method, support::json::Value params,
                                              std::string flow_id, std::string failure);
  boost::asio::awaitable<Result> cancel_internal(std::string flow_id, AuthProgress final);
  boost::asio::awaitable<Result> close_on_error(Result result);
  // Closes the endpoint and stops the adapter process, without waiting for any task.
  boost::asio::awaitable<void> stop_process();
  void signal();

  static boost::asio::awaitable<void> notification_task(
      std::weak_ptr<Endpoint> weak, std::shared_ptr<harness::SharedBridge> bridge,
      support::async::BroadcastReceiver<harness::Notification> notifications);
  static boost::asio::awaitable<void> flow_task(std::weak_ptr<Endpoint> weak, std::string flow_id);
  static boost::asio::awaitable<void> release_task(std::shared_ptr<Endpoint> self,
                                                   std::string flow_id);

  const boost::asio::any_io_executor executor_;  // where the endpoint's tasks run
  const std::string launch_key_;
  const std::vector<AuthMethod> methods_;
  const std::shared_ptr<harness::SharedBridge> bridge_;
  const bool supported_;
  const EndpointSettings settings_;

  support::async::WatchSender<std::uint64_t> wakeup_{0};
  // The flow's lock comes first when both are held (support/lock_order.hpp).
  mutable support::Mutex status_mutex_;
  AuthStatus status_ SUPPORT_GUARDED_BY(status_mutex_);
  mutable support::Mutex flow_mutex_ SUPPORT_ACQUIRED_BEFORE(status_mutex_);
  std::optional<Flow> flow_ SUPPORT_GUARDED_BY(flow_mutex_);
  support::async::AsyncLock operation_lock_;
  std::atomic<bool> closed_{false};
  // The background tasks. A task parked on one of this endpoint's channels when the executor
  // stops would never be freed, so `shutdown` ends them all first. Declared last: it is
  // aborted before the other members go.
  support::async::TaskSet tasks_;
};

}  // namespace orbivel_agent::authentication
