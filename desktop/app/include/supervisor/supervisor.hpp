// The desktop's own agent: started as a child (or found already running under another parent),
// watched for an unexpected exit, stopped in order, and reported to every window.
//
// Everything the supervisor does runs on one strand of the given executor, its readers and
// watcher included, so its waits never race one another across threads. One asynchronous lock
// serialises everything that changes the agent; a start or a stop holds it
// for its whole run, so a second start, a stop or a status query waits for it. Every status
// change is emitted while the lock is held, so windows see the changes in the order they happen.
//
// An owned agent leads a process group of its own. After every exit of an owned agent the group
// receives SIGKILL, which ends whatever the agent left behind. The exit is noticed without reaping
// the leader, and the leader is reaped only after the group was signalled: an unreaped leader's
// group id cannot have been handed to an unrelated group meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/child_process.hpp"
#include "supervisor/discovery.hpp"
#include "supervisor/readers.hpp"
#include "supervisor/records.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::supervisor {

inline constexpr std::string_view kAgentStateEvent = "desktop-agent-state";

// What the windows are told about the agent. Absent texts are written as null.
struct AgentStatus {
  std::string state;
  bool owned = false;
  std::optional<std::string> address;
  std::optional<std::string> fingerprint;
  std::optional<std::string> database_path;  // valid UTF-8 (bad bytes became U+FFFD)
  std::optional<std::string> error;
  std::vector<std::string> recovery_commands;
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

AgentStatus stopped_status();
// A failure that names an agent: its address, fingerprint and database path (null when empty).
AgentStatus failed_status(const AgentConnection& connection, std::string_view database_path,
                          std::string message);

// {"state", "owned", "address", "fingerprint", "databasePath", "error", "recoveryCommands"}, in
// this order.
std::string status_json(const AgentStatus& status);
// The same as a value (for events, whose objects come out in key order).
support::json::Value status_value(const AgentStatus& status);
// {"address", "certPem", "fingerprint", "token", "lanAddresses", "listenAddress",
// "persistentIdentity"}, in this order; the owner credential never leaves the desktop.
std::string connection_json(const AgentConnection& connection);

struct SupervisorSettings {
  ApplicationDirectories directories;
  // The agent's environment; the host environment when not given.
  std::optional<host::Environment> environment;
  std::chrono::steady_clock::duration paths_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration ready_limit = std::chrono::seconds(30);
  // An agent that answers "attached" only reports another agent and must be gone by then.
  std::chrono::steady_clock::duration discovery_exit_limit = std::chrono::seconds(3);
  std::chrono::steady_clock::duration shutdown_limit = std::chrono::seconds(45);
  std::chrono::steady_clock::duration force_stop_limit = std::chrono::seconds(5);
  // How often the exit watcher looks at the owned agent; the lock is free in between.
  std::chrono::steady_clock::duration watch_interval = std::chrono::seconds(1);
  ReadinessSettings readiness;
  DiagnosticSink diagnostics = write_to_standard_error;
};

// What the supervisor needs from the application.
struct SupervisorHooks {
  // Runs the exit watcher and the output readers.
  boost::asio::any_io_executor executor;
  // Runs the blocking read of the agent's runtime record.
  boost::asio::any_io_executor blocking;
  // Sends the status to every window; must not block.
  std::function<void(const AgentStatus&)> emit;
  // Links this computer to the signed-in account through the agent; returns at once.
  std::function<void(const AgentConnection&)> register_local;
};

class AgentSupervisor {
 public:
  AgentSupervisor(SupervisorHooks hooks, SupervisorSettings settings);
  ~AgentSupervisor();
  AgentSupervisor(const AgentSupervisor&) = delete;
  AgentSupervisor& operator=(const AgentSupervisor&) = delete;

  // The running agent's connection: the owned agent that still runs, else a newly launched one
  // (owned, or another parent's that the launch attached to).
  boost::asio::awaitable<support::Result<AgentConnection>> start();
  // Stops the owned agent (an attached one is left running) and forgets every agent.
  boost::asio::awaitable<support::Result<void>> stop();
  // Stop, then start; refused for an agent that another parent started.
  boost::asio::awaitable<support::Result<AgentConnection>> restart();
  // The current status, after noticing an exit of the owned agent; emitted as well.
  boost::asio::awaitable<AgentStatus> status();
  // The connection of the agent sockets should reach, its address confirmed as below.
  boost::asio::awaitable<std::optional<AgentConnection>> current_connection();
  // The address a socket must dial. Not `local`: `address` unchanged. `local`: the loopback
  // address of the agent that last became ready, confirmed by its runtime record and pinned to
  // `certificate_pem`; "The local Agent endpoint is unavailable." otherwise.
  boost::asio::awaitable<support::Result<std::string>> transport_address(
      std::string address, std::optional<std::string> certificate_pem, bool local);

  struct Shared;

 private:
  // The bodies, run on the supervisor's strand.
  boost::asio::awaitable<support::Result<AgentConnection>> start_here();
  boost::asio::awaitable<support::Result<void>> stop_here();
  boost::asio::awaitable<support::Result<AgentConnection>> restart_here();
  boost::asio::awaitable<AgentStatus> status_here();
  boost::asio::awaitable<std::optional<AgentConnection>> current_connection_here();
  boost::asio::awaitable<support::Result<std::string>> transport_address_here(
      std::string address, std::optional<std::string> certificate_pem, bool local);

  std::shared_ptr<Shared> shared_;
};

}  // namespace orbivel_desktop::supervisor
