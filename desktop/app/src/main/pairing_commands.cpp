/*
 * Connects the page's pairing, account and device access commands to the account state, the
 * pairing state and the local agent. Two factories build what the commands and the agent rely on:
 * the linking host, which reports registration events and pauses between steps, and the pairing
 * state, which reaches updates, windows and the supervisor through callbacks. Registration comes
 * last, since its handlers copy shared pointers out of the assembled parts.
 */
#include "main/pairing_commands.hpp"

#include <chrono>
#include <utility>

#include "account/linking.hpp"
#include "host/shell_environment.hpp"
#include "main/agent_commands.hpp"
#include "main/update_state.hpp"
#include "pairing/owner_view.hpp"
#include "pairing/pairing.hpp"
#include "shell/window.hpp"
#include "supervisor/discovery.hpp"
#include "supervisor/supervisor.hpp"
#include "support/async/timeout.hpp"
#include "support/async/watch.hpp"

namespace orbivel_desktop::main {
namespace {

namespace asio = boost::asio;
namespace access = computers::access;
namespace json = support::json;

bool registration_closed(const bool& closing) {
  return closing;
}

// The agent program's fingerprint from its paths query, for when no agent runs.
asio::awaitable<std::optional<std::string>> paths_fingerprint() {
  // Three cases end without a fingerprint: no bundled program, a failed query, or a record that
  // carries none. The caller cannot tell them apart.
  auto executable = supervisor::bundled_binary(application_directories(), "orbivel");
  if (!executable) co_return std::nullopt;
  // Named before the wait: a temporary made inside a co_await expression is destroyed twice.
  supervisor::PathsQuerySettings settings{std::chrono::seconds(30),
                                          host::shell_environment::host_environment()};
  auto record = co_await supervisor::query_paths(*executable, std::move(settings));
  if (!record) co_return std::nullopt;
  co_return record->local_fingerprint;
}

// Gives the access functions two sources: the supervisor's current connection and the fingerprint
// query above. The closure shares ownership of the supervisor, so it stays valid for as long as
// the returned agent does.
std::shared_ptr<access::LocalAgent> local_agent(
    std::shared_ptr<supervisor::AgentSupervisor> owned) {
  auto agent = std::make_shared<access::LocalAgent>();
  agent->current_connection =
      [owned]() -> asio::awaitable<std::optional<supervisor::AgentConnection>> {
    co_return co_await owned->current_connection();
  };
  agent->paths_fingerprint = paths_fingerprint;
  return agent;
}

// The callbacks copy the update state and supervisor pointers at this moment, so both must already
// be set in the parts. The app is borrowed by reference and must outlive the host.
pairing::PairingHost pairing_host(const Parts& parts, PairingCommandSettings settings) {
  shell::App& app = *parts.app;
  pairing::PairingHost host;
  host.hold_operation = [updates = parts.updates]() -> asio::awaitable<std::shared_ptr<void>> {
    // The returned pointer is the lock: the operation stays held until its last copy is dropped.
    // Closing is tested after the wait because it may have begun meanwhile; the null result then
    // releases a guard already taken.
    auto guard = co_await updates->operation.lock();
    if (!guard || updates->closing) co_return std::shared_ptr<void>();
    co_return std::make_shared<support::async::AsyncLock::Guard>(std::move(*guard));
  };
  if (settings.window_visible) {
    // A visibility check supplied in the settings replaces the window lookup entirely.
    host.window_visible = std::move(settings.window_visible);
  } else {
    host.window_visible = [&app](std::string label) -> asio::awaitable<std::optional<bool>> {
      // Made apart from the co_await: g++ 12 destroys a closure made inside one twice.
      auto asked = app.run_on_main([&app, label]() -> std::optional<bool> {
        shell::Window* window = app.window(label);
        if (!window) return std::nullopt;
        return window->visible();
      });
      // Two layers are unwrapped here: the outer one is empty when the main-thread call gave no
      // answer, the inner one when no window has that label. Both reach the caller as an empty
      // optional, distinct from false for a hidden window.
      auto visible = co_await std::move(asked);
      if (!visible) co_return std::nullopt;
      co_return *visible;
    };
  }
  host.start_agent = [supervisor = parts.agent, on_listener = settings.invite_on_listener]()
      -> asio::awaitable<support::Result<supervisor::AgentConnection>> {
    auto connection = co_await supervisor->start();
    // The listen address stands in only when the option is on and the agent reported no LAN
    // addresses. With an empty list and listen address A the list becomes {A}; a list already
    // holding B stays {B}. A failed start passes through unchanged.
    if (connection && on_listener && connection->lan_addresses.empty() &&
        connection->listen_address) {
      connection->lan_addresses = {*connection->listen_address};
    }
    co_return connection;
  };
  return host;
}

}  // namespace

// The app is captured by reference and must outlive the linking host, while the closing state is
// shared.
std::shared_ptr<account::LinkingHost> make_linking(shell::App& app,
                                                   std::shared_ptr<RegistrationClosing> closing) {
  auto linking = std::make_shared<account::LinkingHost>();
  linking->emit = [&app](const json::Value& payload) {
    app.emit(account::kRegistrationEvent, payload);
  };
  // For a five-second pause, a quit after two seconds completes the wait with a value and gives
  // false; with no quit the timeout leaves it empty and gives true.
  linking->pause =
      [closing](std::chrono::steady_clock::duration duration) -> asio::awaitable<bool> {
    auto receiver = closing->closing.subscribe();
    auto closed = receiver.wait_for(registration_closed);
    // The pause ran its length unless the quit began first.
    co_return !(co_await support::async::with_timeout(std::move(closed), duration)).has_value();
  };
  return linking;
}

// Call this once accounts, updates and agent are set in the parts: a null pointer copied here
// would be dereferenced later, when a pairing uses it.
std::shared_ptr<pairing::PairingState> make_pairings(const Parts& parts,
                                                     PairingCommandSettings settings) {
  return std::make_shared<pairing::PairingState>(parts.accounts,
                                                 pairing_host(parts, std::move(settings)));
}

// The parts are read only during registration; each handler keeps its own shared pointers.
void register_pairing_commands(const Parts& parts) {
  Dispatcher& dispatcher = *parts.dispatcher;
  const auto& accounts = parts.accounts;
  const auto& pairings = parts.pairings;
  // The pairing calls take the window from the call itself, not from the page's arguments.
  dispatcher.set_async("desktop_pairing_start", [pairings](Call call) -> asio::awaitable<Result> {
    co_return answer(co_await pairings->start(call.window));
  });
  dispatcher.set_async("desktop_pairing_status", [pairings](Call call) -> asio::awaitable<Result> {
    co_return answer(co_await pairings->status(call.window, call.args.string("id")));
  });
  dispatcher.set_async("desktop_pairing_decide", [pairings](Call call) -> asio::awaitable<Result> {
    co_return answer(co_await pairings->decide(call.window, call.args.string("id"),
                                               call.args.string("requestId"),
                                               call.args.boolean("approve")));
  });
  dispatcher.set_async("desktop_pairing_cancel", [pairings](Call call) -> asio::awaitable<Result> {
    // The page gets null whatever the cancellation found, so this answer does not say whether the
    // id named a pairing.
    co_await pairings->cancel(call.window, call.args.string("id"));
    co_return ok_null();
  });

  dispatcher.set_async("desktop_account_verify", [accounts](Call) -> asio::awaitable<Result> {
    co_return answer(co_await account::verify(*accounts));
  });

  // One local agent object is shared by the handlers below that involve this computer; the others
  // work from the account state alone.
  auto agent = local_agent(parts.agent);
  dispatcher.set_async("desktop_account_computers",
                       [accounts, agent](Call) -> asio::awaitable<Result> {
                         co_return answer(co_await access::account_computers(*accounts, *agent));
                       });
  dispatcher.set_async("desktop_access_devices", [accounts](Call call) -> asio::awaitable<Result> {
    co_return answer(co_await access::devices(*accounts, call.args.string("computerId")));
  });
  dispatcher.set_async("desktop_access_revoke", [accounts](Call call) -> asio::awaitable<Result> {
    co_return answer(co_await access::revoke(*accounts, call.args.string("computerId"),
                                             call.args.string("registrationEpoch"),
                                             call.args.string("grantId")));
  });
  dispatcher.set_async("desktop_access_owner_requests",
                       [accounts, agent](Call) -> asio::awaitable<Result> {
                         co_return answer(co_await access::owner_requests(*accounts, *agent));
                       });
  // The decision passes the binding digest along with the request id, so the page must send back
  // both.
  dispatcher.set_async(
      "desktop_access_decide", [accounts, agent](Call call) -> asio::awaitable<Result> {
        co_return answer(co_await access::decide(*accounts, *agent, call.args.string("requestId"),
                                                 call.args.string("bindingDigest"),
                                                 call.args.boolean("approve")));
      });
  dispatcher.set_async("desktop_local_access_context",
                       [accounts, agent](Call) -> asio::awaitable<Result> {
                         co_return answer(co_await access::local_context(*accounts, *agent));
                       });
  dispatcher.set_async(
      "desktop_local_access_devices", [accounts, agent](Call call) -> asio::awaitable<Result> {
        co_return answer(co_await access::local_devices(*accounts, *agent,
                                                        call.args.string("computerId"),
                                                        call.args.string("registrationEpoch")));
      });
  // Unlike desktop_access_revoke, which takes the same three arguments, this also hands over the
  // local agent.
  dispatcher.set_async("desktop_local_access_revoke",
                       [accounts, agent](Call call) -> asio::awaitable<Result> {
                         co_return answer(co_await access::local_revoke(
                             *accounts, *agent, call.args.string("computerId"),
                             call.args.string("registrationEpoch"), call.args.string("grantId")));
                       });
}

}  // namespace orbivel_desktop::main
