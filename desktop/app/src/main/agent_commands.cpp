/*
 * Puts starting, restarting, stopping and querying the agent behind dispatcher commands, and
 * builds the supervisor that does the work. The three commands that change the agent share one
 * coroutine, which holds the lock in UpdateState for the whole operation, so they run one at a
 * time and are refused once closing is set. The status query takes no lock and can answer while a
 * start is still running. The supervisor reports back through hooks that capture the app and, if
 * given, the account objects.
 */
#include "main/agent_commands.hpp"

#include "account/linking.hpp"

#include <string>
#include <utility>

namespace orbivel_desktop::main {
namespace asio = boost::asio;
using supervisor::AgentSupervisor;

namespace {

constexpr std::string_view kClosing = "Orbivel is closing.";

enum class Operation { start, restart, stop };

// Both pointers come in by value, so the coroutine's frame keeps the objects alive while it is
// suspended.
asio::awaitable<Result> run_guarded(std::shared_ptr<AgentSupervisor> agent,
                                    std::shared_ptr<UpdateState> updates, Operation operation) {
  auto guard = co_await updates->operation.lock();
  // Tested after the wait for the lock, not before: the quit sets closing while it holds this
  // lock, so a command queued behind it has to see the flag here.
  if (!guard || updates->closing) co_return failure(kClosing);
  if (operation == Operation::stop) {
    auto stopped = co_await agent->stop();
    if (!stopped) co_return failure(stopped.error());
    co_return ok_null();
  }
  // Both branches below overwrite this starting failure.
  support::Result<supervisor::AgentConnection> connection =
      support::fail("supervisor.start_failed", "");
  if (operation == Operation::start) {
    connection = co_await agent->start();
  } else {
    connection = co_await agent->restart();
  }
  if (!connection) co_return failure(connection.error());
  co_return Result(supervisor::connection_json(*connection));
}

}  // namespace

void register_agent_commands(Dispatcher& dispatcher, std::shared_ptr<AgentSupervisor> agent,
                             std::shared_ptr<UpdateState> updates) {
  auto guarded = [&](std::string_view command, Operation operation) {
    // Captures copies, since the stored body outlives this function's parameters.
    dispatcher.set_async(command, [agent, updates, operation](Call) {
      return run_guarded(agent, updates, operation);
    });
  };
  guarded("desktop_agent_start", Operation::start);
  guarded("desktop_agent_restart", Operation::restart);
  guarded("desktop_agent_stop", Operation::stop);
  dispatcher.set_async("desktop_agent_status", [agent](Call) -> asio::awaitable<Result> {
    co_return Result(supervisor::status_json(co_await agent->status()));
  });
}

std::shared_ptr<AgentSupervisor> make_agent(shell::App& app,
                                            supervisor::SupervisorSettings settings,
                                            std::shared_ptr<account::AccountState> accounts,
                                            std::shared_ptr<account::LinkingHost> linking) {
  supervisor::SupervisorHooks hooks;
  hooks.executor = app.executor();
  hooks.blocking = app.blocking_executor();
  // The app is held by reference and must outlive the agent.
  hooks.emit = [&app](const supervisor::AgentStatus& status) {
    app.emit(supervisor::kAgentStateEvent, supervisor::status_value(status));
  };
  if (accounts && linking) {
    hooks.register_local = [executor = app.executor(), accounts,
                            linking](const supervisor::AgentConnection& connection) {
      account::register_local(executor, accounts, linking, connection);
    };
  }
  return std::make_shared<AgentSupervisor>(std::move(hooks), std::move(settings));
}

supervisor::ApplicationDirectories application_directories() {
  supervisor::ApplicationDirectories directories;
  auto directory = supervisor::current_executable_directory();
  if (directory) {
    directories.resources = *directory;
  } else {
    // Resources gets an error of its own here, while executable below keeps the one from the
    // lookup.
    directories.resources = support::fail("supervisor.executable_missing",
                                          "The application's resource directory is unknown");
  }
  directories.executable = directory;
  return directories;
}

supervisor::SupervisorSettings program_agent() {
  supervisor::SupervisorSettings settings;
  settings.directories = application_directories();
  return settings;
}

}  // namespace orbivel_desktop::main
